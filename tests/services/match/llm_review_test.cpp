/*
 * Tests the matching of photos to booked visits, from local placement through the question put to
 * a service to the use of its reply. Photos that match_locally cannot place go through
 * build_question, which groups them into clusters and the visits into projects. The reply is read
 * by read_match_reply, and apply_reply places clusters by it first and by time overlap afterwards.
 * These steps are tested one by one, then match_clusters runs the whole path against a fake HTTP
 * service. Tests that depend on calendar days or clock times fix a time zone first.
 */
#include "services/app/config_store.hpp"
#include "services/match/llm_review.hpp"
#include "support/fake_service.hpp"
#include "support/match_fixtures.hpp"
#include "support/scoped_process_state.hpp"
#include "support/test_app.hpp"
#include "util/json.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace lr = services::llm_review;
using services::GeoPoint;
using services::MatchBooking;
using services::ScannedPhoto;
using testing_support::local_ms;
using testing_support::names_of;
using testing_support::Offset;
using testing_support::photo_at;
using testing_support::visit;
using Table = std::map<std::string, std::vector<std::string>>;

// GoogleTest builds a new fixture object for each test, so the zone is set before SetUp and the
// test body run. The labels and the matching by day depend on local time, and without a fixed zone
// the results would vary with the machine.
class ServiceMatch : public ::testing::Test {
  protected:
    testing_support::ScopedTimeZone time_zone{"America/New_York"};
};

// Seconds are dropped, not rounded: 00:00:59 is still 12:00 AM. Hours and days carry no leading
// zero. A time too far off to be labelled gives a fixed word instead of a failure.
TEST_F(ServiceMatch, LabelsTimesInLocalTime)
{
    struct Case {
        std::int64_t ms;
        const char* label;
    };
    const Case cases[] = {
        {local_ms("2025-03-04T14:05:00"), "Tue, Mar 4 2:05 PM"},
        {local_ms("2025-03-04T00:00:59"), "Tue, Mar 4 12:00 AM"},
        {local_ms("2025-03-04T12:30:00"), "Tue, Mar 4 12:30 PM"},
        {local_ms("2024-11-30T09:07:00"), "Sat, Nov 30 9:07 AM"},
        {local_ms("2024-12-01T23:59:00"), "Sun, Dec 1 11:59 PM"},
        {9'000'000'000'000'000'000, "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lr::time_label(c.ms), c.label) << c.ms;
    }
}

// The pause is measured from the previous photo, not from the start of the cluster. The times
// 10:00:00, 10:04:00 and 10:08:59 span almost nine minutes but stay together, because the gaps are
// 4:00 and 4:59. They are listed out of order, so the photos have to be sorted before they are
// cut.
TEST_F(ServiceMatch, CutsClustersAtFiveMinutePauses)
{
    struct Case {
        const char* what;
        std::vector<const char*> times;
        std::vector<std::size_t> counts;
    };
    const Case cases[] = {
        {"one photo is one cluster", {"2024-05-06T10:00:00"}, {1}},
        {"a pause just under 5 minutes keeps one cluster",
         {"2024-05-06T10:08:59", "2024-05-06T10:00:00", "2024-05-06T10:04:00"},
         {3}},
        {"a pause of exactly 5 minutes starts another",
         {"2024-05-06T10:00:00", "2024-05-06T10:04:00", "2024-05-06T10:09:00"},
         {2, 1}},
    };
    for (const auto& c : cases) {
        std::vector<ScannedPhoto> photos;
        for (const char* t : c.times) {
            photos.push_back(photo_at(t, local_ms(t)));
        }
        auto q = lr::build_question(photos, {});
        std::vector<std::size_t> counts;
        // Entry i of the cluster list and entry i of the body must describe the same cluster. The
        // service answers with ids alone, so a shift between the two would put photos in the wrong
        // place.
        for (std::size_t i = 0; i < q.clusters.size(); ++i) {
            EXPECT_EQ(q.clusters[i].id, "c" + std::to_string(i)) << c.what;
            counts.push_back(q.clusters[i].photos.size());
            EXPECT_EQ(q.body["clusters"][i]["count"], q.clusters[i].photos.size()) << c.what;
        }
        EXPECT_EQ(counts, c.counts) << c.what;
    }
}

// R names S as its parent, so the two visits form one project. Its visit ids follow the start
// times, S on 4 March before R on 6 March, although R is listed first. The first id matters later,
// because photos assigned to a project go to its earliest visit.
TEST_F(ServiceMatch, AsksAboutClustersAndProjectsInTheServicesShape)
{
    std::vector<MatchBooking> bookings = {
        visit("R", local_ms("2025-03-06T09:00:00"), local_ms("2025-03-06T10:30:00"), std::nullopt, "S"),
        visit("S", local_ms("2025-03-04T14:05:00"), local_ms("2025-03-04T15:05:00")),
    };
    // Address and client name are set on S, the parent visit, and are expected on the project. The
    // quotes in the name check the JSON escaping.
    bookings[1].address = "12 Oak St, Springfield";
    bookings[1].client_name = "Jo \"JJ\" Smith";
    std::vector<ScannedPhoto> photos = {
        photo_at("late", local_ms("2025-03-04T16:00:00")),
        photo_at("early", local_ms("2025-03-04T14:10:00")),
    };
    auto q = lr::build_question(photos, bookings);
    EXPECT_EQ(names_of(q.photos), (std::vector<std::string>{"early", "late"}));
    ASSERT_EQ(q.projects.size(), 1u);
    EXPECT_EQ(q.projects[0].visit_ids, (std::vector<std::string>{"S", "R"}));
    // The whole text is compared, so key order and the absence of spaces count too. The dash sits
    // in ordinary literals between the raw ones because a raw literal would keep the escape as six
    // plain characters.
    EXPECT_EQ(
        util::dump_json(q.body),
        R"({"clusters":[{"id":"c0","count":1,"firstTime":"Tue, Mar 4 2:10 PM","lastTime":"Tue, Mar 4 2:10 PM"},)"
        R"({"id":"c1","count":1,"firstTime":"Tue, Mar 4 4:00 PM","lastTime":"Tue, Mar 4 4:00 PM"}],)"
        R"("projects":[{"id":"p0","address":"12 Oak St, Springfield","clientName":"Jo \"JJ\" Smith",)"
        R"("timeBlocks":["Tue, Mar 4 2:05 PM)"
        "\u2013"
        R"(Tue, Mar 4 3:05 PM","Thu, Mar 6 9:00 AM)"
        "\u2013"
        R"(Thu, Mar 6 10:30 AM"]}]})");
}

