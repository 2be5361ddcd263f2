/*
 * Checks how photos are split into segments, paired with the shoots of their calendar day, and
 * then attached or moved by GPS position. Most tests are tables: small structs describe photos and
 * visits, helpers turn them into real bookings and photos, and results are compared by photo name,
 * so order matters as well as membership. Positions are offsets in metres from one base point, the
 * first number north and the second east. Tests of days write local clock texts, which must be
 * converted while the row's time zone is set; the others count milliseconds from a fixed instant
 * and need no zone.
 */
#include "services/match/booking_matcher.hpp"
#include "support/match_fixtures.hpp"
#include "support/scoped_process_state.hpp"
#include "util/geo.hpp"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace bm = services::booking_matcher;
using services::GeoPoint;
using services::MatchBooking;
using services::ScannedPhoto;
using testing_support::just_beyond;
using testing_support::names_of;
using testing_support::Offset;
using testing_support::photo_at;
using Groups = std::vector<std::vector<std::string>>;
using Table = std::map<std::string, std::vector<std::string>>;

constexpr std::int64_t k_minute = 60'000;
// 2024-05-06T10:00:00Z; the splitting tests need no time zone.
constexpr std::int64_t k_ten = 1'715'940'000'000;
// An instant no calendar can show.
constexpr std::int64_t k_undatable = 9'000'000'000'000'000'000;

// Turns an offset in metres into coordinates, so that rows can state distances directly. Two
// offsets that differ in one number only are that many metres apart, up to rounding.
GeoPoint at(Offset offset)
{
    return testing_support::offset_point(testing_support::k_base_point, offset);
}

// A photo `ms` after 10:00 UTC.
struct Shot {
    const char* name;
    std::int64_t ms;
    // Rows write {} here for a photo without a position.
    std::optional<GeoPoint> gps;
};

// Keeps the order of the list and does not sort, so a row decides the order in which the tested
// function sees its photos.
std::vector<ScannedPhoto> shots(const std::vector<Shot>& list)
{
    std::vector<ScannedPhoto> out;
    for (const auto& s : list) {
        out.push_back(photo_at(s.name, k_ten + s.ms, s.gps));
    }
    return out;
}

// Keeps the order of the groups and of the photos inside them, so a comparison catches a wrong
// order as well as a wrong cut.
Groups names_of_groups(const std::vector<std::vector<ScannedPhoto>>& groups)
{
    Groups out;
    for (const auto& g : groups) {
        out.push_back(names_of(g));
    }
    return out;
}

TEST(GpsCentroid, AveragesOnlyThePhotosWithAPosition)
{
    EXPECT_EQ(bm::gps_centroid({}), std::nullopt);
    EXPECT_EQ(bm::gps_centroid(shots({{"a", 0, std::nullopt}})), std::nullopt);
    // The photo without a position must not count in the divisor: (10 + 12) / 2 = 11 and (20 + 23)
    // / 2 = 21.5, whereas dividing by three would give about 7.3 and 14.3.
    auto c = bm::gps_centroid(
        shots({{"a", 0, GeoPoint{10, 20}}, {"b", 1, std::nullopt}, {"c", 2, GeoPoint{12, 23}}}));
    // Stops here if there is no centroid, because the next lines dereference it.
    ASSERT_TRUE(c);
    EXPECT_DOUBLE_EQ(c->lat, 11.0);
    EXPECT_DOUBLE_EQ(c->lng, 21.5);
}