// The assignments key is required, and each entry needs a string project id and a list of string
// cluster ids, which may be empty. The unassigned key may be absent, null or a list, and unknown
// keys are ignored. A key given twice is refused instead of letting one of its values win, and so
// is text after the closing brace.
TEST(MatchReply, ReadsOnlyWellFormedReplies)
{
    struct Case {
        const char* body;
        bool ok;
        std::size_t assignments;
    };
    const Case cases[] = {
        {R"({"assignments":[]})", true, 0},
        {R"({"assignments":[{"projectId":"p0","clusterIds":["c0","c1"]}],"unassigned":null})", true, 1},
        {R"({"assignments":[{"projectId":"p0","clusterIds":[],"why":"x"}],"unassigned":["c2"],"extra":1})",
         true, 1},
        {R"( {"assignments":[]} )", true, 0},
        {R"({"unassigned":[]})", false, 0},
        {R"({"assignments":[],"assignments":[]})", false, 0},
        {R"({"assignments":[{"projectId":"p0","projectId":"p1","clusterIds":[]}]})", false, 0},
        {R"({"assignments":[{"clusterIds":[]}]})", false, 0},
        {R"({"assignments":[{"projectId":"p0"}]})", false, 0},
        {R"({"assignments":[{"projectId":3,"clusterIds":[]}]})", false, 0},
        {R"({"assignments":[{"projectId":"p0","clusterIds":"c0"}]})", false, 0},
        {R"({"assignments":[{"projectId":"p0","clusterIds":[0]}]})", false, 0},
        {R"({"assignments":{}})", false, 0},
        {R"({"assignments":[],"unassigned":"c0"})", false, 0},
        {R"({"assignments":[]} trailing)", false, 0},
        {R"([])", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        auto reply = lr::read_match_reply(c.body);
        ASSERT_EQ(reply.has_value(), c.ok) << c.body;
        if (reply) {
            EXPECT_EQ(reply->size(), c.assignments) << c.body;
        } else {
            EXPECT_FALSE(reply.error().empty()) << c.body;
        }
    }
    // The message has to name the missing key, so that a failed match can be traced to the shape
    // of the reply.
    auto missing = lr::read_match_reply(R"({"unassigned":[]})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("assignments"), std::string::npos) << missing.error();
}

// Three clusters: c0 at 14:00-14:30, c1 at 17:00, c2 at 20:00; shoots S (with return visit R)
// and T.
class ApplyReply : public ServiceMatch {
  protected:
    std::vector<MatchBooking> bookings;
    lr::ServiceQuestion question;

    void SetUp() override
    {
        ServiceMatch::SetUp();
        bookings = {
            visit("T", local_ms("2024-05-06T14:15:00"), local_ms("2024-05-06T16:00:00")),
            visit("S", local_ms("2024-05-06T13:00:00"), local_ms("2024-05-06T14:00:00")),
            visit("R", local_ms("2024-05-07T09:00:00"), local_ms("2024-05-07T10:00:00"), std::nullopt, "S"),
        };
        // The c0 photos lie at most 4 minutes apart, so they chain into one cluster 30 minutes
        // long. The photo named c2 is listed first but is the latest, so cluster ids must follow
        // time and not input order.
        question = lr::build_question(
            {
                photo_at("c2", local_ms("2024-05-06T20:00:00")),
                photo_at("c0a", local_ms("2024-05-06T14:00:00")),
                photo_at("c0b", local_ms("2024-05-06T14:04:00")),
                photo_at("c0c", local_ms("2024-05-06T14:08:00")),
                photo_at("c0d", local_ms("2024-05-06T14:12:00")),
                photo_at("c0e", local_ms("2024-05-06T14:16:00")),
                photo_at("c0f", local_ms("2024-05-06T14:20:00")),
                photo_at("c0g", local_ms("2024-05-06T14:24:00")),
                photo_at("c0h", local_ms("2024-05-06T14:28:00")),
                photo_at("c0i", local_ms("2024-05-06T14:30:00")),
                photo_at("c1", local_ms("2024-05-06T17:00:00")),
            },
            bookings);
    }

    // Finds a project through one of its visits, so the cases do not depend on how projects are
    // numbered. ADD_FAILURE is used because the ASSERT macros return without a value and cannot
    // stand in a function that returns a string.
    std::string project_of(const std::string& visit_id) const
    {
        for (const auto& p : question.projects) {
            for (const auto& v : p.visit_ids) {
                if (v == visit_id) {
                    return p.id;
                }
            }
        }
        ADD_FAILURE() << "no project holds " << visit_id;
        return "";
    }

    services::MatchOutcome apply(const std::vector<lr::MatchAssignment>& assignments) const
    {
        services::MatchOutcome outcome;
        for (const auto& b : bookings) {
            // Indexing creates an empty entry for the booking. The expected tables list visits
            // that get no photos, such as R, so these entries must exist before the reply is
            // applied.
            outcome.assigned[b.id];
        }
        lr::apply_reply(question, assignments, bookings, outcome);
        return outcome;
    }
};

// Overlap counts both end points: c0 ends at 14:30 and T starts at 14:15, which gives 900,000 ms
// plus 1. That beats the single shared millisecond with S, so c0 goes to T unless the reply says
// otherwise. Clusters c1 and c2 begin after both visits of that day have ended, so only the reply
// can place them.
TEST_F(ApplyReply, PlacesByTheReplyThenByTimeOverlap)
{
    ASSERT_EQ(question.clusters.size(), 3u);
    const std::vector<std::string> c0 = {"c0a", "c0b", "c0c", "c0d", "c0e", "c0f", "c0g", "c0h", "c0i"};
    auto with = [&](std::vector<std::string> s, std::vector<std::string> t) {
        return Table{{"R", {}}, {"S", std::move(s)}, {"T", std::move(t)}};
    };
    struct Case {
        const char* what;
        std::vector<lr::MatchAssignment> assignments;
        Table assigned;
        std::vector<std::string> unmatched;
    };
    // There are two projects and three clusters, so the ids p9 and c7 are sure to be unknown.
    // Names are compared in order, which also pins the sequence in which photos are added to a
    // visit.
    const Case cases[] = {
        // c0 overlaps S's visit by 1 ms (touching at 14:00) and T's by 900,001 ms.
        {"no assignments: the largest overlap wins; what overlaps nothing stays unmatched",
         {},
         with({}, c0),
         {"c1", "c2"}},
        {"an assignment goes under the project's earliest visit",
         {{project_of("R"), {"c1", "c2"}}},
         with({"c1", "c2"}, c0),
         {}},
        {"an unknown project is skipped whole, its clusters placed by overlap",
         {{"p9", {"c0", "c1"}}},
         with({}, c0),
         {"c1", "c2"}},
        {"an unknown cluster id is skipped", {{project_of("S"), {"c7", "c2"}}}, with({"c2"}, c0), {"c1"}},
        {"a cluster named twice is placed once, where it was named first",
         {{project_of("S"), {"c1", "c1"}}, {project_of("T"), {"c1", "c2"}}},
         // T takes c2 from the reply first, then c0 by overlap.
         with({"c1"},
              [&] {
                  std::vector<std::string> t = {"c2"};
                  t.insert(t.end(), c0.begin(), c0.end());
                  return t;
              }()),
         {}},
    };
    for (const auto& c : cases) {
        auto outcome = apply(c.assignments);
        EXPECT_EQ(names_of(outcome.assigned), c.assigned) << c.what;
        EXPECT_EQ(names_of(outcome.unmatched), c.unmatched) << c.what;
    }
}

// The first pass goes by the day of the visit, the second by position. The photo "near" goes to A
// and not to the return visit A2, which is on another day and has no position of its own. What
// neither pass can place is returned in remaining, not dropped.
TEST_F(ServiceMatch, LocalPassesPlaceWhatTheyCanAndLeaveTheRest)
{
    const GeoPoint home = testing_support::offset_point(testing_support::k_base_point, Offset{});
    std::vector<MatchBooking> bookings = {
        visit("A", local_ms("2024-05-06T10:00:00"), local_ms("2024-05-06T11:00:00"), home),
        visit("A2", local_ms("2024-05-09T10:00:00"), local_ms("2024-05-09T11:00:00"), std::nullopt, "A"),
        visit("B", local_ms("2024-05-07T10:00:00"), local_ms("2024-05-07T11:00:00")),
    };
    std::vector<ScannedPhoto> photos = {
        photo_at("day", local_ms("2024-05-06T10:30:00")),
        // No visit that day, but taken at A's address: attached.
        photo_at("near", local_ms("2024-05-08T12:00:00"), home),
        // No visit that day and no position: left for the service.
        photo_at("lost", local_ms("2024-05-08T18:00:00")),
    };
    auto local = lr::match_locally(photos, bookings);
    EXPECT_EQ(names_of(local.assigned), (Table{{"A", {"day", "near"}}, {"A2", {}}, {"B", {}}}));
    EXPECT_EQ(names_of(local.remaining), (std::vector<std::string>{"lost"}));

    // With no photos the result still has an empty entry for each booking, so callers can look up
    // a visit without checking that it is there.
    auto none = lr::match_locally({}, bookings);
    EXPECT_EQ(names_of(none.assigned), (Table{{"A", {}}, {"A2", {}}, {"B", {}}}));
    EXPECT_TRUE(none.remaining.empty());
}

// Against the fake service: bookings A (Monday, with a position) and T (Tuesday 23:00 to
// Wednesday 01:00); one photo placed by the day matcher and three left for the service: c0 at
// 00:10 on Wednesday (no visit starts that day, but it overlaps T) and c1 at 09:00 (overlapping
// nothing).
class MatchEndpoint : public ServiceMatch {
  protected:
    static constexpr const char* k_match = "/api/ve-zedovi/match";
    // Must stay declared before the app: members are built in declaration order, and the app is
    // given this service's origin. Destruction runs the other way, so the app is gone before the
    // service it talks to.
    testing_support::FakeService fake;
    testing_support::TestApp t{fake.origin()};
    std::vector<MatchBooking> bookings;
    std::vector<ScannedPhoto> photos;

    void SetUp() override
    {
        ServiceMatch::SetUp();
        services::config_store::set_api_key(*t, "key-7");
        const GeoPoint home = testing_support::offset_point(testing_support::k_base_point, Offset{});
        bookings = {
            visit("A", local_ms("2024-05-06T10:00:00"), local_ms("2024-05-06T11:00:00"), home),
            visit("T", local_ms("2024-05-07T23:00:00"), local_ms("2024-05-08T01:00:00")),
        };
        // The tests pick photos by index, so this order matters: photos[1] is the one placed
        // locally, and the other three go to the service. They are not in time order, and "wed"
        // comes first although it ends up in the later cluster.
        photos = {
            photo_at("wed", local_ms("2024-05-08T09:00:00")),
            photo_at("mon", local_ms("2024-05-06T10:30:00")),
            photo_at("night1", local_ms("2024-05-08T00:10:00")),
            photo_at("night2", local_ms("2024-05-08T00:14:00")),
        };
    }

    void answer(int status, const util::Json& body)
    {
        fake.answer("POST", k_match, testing_support::FakeAnswer::json(status, body));
    }

    // The timeout can be passed in so that the stalled case does not have to wait for the full
    // default.
    util::Result<services::MatchOutcome> match(std::chrono::milliseconds timeout = lr::k_match_timeout)
    {
        return lr::match_clusters(*t, photos, bookings, timeout);
    }
};

// Only the photos left over by the local passes are sent, but together with all bookings, A
// included. In the result "wed" stands before the night photos because the reply places c1 first
// and overlap adds c0 afterwards.
TEST_F(MatchEndpoint, AsksOnceWithTheKeyAndTheCompactBody)
{
    answer(200, {{"assignments", {{{"projectId", "p1"}, {"clusterIds", {"c1"}}}}}});
    auto outcome = match();
    ASSERT_TRUE(outcome) << outcome.error();
    auto seen = fake.requests_to("POST", k_match);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("x-api-key"), "key-7");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    // The expected body is built with build_question instead of being written out, since its exact
    // text is pinned by a test of its own.
    EXPECT_EQ(seen[0].body,
              util::dump_json(lr::build_question({photos[0], photos[2], photos[3]}, bookings).body));
    // p1 is T's project (shoots numbered in the order they first appear).
    EXPECT_EQ(names_of(outcome->assigned), (Table{{"A", {"mon"}}, {"T", {"wed", "night1", "night2"}}}));
    EXPECT_TRUE(outcome->unmatched.empty());
}

TEST_F(MatchEndpoint, NoRequestWhenNothingIsLeft)
{
    // The failure status is a tripwire: a needless request would make match_clusters return an
    // error, and the check of recorded requests at the end would fail as well.
    answer(500, util::Json::object());
    auto none = lr::match_clusters(*t, {}, bookings);
    ASSERT_TRUE(none);
    EXPECT_EQ(names_of(none->assigned), (Table{{"A", {}}, {"T", {}}}));
    auto placed = lr::match_clusters(*t, {photos[1]}, bookings);
    ASSERT_TRUE(placed);
    EXPECT_EQ(names_of(placed->assigned), (Table{{"A", {"mon"}}, {"T", {}}}));
    EXPECT_TRUE(placed->unmatched.empty());
    EXPECT_TRUE(fake.requests_to("POST", k_match).empty());
}

// A is p0 and T is p1, c0 holds the two night photos and c1 holds "wed". The first case lists c0
// as unassigned, yet it still goes to T by overlap, so that list does not hold a cluster back. In
// the last case the reply puts c0 under A although it overlaps T, which shows that the reply wins
// over overlap.
TEST_F(MatchEndpoint, PlacesEachAnswerShape)
{
    struct Case {
        const char* what;
        util::Json reply;
        Table assigned;
        std::vector<std::string> unmatched;
    };
    const Case cases[] = {
        {"no assignments: overlap places Tuesday, Wednesday stays",
         {{"assignments", util::Json::array()}, {"unassigned", {"c0", "c1"}}},
         {{"A", {"mon"}}, {"T", {"night1", "night2"}}},
         {"wed"}},
        {"an unknown project and an unknown cluster are skipped",
         {{"assignments",
           {{{"projectId", "p7"}, {"clusterIds", {"c1"}}},
            {{"projectId", "p0"}, {"clusterIds", {"c9", "c1"}}}}}},
         {{"A", {"mon", "wed"}}, {"T", {"night1", "night2"}}},
         {}},
        {"a cluster named in two assignments goes to the first",
         {{"assignments",
           {{{"projectId", "p0"}, {"clusterIds", {"c0"}}},
            {{"projectId", "p1"}, {"clusterIds", {"c0", "c0"}}}}}},
         {{"A", {"mon", "night1", "night2"}}, {"T", {}}},
         {"wed"}},
    };
    for (const auto& c : cases) {
        answer(200, c.reply);
        auto outcome = match();
        ASSERT_TRUE(outcome) << c.what << ": " << outcome.error();
        EXPECT_EQ(names_of(outcome->assigned), c.assigned) << c.what;
        EXPECT_EQ(names_of(outcome->unmatched), c.unmatched) << c.what;
        testing_support::expect_each_photo_once(photos, *outcome);
    }
}

// The prefix tells at which stage the match failed: reaching the service, its status, reading the
// body or parsing it. The status is judged before the body, so a 500 whose body breaks off is an
// API error, while the same break after a 200 is a read error.
TEST_F(MatchEndpoint, FailuresAreOneLineOfText)
{
    using testing_support::FakeAnswer;
    FakeAnswer cut_ok = FakeAnswer::json(200, {{"assignments", util::Json::array()}});
    cut_ok.drop_body = true;
    FakeAnswer cut_error = FakeAnswer::text(500, "Internal trouble");
    cut_error.drop_body = true;
    FakeAnswer stalled = FakeAnswer::json(200, {{"assignments", util::Json::array()}});
    // Far longer than the 300 ms timeout used below, so the client gives up first and reports a
    // network error.
    stalled.delay = std::chrono::milliseconds(5'000);
    struct Case {
        const char* what;
        // Each case carries a complete answer because the fixture's helper takes only a status and
        // JSON, and cannot send plain text, a broken body or a delay.
        FakeAnswer answer;
        std::string starts_with;
    };
    const Case cases[] = {
        {"401 with its body", FakeAnswer::text(401, "Unauthorized"), "API error 401: Unauthorized"},
        {"a failure status whose body breaks off", cut_error, "API error 500: "},
        {"a reply without assignments", FakeAnswer::json(200, {{"unassigned", nullptr}}), "Parse error: "},
        {"a reply with a key twice", FakeAnswer::text(200, R"({"assignments":[],"assignments":[]})"),
         "Parse error: "},
        {"a reply that is no JSON", FakeAnswer::text(200, "<html>"), "Parse error: "},
        {"a body that breaks off", cut_ok, "Read error: "},
        {"a stalled service", stalled, "Network error: "},
    };
    for (const auto& c : cases) {
        fake.answer("POST", k_match, c.answer);
        auto outcome = match(std::chrono::milliseconds(300));
        ASSERT_FALSE(outcome) << c.what;
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // that the message begins with the prefix.
        EXPECT_EQ(outcome.error().rfind(c.starts_with, 0), 0u) << c.what << ": " << outcome.error();
        EXPECT_EQ(outcome.error().find('\n'), std::string::npos) << c.what;
    }
    auto missing = lr::read_match_reply(R"({"unassigned":null})");
    ASSERT_FALSE(missing);
    answer(200, {{"unassigned", nullptr}});
    // After the prefix the reader's message must come through unchanged, so both ways of reading
    // the same reply report the same text.
    EXPECT_EQ(match().error(), "Parse error: " + missing.error());
}

// Uses no fake service and points the app at a local port where nothing is expected to listen, so
// the connection itself fails.
TEST(MatchEndpointDown, NoServiceIsANetworkError)
{
    testing_support::ScopedTimeZone time_zone("UTC");
    testing_support::TestApp t{"http://127.0.0.1:9"};
    // The photo is taken one second into 1 January 1970 and the visit starts on 3 January, so no
    // visit falls on its day and a request is needed. If the photo could be placed locally, the
    // match would succeed without touching the network.
    auto outcome = lr::match_clusters(*t, {photo_at("p", 1'000)}, {visit("A", 200'000'000, 201'000'000)});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().rfind("Network error: ", 0), 0u) << outcome.error();
}

} // namespace