TEST(SplitSegments, CutsAtTimeGapsAndGpsJumps)
{
    const auto [origin, at300] = testing_support::at_most_apart(300);
    // 300 m can be hit exactly, so this row tests that the limit itself is no jump.
    ASSERT_EQ(util::great_circle_m(origin.lat, origin.lng, at300.lat, at300.lng), 300.0);
    // One metre over the jump limit, so that rows using it test where the cut falls and not
    // whether there is one.
    const GeoPoint far = at(Offset{301, 0});
    const GeoPoint home = at(Offset{});
    struct Case {
        const char* what;
        // A pause of at least this length cuts whatever the positions are; jumps are judged
        // separately.
        std::int64_t gap_ms;
        std::vector<Shot> photos;
        Groups expected;
    };
    // After a jump the cut goes to the widest pause between the two GPS photos if that is at least
    // 5 minutes, otherwise just before the later one. With photos at 0, 2, 6 and 8 minutes the
    // widest pause is 4, so t8 stands alone. At 0, 2, 8 and 9 it is 6, so the cut falls before t8,
    // although t8 itself has no position. With pauses of 6 and 6 the first one is cut.
    const Case cases[] = {
        {"nothing in, nothing out", 3'600'000, {}, {}},
        {"a gap equal to the limit splits", 3'600'000, {{"a", 0, {}}, {"b", 3'600'000, {}}}, {{"a"}, {"b"}}},
        {"a gap 1 ms short of the limit does not",
         3'600'000,
         {{"a", 0, {}}, {"b", 3'599'999, {}}},
         {{"a", "b"}}},
        {"a jump with only short pauses cuts before the later GPS photo",
         3'600'000,
         {{"t0", 0, home}, {"t2", 2 * k_minute, {}}, {"t6", 6 * k_minute, {}}, {"t8", 8 * k_minute, far}},
         {{"t0", "t2", "t6"}, {"t8"}}},
        {"a jump cuts at the widest pause when that is 5 minutes or more",
         3'600'000,
         {{"t0", 0, home}, {"t2", 2 * k_minute, {}}, {"t8", 8 * k_minute, {}}, {"t9", 9 * k_minute, far}},
         {{"t0", "t2"}, {"t8", "t9"}}},
        {"of two equal widest pauses the first counts",
         3'600'000,
         {{"t0", 0, home}, {"t6", 6 * k_minute, {}}, {"t12", 12 * k_minute, far}},
         {{"t0"}, {"t6", "t12"}}},
        {"exactly 300 m is no jump", 3'600'000, {{"a", 0, origin}, {"b", k_minute, at300}}, {{"a", "b"}}},
        {"just over 300 m is a jump",
         3'600'000,
         {{"a", 0, origin}, {"b", k_minute, just_beyond(origin, at300)}},
         {{"a"}, {"b"}}},
        {"photos without GPS between two GPS photos are skipped in the comparison",
         3'600'000,
         {{"a", 0, home}, {"b", k_minute, {}}, {"c", 2 * k_minute, {}}, {"d", 3 * k_minute, home}},
         {{"a", "b", "c", "d"}}},
        {"a cut found by both rules counts once",
         3'600'000,
         {{"a", 0, home}, {"b", 90 * k_minute, far}},
         {{"a"}, {"b"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names_of_groups(bm::split_segments(shots(c.photos), c.gap_ms)), c.expected) << c.what;
    }
}

TEST(MergeCloseSegments, JoinsNeighboursWithin250Metres)
{
    // The pair is at most 250 m apart by the distance the code computes, so rounding cannot push
    // the limit row over the edge.
    const auto [origin, at250] = testing_support::at_most_apart(250);
    struct Case {
        const char* what;
        // Segments in time order; only neighbours in this list are candidates for merging.
        std::vector<std::vector<Shot>> segments;
        Groups expected;
    };
    // In the third merging row a and c share one position but stay apart, because b between them
    // has no centroid and joins neither side. In the chain row a and b have their centroid 100 m
    // north, so c at 300 m is 200 m away and joins, although it lies 300 m from a.
    const Case cases[] = {
        {"zero segments give zero", {}, {}},
        {"one segment gives itself", {{{"a", 0, {}}}}, {{"a"}}},
        {"centroids 250 m apart (as near as coordinates allow) merge",
         {{{"a", 0, origin}}, {{"b", 1, at250}}},
         {{"a", "b"}}},
        {"centroids just over 250 m apart stay apart",
         {{{"a", 0, origin}}, {{"b", 1, just_beyond(origin, at250)}}},
         {{"a"}, {"b"}}},
        {"a segment without GPS never merges",
         {{{"a", 0, origin}}, {{"b", 1, {}}}, {{"c", 2, origin}}},
         {{"a"}, {"b"}, {"c"}}},
        // After a and b merge their centroid lies 125 m north, 275 m from c, although b
        // alone is only 150 m from c.
        {"the merged segment's centroid counts all its photos",
         {{{"a", 0, at(Offset{0, 0})}}, {{"b", 1, at(Offset{249, 0})}}, {{"c", 2, at(Offset{400, 0})}}},
         {{"a", "b"}, {"c"}}},
        {"merging chains while the centroid stays near",
         {{{"a", 0, at(Offset{0, 0})}}, {{"b", 1, at(Offset{200, 0})}}, {{"c", 2, at(Offset{300, 0})}}},
         {{"a", "b", "c"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<ScannedPhoto>> input;
        for (const auto& s : c.segments) {
            input.push_back(shots(s));
        }
        EXPECT_EQ(names_of_groups(bm::merge_close_segments(input)), c.expected) << c.what;
    }
}

// Tables of days: times are local wall-clock texts in the case's zone.
struct DayPhoto {
    const char* name;
    // A local clock text, or the word undatable, which when() turns into an instant outside the
    // calendar.
    const char* time;
    std::optional<Offset> at = std::nullopt;
};

// One booking of a row. Its position is an offset like a photo's, so distances between photos and
// visits can be read off the numbers.
struct DayVisit {
    const char* id;
    const char* start;
    const char* end;
    std::optional<Offset> at = std::nullopt;
    // Id of the visit this one returns to; null for a visit that stands on its own. Visits linked
    // this way form one shoot.
    const char* parent = nullptr;
};

struct DayCase {
    const char* what;
    // Zone in which the row's texts are read and its days are counted.
    const char* tz;
    std::vector<DayVisit> bookings;
    std::vector<DayPhoto> photos;
    // Shoots that receive no photo have no entry here, so an empty table means that nothing was
    // placed. Photos of a shoot are listed under the id of its earliest visit.
    Table assigned;
    std::vector<std::string> unmatched;
};

// Reads the zone in force at the moment of the call, so it must run after the row's zone is set.
std::int64_t when(const char* text)
{
    return std::string(text) == "undatable" ? k_undatable : testing_support::local_ms(text);
}

// Runs each row through match_by_day. Text is converted here and not in the tables, because the
// tables are built before any row's zone applies.
void run_day_cases(const std::vector<DayCase>& cases)
{
    for (const auto& c : cases) {
        // Has to come before the first call of when() and live until the row's checks are done, so
        // that reading the texts and counting the days use the same zone.
        testing_support::ScopedTimeZone time_zone(c.tz);
        std::vector<MatchBooking> bookings;
        for (const auto& b : c.bookings) {
            std::optional<GeoPoint> position;
            if (b.at) {
                position = at(*b.at);
            }
            std::optional<std::string> parent;
            // The null test is needed because building a string from a null pointer is undefined.
            if (b.parent) {
                parent = b.parent;
            }
            bookings.push_back(testing_support::visit(b.id, when(b.start), when(b.end), position, parent));
        }
        std::vector<ScannedPhoto> photos;
        for (const auto& p : c.photos) {
            std::optional<GeoPoint> gps;
            if (p.at) {
                gps = at(*p.at);
            }
            photos.push_back(photo_at(p.name, when(p.time), gps));
        }
        auto outcome = bm::match_by_day(photos, bookings);
        EXPECT_EQ(names_of(outcome.assigned), c.assigned) << c.what;
        EXPECT_EQ(names_of(outcome.unmatched), c.unmatched) << c.what;
        // Checks separately that each input photo ends up exactly once in the outcome, so none is
        // lost or placed twice.
        testing_support::expect_each_photo_once(photos, outcome);
    }
}

// The basic rules for one day: a day with one shoot gives it everything, a day with several needs
// blocks to hand out, and a day without a visit gives nothing away.
TEST(MatchByDay, PairsEachDayWithItsVisits)
{
    // The dawn photo is 50 km off and still goes to the day's one shoot, since there is no rival.
    // In the row with five photos each pause is 14 minutes, so nothing separates the day into
    // blocks and both shoots get none. In the next row the pause from 10:10 to 10:30 makes two
    // blocks, handed out in time order. In the anchor row near1 is 50 m from A and the others 250
    // m, so GPS overrides that time order.
    run_day_cases({
        {"no bookings: everything unmatched in input order",
         "America/New_York",
         {},
         {{"late", "2024-05-06T11:00:00"}, {"early", "2024-05-06T10:00:00"}},
         {},
         {"late", "early"}},
        {"a day without a visit stays unmatched though the shoot has another day",
         "America/New_York",
         {{"A", "2024-05-06T10:00:00", "2024-05-06T11:00:00"},
          {"A2", "2024-05-08T10:00:00", "2024-05-08T11:00:00", std::nullopt, "A"}},
         {{"mon", "2024-05-06T10:10:00"}, {"tue", "2024-05-07T10:10:00"}},
         {{"A", {"mon"}}},
         {"tue"}},
        {"the one shoot of a day takes every photo of it, whatever time or place",
         "America/New_York",
         {{"A", "2024-05-06T10:00:00", "2024-05-06T10:30:00", Offset{}}},
         {{"night", "2024-05-06T21:00:00"},
          {"dawn", "2024-05-06T06:00:00", Offset{50'000, 0}},
          {"noon", "2024-05-06T12:00:00", Offset{10, 10}}},
         {{"A", {"dawn", "noon", "night"}}},
         {}},
        {"two shoots, one block without GPS or a 15-minute pause: nothing is placed",
         "America/New_York",
         {{"A", "2024-05-06T10:00:00", "2024-05-06T11:00:00"},
          {"B", "2024-05-06T13:00:00", "2024-05-06T14:00:00"}},
         {{"p1", "2024-05-06T10:00:00"},
          {"p2", "2024-05-06T10:14:00"},
          {"p3", "2024-05-06T10:28:00"},
          {"p4", "2024-05-06T10:42:00"},
          {"p5", "2024-05-06T10:56:00"}},
         {},
         {"p1", "p2", "p3", "p4", "p5"}},
        {"two shoots, two blocks 20 minutes apart: the earlier block to the earlier shoot",
         "America/New_York",
         {{"B", "2024-05-06T13:00:00", "2024-05-06T14:00:00"},
          {"A", "2024-05-06T10:00:00", "2024-05-06T11:00:00"}},
         {{"b1", "2024-05-06T10:30:00"},
          {"a1", "2024-05-06T10:00:00"},
          {"a2", "2024-05-06T10:10:00"},
          {"b2", "2024-05-06T10:35:00"}},
         {{"A", {"a1", "a2"}}, {"B", {"b1", "b2"}}},
         {}},
        {"the nearer block anchors the shoot with a position, the other goes to the shoot without",
         "America/New_York",
         {{"A", "2024-05-06T10:00:00", "2024-05-06T11:00:00", Offset{}},
          {"B", "2024-05-06T14:00:00", "2024-05-06T15:00:00"}},
         {{"far1", "2024-05-06T10:00:00", Offset{-250, 0}},
          {"far2", "2024-05-06T10:05:00", Offset{-250, 0}},
          {"near1", "2024-05-06T12:00:00", Offset{50, 0}}},
         {{"A", {"near1"}}, {"B", {"far1", "far2"}}},
         {}},
        {"return visits on Monday and Wednesday collect under the earliest visit's id, days ascending",
         "America/New_York",
         {{"A2", "2024-05-08T10:00:00", "2024-05-08T11:00:00", std::nullopt, "A"},
          {"A", "2024-05-06T10:00:00", "2024-05-06T11:00:00"}},
         {{"wed", "2024-05-08T10:10:00"}, {"mon", "2024-05-06T10:10:00"}},
         {{"A", {"mon", "wed"}}},
         {}},
        {"an instant without a calendar date shares one day with the others like it",
         "America/New_York",
         {{"A", "2024-05-06T10:00:00", "2024-05-06T11:00:00"}, {"X", "undatable", "undatable"}},
         {{"odd", "undatable"}, {"ok", "2024-05-06T10:10:00"}},
         {{"A", {"ok"}}, {"X", {"odd"}}},
         {}},
    });
}

// A day runs from local midnight to local midnight, whatever its length and its offset from UTC.
TEST(MatchByDay, DaysAreLocalCalendarDates)
{
    // On the 25-hour day 23:30 comes 24.5 hours after midnight, so counting fixed 24-hour days
    // would push the late photo into the next one. In Auckland, 12 hours ahead of UTC in May, the
    // visit at 08:00, the morning photo at 07:00 and the photo at 23:00 the evening before all
    // share the UTC date of May 5; only the local date keeps that last photo out.
    run_day_cases({
        // 16:30 in Los Angeles is 23:30 UTC, the visit's 18:00 is already the next UTC day.
        {"an evening belongs to its own local day",
         "America/Los_Angeles",
         {{"A", "2024-05-01T18:00:00", "2024-05-01T19:00:00"},
          {"B", "2024-05-02T09:00:00", "2024-05-02T10:00:00"}},
         {{"eve", "2024-05-01T16:30:00"}, {"after-midnight", "2024-05-02T00:30:00"}},
         {{"A", {"eve"}}, {"B", {"after-midnight"}}},
         {}},
        {"the 25-hour day when the clocks go back is one day",
         "America/New_York",
         {{"A", "2024-11-03T10:00:00", "2024-11-03T11:00:00"}},
         {{"early", "2024-11-03T00:30:00"}, {"late", "2024-11-03T23:30:00"}, {"next", "2024-11-04T00:15:00"}},
         {{"A", {"early", "late"}}},
         {"next"}},
        {"the 23-hour day when the clocks go forward is one day",
         "America/New_York",
         {{"A", "2024-03-10T09:00:00", "2024-03-10T10:00:00"}},
         {{"before", "2024-03-09T23:59:00"},
          {"early", "2024-03-10T01:30:00"},
          {"late", "2024-03-10T23:45:00"}},
         {{"A", {"early", "late"}}},
         {"before"}},
        {"a zone ahead of UTC",
         "Pacific/Auckland",
         {{"A", "2024-05-06T08:00:00", "2024-05-06T09:00:00"}},
         {{"morning", "2024-05-06T07:00:00"}, {"evening-before", "2024-05-05T23:00:00"}},
         {{"A", {"morning"}}},
         {"evening-before"}},
    });
}

// When a shoot has a position, finer time gaps are tried and their segments are paired with the
// shoots in time order. That pairing counts only if each segment fits its own shoot in time and
// place; otherwise the undivided segment goes to the shoot that GPS points to, which puts the
// whole day under A.
TEST(MatchByDay, GpsAnchoredDaysTryTheGapLadder)
{
    // Three shoots, only the first with a position, and one base segment: a 15-minute gap
    // gives three segments that each overlap their own visit.
    const std::vector<DayPhoto> three_blocks = {
        {"a1", "2024-05-06T09:00:00", Offset{}}, {"a2", "2024-05-06T09:20:00", Offset{}},
        {"b1", "2024-05-06T10:00:00"},           {"b2", "2024-05-06T10:10:00"},
        {"c1", "2024-05-06T10:50:00"},           {"c2", "2024-05-06T11:10:00"},
    };
    // Two shoots; block b lies 280 m east of block a, so no GPS jump splits the base segment.
    auto two_blocks_with_b_at = [](Offset b_position) {
        // A lies 150 m west of block a and so 430 m from block b. B's position is the part the
        // rows vary.
        return std::vector<DayVisit>{{"A", "2024-05-06T10:00:00", "2024-05-06T10:30:00", Offset{0, -150}},
                                     {"B", "2024-05-06T10:45:00", "2024-05-06T11:15:00", b_position}};
    };
    // The pause from 10:10 to 10:50 separates the blocks in time. Their 280 m lie between the 250
    // m that joins neighbouring segments and the 300 m that counts as a jump.
    const std::vector<DayPhoto> blocks_a_b = {
        {"a1", "2024-05-06T10:00:00", Offset{}},       {"a2", "2024-05-06T10:05:00", Offset{}},
        {"a3", "2024-05-06T10:10:00", Offset{}},       {"b1", "2024-05-06T10:50:00", Offset{0, 280}},
        {"b2", "2024-05-06T10:55:00", Offset{0, 280}},
    };
    // In the second row block b at 10:00 starts 30 minutes after A's window ends but 110 minutes
    // before B's last photo-free stretch ends at 12:00, so it belongs nearer to A and the pairing
    // is dropped. B's offsets of 1,999 and 2,001 m north of block b straddle a limit of 2,000 m.
    // In the last row block b is 1,000 m from B, within that limit, but 140 m from A, and being
    // that close to another shoot is enough to fail it.
    run_day_cases({
        {"each ladder segment overlapping its own window is accepted",
         "America/New_York",
         {{"A", "2024-05-06T09:00:00", "2024-05-06T09:30:00", Offset{}},
          {"B", "2024-05-06T10:00:00", "2024-05-06T10:30:00"},
          {"C", "2024-05-06T11:00:00", "2024-05-06T11:30:00"}},
         three_blocks,
         {{"A", {"a1", "a2"}}, {"B", {"b1", "b2"}}, {"C", {"c1", "c2"}}},
         {}},
        {"a segment nearer in time to another window fails, and the base segment is paired by GPS",
         "America/New_York",
         {{"A", "2024-05-06T09:00:00", "2024-05-06T09:30:00", Offset{}},
          {"B", "2024-05-06T12:00:00", "2024-05-06T12:30:00"},
          {"C", "2024-05-06T12:40:00", "2024-05-06T13:10:00"}},
         three_blocks,
         {{"A", {"a1", "a2", "b1", "b2", "c1", "c2"}}},
         {}},
        {"a segment 1,999 m from its own shoot passes",
         "America/New_York",
         two_blocks_with_b_at(Offset{1'999, 280}),
         blocks_a_b,
         {{"A", {"a1", "a2", "a3"}}, {"B", {"b1", "b2"}}},
         {}},
        {"a segment 2,001 m from its own shoot fails",
         "America/New_York",
         two_blocks_with_b_at(Offset{2'001, 280}),
         blocks_a_b,
         {{"A", {"a1", "a2", "a3", "b1", "b2"}}},
         {}},
        // The second segment overlaps its own window by 20 minutes and A's by 50.
        {"a segment overlapping its own window passes though it overlaps another more",
         "America/New_York",
         {{"A", "2024-05-06T10:00:00", "2024-05-06T11:30:00", Offset{}},
          {"B", "2024-05-06T10:30:00", "2024-05-06T12:00:00"}},
         {{"a1", "2024-05-06T10:00:00", Offset{}},
          {"a2", "2024-05-06T10:10:00", Offset{}},
          {"a3", "2024-05-06T10:20:00", Offset{}},
          {"b1", "2024-05-06T10:40:00"},
          {"b2", "2024-05-06T10:50:00"}},
         {{"A", {"a1", "a2", "a3"}}, {"B", {"b1", "b2"}}},
         {}},
        {"a segment within 300 m of another shoot but not its own fails",
         "America/New_York",
         {{"A", "2024-05-06T10:00:00", "2024-05-06T10:30:00", Offset{0, 140}},
          {"B", "2024-05-06T10:45:00", "2024-05-06T11:15:00", Offset{1'000, 280}}},
         blocks_a_b,
         {{"A", {"a1", "a2", "a3", "b1", "b2"}}},
         {}},
    });
}

// Without any position there is nothing to check a pairing against, so the number of segments
// decides: the first gap that yields as many segments as shoots is used.
TEST(MatchByDay, DaysWithoutAnchorTakeTheFirstLadderGapWithOneSegmentPerShoot)
{
    // The pauses are 16, 16 and 30 minutes. The last equals the 30-minute gap and therefore still
    // cuts, which leaves p1 to p3 for A and p4 for B.
    run_day_cases({
        // 15 minutes cuts at every 16-minute pause (four segments); 30 minutes gives two.
        {"the 30-minute gap gives one segment per shoot",
         "America/New_York",
         {{"A", "2024-05-06T09:00:00", "2024-05-06T09:30:00"},
          {"B", "2024-05-06T10:00:00", "2024-05-06T10:30:00"}},
         {{"p1", "2024-05-06T09:00:00"},
          {"p2", "2024-05-06T09:16:00"},
          {"p3", "2024-05-06T09:32:00"},
          {"p4", "2024-05-06T10:02:00"}},
         {{"A", {"p1", "p2", "p3"}}, {"B", {"p4"}}},
         {}},
    });
}

// Covers segments without GPS on a day where other segments are already tied to shoots by
// position. Between the first and last anchor, nearness in time decides; outside that span, the
// number of photos each shoot already holds comes first.
TEST(MatchByDay, LeftoverSegmentsFollowAnchorsAndLoads)
{
    // A and B are 5 km apart, so a photo taken at one cannot be mistaken for the other's.
    const DayVisit a{"A", "2024-05-06T09:00:00", "2024-05-06T09:30:00", Offset{}};
    const DayVisit b{"B", "2024-05-06T10:30:00", "2024-05-06T11:30:00", Offset{5'000, 0}};
    // In the first row x is 80 minutes after a1 and 60 before b1, so it joins B; in the second it
    // is 70 minutes from both and the earlier anchor wins. In the last row A holds two photos and
    // B one, so y1 goes to B. For y2 at 13:30 the loads are level, and A's last anchor at 9:05 is
    // 265 minutes away against 180 for B's at 10:30, so A gets it.
    run_day_cases({
        {"inside the anchored span: the shoot of the nearest anchor in time",
         "America/New_York",
         {a, {"B", "2024-05-06T11:20:00", "2024-05-06T11:50:00", Offset{5'000, 0}}},
         {{"a1", "2024-05-06T09:00:00", Offset{}},
          {"x", "2024-05-06T10:20:00"},
          {"b1", "2024-05-06T11:20:00", Offset{5'000, 0}}},
         {{"A", {"a1"}}, {"B", {"x", "b1"}}},
         {}},
        {"inside the anchored span, equally near: the earlier anchor",
         "America/New_York",
         {a, {"B", "2024-05-06T11:20:00", "2024-05-06T11:50:00", Offset{5'000, 0}}},
         {{"a1", "2024-05-06T09:00:00", Offset{}},
          {"x", "2024-05-06T10:10:00"},
          {"b1", "2024-05-06T11:20:00", Offset{5'000, 0}}},
         {{"A", {"a1", "x"}}, {"B", {"b1"}}},
         {}},
        {"outside the span, equal loads and no anchors: the earlier shoot first",
         "America/New_York",
         {a,
          {"B", "2024-05-06T10:00:00", "2024-05-06T10:30:00"},
          {"C", "2024-05-06T11:00:00", "2024-05-06T11:30:00"}},
         {{"a1", "2024-05-06T09:00:00", Offset{}},
          {"y1", "2024-05-06T10:30:00"},
          {"y2", "2024-05-06T12:00:00"}},
         {{"A", {"a1"}}, {"B", {"y1"}}, {"C", {"y2"}}},
         {}},
        // After y1 the loads are equal (2 and 2); y2 then goes to the shoot whose anchor lies
        // farther from it in time.
        {"outside the span: the least loaded shoot, then the one whose anchor is farthest",
         "America/New_York",
         {a, b},
         {{"a1", "2024-05-06T09:00:00", Offset{}},
          {"a2", "2024-05-06T09:05:00", Offset{}},
          {"b1", "2024-05-06T10:30:00", Offset{5'000, 0}},
          {"y1", "2024-05-06T12:00:00"},
          {"y2", "2024-05-06T13:30:00"}},
         {{"A", {"a1", "a2", "y2"}}, {"B", {"b1", "y1"}}},
         {}},
    });
}

// --- GPS reassignment ---

TEST(ShootLocations, ComeFromEachShootsEarliestVisit)
{
    // A's earliest visit has no position, so the shoot is left out even though its return visit A2
    // has one. B0 starts before B, so it supplies both the id and the position of that shoot,
    // although B is the parent.
    std::vector<MatchBooking> bookings = {
        testing_support::visit("A", 1'000, 2'000),
        testing_support::visit("A2", 5'000, 6'000, GeoPoint{1, 1}, "A"),
        testing_support::visit("B", 5'000, 6'000, GeoPoint{2, 2}),
        testing_support::visit("B0", 3'000, 4'000, GeoPoint{3, 3}, "B"),
        testing_support::visit("C", 1'000, 2'000, GeoPoint{4, 4}),
        testing_support::visit("D", 1'000, 2'000, GeoPoint{5, 5}),
    };
    // A latitude alone is not a position, so D must be missing from the result.
    bookings[5].lng.reset();
    std::vector<bm::ShootLocation> expected = {{"B0", 3, 3}, {"C", 4, 4}};
    EXPECT_EQ(bm::shoot_locations(bookings), expected);
}

// Like Shot, but the position may be left out of a row, which keeps lists of mostly unlocated
// photos short.
struct Placed {
    const char* name;
    std::int64_t ms;
    std::optional<GeoPoint> gps = std::nullopt;
};

// Keeps the listed order, which lets rows give photos out of time order on purpose.
std::vector<ScannedPhoto> placed(const std::vector<Placed>& list)
{
    std::vector<ScannedPhoto> out;
    for (const auto& p : list) {
        out.push_back(photo_at(p.name, k_ten + p.ms, p.gps));
    }
    return out;
}

// Photos are clustered by pauses, and a cluster goes as a whole to the nearest shoot within 2,000
// m. A few located photos can therefore carry along the others taken close to them in time.
TEST(AttachByGps, GivesClustersNearAShootToIt)
{
    const auto [o2000, at2000] = testing_support::at_most_apart(2'000);
    // Half a metre over the limit, to show that the limit is not rounded to whole metres.
    const GeoPoint at_2000_5 = testing_support::offset_point(o2000, Offset{2'000.5, 0});
    const GeoPoint a_pos = at(Offset{});
    const GeoPoint b_pos = at(Offset{0, 10'000});
    const std::vector<bm::ShootLocation> a_and_b = {{"A", a_pos.lat, a_pos.lng}, {"B", b_pos.lat, b_pos.lng}};
    std::vector<Placed> twenty;
    for (int i = 0; i < 20; ++i) {
        std::optional<GeoPoint> gps;
        // Three located photos among twenty at 10-second steps: the pauses are far too short to
        // split, so these three must decide for the whole cluster.
        if (i == 3 || i == 9 || i == 15) {
            gps = at(Offset{1'800, 0});
        }
        twenty.push_back(Placed{"", i * 10'000, gps});
    }
    // Owns the text that the photo names point to. It must be complete before any pointer is taken
    // and must outlive the cases, because adding a string later could move the texts.
    std::vector<std::string> twenty_names;
    for (int i = 0; i < 20; ++i) {
        twenty_names.push_back("p" + std::to_string(i));
    }
    struct Case {
        const char* what;
        std::vector<bm::ShootLocation> locations;
        std::vector<Placed> photos;
        // Holds just the shoots that gain photos from the call, not every location.
        Table added;
        std::vector<std::string> remaining;
    };
    // In the row with N the photo is 1,000 m from A and 500 m from N; both are in range and the
    // nearer wins. In the pause row b1 has no position and goes to B through b2, one minute later.
    // In the last row a1 at 0 s and a2 at 61 s are one cluster and come out in time order, while
    // late and mid stay in the order given although mid was taken first.
    std::vector<Case> cases = {
        {"no locations: nothing attached", {}, {{"p", 0, a_pos}}, {}, {"p"}},
        {"a cluster 2,000 m away (as near as coordinates allow) is attached",
         {{"O", o2000.lat, o2000.lng}},
         {{"p", 0, at2000}, {"q", 1'000}},
         {{"O", {"p", "q"}}},
         {}},
        {"a cluster 2,000.5 m away is not", {{"O", o2000.lat, o2000.lng}}, {{"p", 0, at_2000_5}}, {}, {"p"}},
        {"the nearer of two locations takes the cluster",
         {{"A", a_pos.lat, a_pos.lng}, {"N", at(Offset{0, 1'500}).lat, at(Offset{0, 1'500}).lng}},
         {{"p", 0, at(Offset{0, 1'000})}},
         {{"N", {"p"}}},
         {}},
        {"a cluster without GPS stays", a_and_b, {{"p", 0}, {"q", 60'000}}, {}, {"p", "q"}},
        {"a 12-minute pause makes two clusters, placed independently",
         a_and_b,
         {{"a1", 0, a_pos}, {"a2", 60'000}, {"b1", 13 * 60'000}, {"b2", 14 * 60'000, b_pos}},
         {{"A", {"a1", "a2"}}, {"B", {"b1", "b2"}}},
         {}},
        {"a pause of 4 minutes 59 seconds keeps one cluster",
         a_and_b,
         {{"a1", 0, a_pos}, {"x", 299'000}},
         {{"A", {"a1", "x"}}},
         {}},
        {"what stays keeps its input order; what goes is in time order",
         a_and_b,
         {{"late", 30 * 60'000}, {"a2", 61'000, a_pos}, {"mid", 15 * 60'000}, {"a1", 0}},
         {{"A", {"a1", "a2"}}},
         {"late", "mid"}},
    };
    Case many{"twenty photos, three with GPS 1,800 m away, all go to the shoot", a_and_b, twenty, {}, {}};
    for (std::size_t i = 0; i < many.photos.size(); ++i) {
        // Points into the strings above; copying the case afterwards copies the pointers and not
        // the text.
        many.photos[i].name = twenty_names[i].c_str();
    }
    many.added = {{"A", twenty_names}};
    cases.push_back(many);

    for (const auto& c : cases) {
        auto result = bm::attach_by_gps(placed(c.photos), c.locations);
        EXPECT_EQ(names_of(result.added), c.added) << c.what;
        EXPECT_EQ(names_of(result.remaining), c.remaining) << c.what;
    }
}

// New photos go behind those a shoot already holds, a shoot without additions keeps its list, and
// an id not yet in the table gets an entry.
TEST(AttachByGps, AppendsAfterWhatAShootHolds)
{
    services::Assignments table = {{"A", placed({{"old", 0}})}, {"B", {}}};
    services::Assignments added = {{"A", placed({{"new", 1}})}, {"C", placed({{"c", 2}})}};
    bm::append_assignments(table, added);
    EXPECT_EQ(names_of(table), (Table{{"A", {"old", "new"}}, {"B", {}}, {"C", {"c"}}}));
}

// Three shoots in a line, 5 km from one to the next, so a photo at one of them is far from the
// other two.
class MoveStrayRuns : public ::testing::Test {
  protected:
    const GeoPoint a_pos = at(Offset{});
    const GeoPoint b_pos = at(Offset{0, 5'000});
    const GeoPoint c_pos = at(Offset{0, 10'000});
    std::vector<bm::ShootLocation> locations = {
        {"A", a_pos.lat, a_pos.lng}, {"B", b_pos.lat, b_pos.lng}, {"C", c_pos.lat, c_pos.lng}};

    // Changes the table in place and returns the number of moved photos with the text written to
    // stderr, so a test can check both the result and what was reported.
    std::pair<std::size_t, std::string> run(services::Assignments& table,
                                            const std::vector<bm::ShootLocation>& locs) const
    {
        ::testing::internal::CaptureStderr();
        std::size_t moved = bm::move_stray_runs(table, locs);
        // Reading the captured text also ends the capture, so it has to happen once for each run.
        return {moved, ::testing::internal::GetCapturedStderr()};
    }
};

TEST_F(MoveStrayRuns, MovesARunTakenAtAnotherShoot)
{
    // Seven photos 2,500 m east of A, and so 250 m from a shoot 2,750 m east; listed out of
    // time order, with one of A's own photos among them.
    const GeoPoint stray = at(Offset{0, 2'500});
    // The stray photos are 250 m from D but 2,500 m from both A and B, which makes D the clear
    // target.
    const GeoPoint d_pos = at(Offset{0, 2'750});
    auto locs = locations;
    locs.push_back({"D", d_pos.lat, d_pos.lng});
    // The photo own comes almost ten minutes after s7, so it forms a run by itself and stays with
    // A. The photos s2, s5 and s7 have no position and move because they belong to the stray run.
    services::Assignments table = {
        {"A", placed({{"s3", 3'000, stray},
                      {"own", 600'000, a_pos},
                      {"s1", 1'000, stray},
                      {"s2", 2'000},
                      {"s4", 4'000, stray},
                      {"s5", 5'000},
                      {"s6", 6'000, stray},
                      {"s7", 7'000}})},
        {"D", placed({{"d1", 0, d_pos}})},
    };
    auto [moved, log] = run(table, locs);
    EXPECT_EQ(moved, 7u);
    // Moved photos are appended behind d1 in the order A's list had them, s3 first, and not in
    // time order.
    EXPECT_EQ(names_of(table),
              (Table{{"A", {"own"}}, {"D", {"d1", "s3", "s1", "s2", "s4", "s5", "s6", "s7"}}}));
    EXPECT_EQ(log, "[match] 7 frames sit 2500m from their shoot and 250m from another; moving\n"
                   "[match] GPS moved 7 files to the shoot they were taken at\n");
}

// A run moves only if it is far from its own shoot and close to another one; each row lacks one of
// the conditions or the data needed to judge them.
TEST_F(MoveStrayRuns, LeavesRunsThatAreNotStray)
{
    const auto [origin, at2000] = testing_support::at_most_apart(2'000);
    struct Case {
        const char* what;
        std::vector<bm::ShootLocation> locations;
        services::Assignments table;
    };
    // The first row's photo is 5 km from A, but with a single location there is nowhere to move
    // it. In the second, 310 m is too far from B to count as taken there. Photos without a
    // position give no distance at all, and Z has no known location to be far from.
    const Case cases[] = {
        {"one location only: nothing is examined",
         {locations[0]},
         {{"A", placed({{"far", 0, b_pos}})}, {"B", placed({{"b", 0, b_pos}})}}},
        {"2,500 m from its shoot but 310 m from the other",
         locations,
         {{"A", placed({{"s", 0, at(Offset{310, 5'000})}})}}},
        {"2,000 m from its own shoot (as near as coordinates allow)",
         {{"O", origin.lat, origin.lng}, {"N", at2000.lat + 0.0005, 0}},
         {{"O", placed({{"s", 0, at2000}})}}},
        {"a run without GPS", locations, {{"A", placed({{"s", 0}})}}},
        {"a shoot without a location is not examined", locations, {{"Z", placed({{"s", 0, b_pos}})}}},
    };
    for (const auto& c : cases) {
        // A copy, because the run changes its table in place and the row's own table is needed for
        // the comparison below.
        auto table = c.table;
        auto [moved, log] = run(table, c.locations);
        EXPECT_EQ(moved, 0u) << c.what;
        EXPECT_EQ(names_of(table), names_of(c.table)) << c.what;
        // A pass that moves nothing must also write nothing.
        EXPECT_EQ(log, "") << c.what;
    }
}

TEST_F(MoveStrayRuns, JudgesEveryRunAgainstTheTableAsItWas)
{
    // A's run sits at B and B's run at C, at interleaved times. Had A's photos joined B's
    // list first, B's run would sit halfway between B and C and stay.
    services::Assignments table = {
        {"A", placed({{"a1", 0, b_pos}, {"a2", 120'000, b_pos}, {"a3", 240'000, b_pos}})},
        {"B", placed({{"b1", 60'000, c_pos}, {"b2", 180'000, c_pos}, {"b3", 300'000, c_pos}})},
    };
    // Both runs sit exactly at another shoot, so each has to move once. A photo that went from A
    // to B must not be picked up again as part of B's list.
    auto [moved, log] = run(table, locations);
    EXPECT_EQ(moved, 6u);
    // A keeps its entry with an empty list, and C, which was not in the table, gets one.
    EXPECT_EQ(names_of(table), (Table{{"A", {}}, {"B", {"a1", "a2", "a3"}}, {"C", {"b1", "b2", "b3"}}}));
}

} // namespace
