/*
 * Assigns scanned photos to booked shoots by capture time and GPS position. match_by_day groups
 * photos and visits by local calendar day, cuts each day's photos into segments at pauses and
 * position jumps, and lets DayMatcher choose a shoot for each segment. What it leaves unmatched
 * can go to attach_by_gps, which looks at distance alone, while move_stray_runs corrects an
 * existing table in place. Segments are index ranges over time-sorted lists of pointers to the
 * caller's photos, so those photos must stay where they are until the results have been copied
 * out.
 */
#include "services/match/booking_matcher.hpp"

#include "services/match/visit_groups.hpp"
#include "util/geo.hpp"
#include "util/local_time.hpp"
#include "util/log.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace services {

std::vector<MatchBooking> to_match_bookings(const std::vector<BookingCandidate>& candidates)
{
    std::vector<MatchBooking> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates) {
        // The values are matched to MatchBooking's fields by position, so a change in the order of
        // those fields needs the same change here.
        out.push_back(MatchBooking{c.lat, c.lng, c.id, c.client_name, c.address, c.parent_booking_id,
                                   c.start_ms, c.end_ms});
    }
    return out;
}

namespace booking_matcher {

namespace {

// One hour: the first split tried for a day, and the fallback when no rung of the ladder fits.
constexpr std::int64_t k_base_gap_ms = 3'600'000;
// 15, 30, 45, 60, 90, 120 and 180 minutes, tried in this order, so the shortest pause that gives
// the wanted number of segments wins. The base gap is among them, and the last fallback of
// DayMatcher::run relies on that.
constexpr std::int64_t k_ladder_ms[] = {900'000,   1'800'000, 2'700'000, 3'600'000,
                                        5'400'000, 7'200'000, 10'800'000};
// Compared between two successive photos with GPS, whereas the merge limit compares the centroids
// of whole segments. A jump cut can therefore be undone by the merge when both sides centre on the
// same place.
constexpr double k_jump_m = 300.0;
constexpr double k_merge_m = 250.0;
// Within this distance a segment counts as being at a shoot; beyond k_far_m it counts as being
// somewhere else. Between the two, GPS neither anchors a segment nor rules its shoot out.
constexpr double k_near_m = 300.0;
constexpr double k_far_m = 2'000.0;
// Instants that fall on no calendar date share this day.
constexpr std::int64_t k_no_day = std::numeric_limits<std::int64_t>::min();

// Differences and sums of two capture times or visit bounds cannot overflow in this.
__extension__ typedef __int128 Wide;

using PhotoRefs = std::vector<const ScannedPhoto*>;

double distance_m(const GeoPoint& a, const GeoPoint& b)
{
    return util::great_circle_m(a.lat, a.lng, b.lat, b.lng);
}

// Centroid sums that add each value in list order, so that a sum grown photo by photo equals
// one recomputed over the whole list.
struct GpsSum {
    double lat = 0;
    double lng = 0;
    std::size_t count = 0;

    void add(const ScannedPhoto& photo)
    {
        if (photo.gps) {
            lat += photo.gps->lat;
            lng += photo.gps->lng;
            ++count;
        }
    }
    std::optional<GeoPoint> centroid() const
    {
        if (count == 0) {
            return std::nullopt;
        }
        auto n = static_cast<double>(count);
        return GeoPoint{lat / n, lng / n};
    }
};

// A run [begin, end) of a time-sorted photo list.
struct Segment {
    // Indices into the list the segment was cut from; they mean nothing with another list or after
    // that list is sorted again.
    std::size_t begin = 0;
    std::size_t end = 0;
    GpsSum sum;

    std::size_t size() const { return end - begin; }
};

GpsSum sum_of(const PhotoRefs& photos, std::size_t begin, std::size_t end)
{
    GpsSum sum;
    for (std::size_t i = begin; i < end; ++i) {
        sum.add(*photos[i]);
    }
    return sum;
}

void sort_by_time(PhotoRefs& photos)
{
    // Stable, so photos with the same capture time keep their input order and repeated runs give
    // the same segments.
    std::stable_sort(photos.begin(), photos.end(), [](const ScannedPhoto* a, const ScannedPhoto* b) {
        return a->captured_ms < b->captured_ms;
    });
}

// The pause just before photo i; i must be at least 1. It is negative when the list is not sorted
// by time.
Wide time_gap(const PhotoRefs& photos, std::size_t i)
{
    return Wide{photos[i]->captured_ms} - photos[i - 1]->captured_ms;
}

// Turns cut marks into adjoining segments that cover the whole list: a mark at k starts a new
// segment with photo k. A mark at 0 has no effect, and an empty list gives no segments. The GPS
// sums stay empty here; merge_refs or runs_of fills them in.
std::vector<Segment> segments_at(const PhotoRefs& photos, const std::vector<char>& cut_before)
{
    std::vector<Segment> out;
    std::size_t start = 0;
    for (std::size_t k = 1; k < photos.size(); ++k) {
        if (cut_before[k]) {
            out.push_back(Segment{start, k, {}});
            start = k;
        }
    }
    if (!photos.empty()) {
        out.push_back(Segment{start, photos.size(), {}});
    }
    return out;
}

// Cuts at each pause of at least gap_ms, then also between two successive GPS photos more than 300
// m apart. Photos without GPS may lie between those two, so the place of the second kind of cut
// has to be inferred from the pauses.
std::vector<Segment> split_refs(const PhotoRefs& photos, std::int64_t gap_ms)
{
    std::vector<char> cut_before(photos.size(), 0);
    for (std::size_t k = 1; k < photos.size(); ++k) {
        if (time_gap(photos, k) >= gap_ms) {
            cut_before[k] = 1;
        }
    }
    std::optional<std::size_t> previous_gps;
    for (std::size_t b = 0; b < photos.size(); ++b) {
        if (!photos[b]->gps) {
            continue;
        }
        if (previous_gps && distance_m(*photos[*previous_gps]->gps, *photos[b]->gps) > k_jump_m) {
            // Looks for the longest pause between the two GPS photos, the earliest one on a tie.
            // With pauses of 1, 8 and 2 minutes the cut falls at the 8-minute one, so the photos
            // after it join the new place. If the longest is under k_pause_ms, the cut goes
            // directly before the photo that shows the new position.
            std::size_t widest = *previous_gps + 1;
            for (std::size_t i = widest + 1; i <= b; ++i) {
                if (time_gap(photos, i) > time_gap(photos, widest)) {
                    widest = i;
                }
            }
            cut_before[time_gap(photos, widest) >= k_pause_ms ? widest : b] = 1;
        }
        previous_gps = b;
    }
    return segments_at(photos, cut_before);
}

// Joins a segment to the one before it when their centroids lie within 250 m, so a long break at
// one address does not split a shoot. Only neighbours are compared: a segment without GPS is never
// joined and also keeps those on either side of it apart. The segments must adjoin in list order,
// because joining just moves the end.
std::vector<Segment> merge_refs(const PhotoRefs& photos, const std::vector<Segment>& segments)
{
    std::vector<Segment> out;
    for (const auto& segment : segments) {
        GpsSum sum = sum_of(photos, segment.begin, segment.end);
        if (!out.empty()) {
            auto last = out.back().sum.centroid();
            auto next = sum.centroid();
            if (last && next && distance_m(*last, *next) <= k_merge_m) {
                for (std::size_t i = segment.begin; i < segment.end; ++i) {
                    // The centroid grows with each join, so the next segment is measured against
                    // everything joined so far, not against the last piece.
                    out.back().sum.add(*photos[i]);
                }
                out.back().end = segment.end;
                continue;
            }
        }
        out.push_back(Segment{segment.begin, segment.end, sum});
    }
    return out;
}

std::vector<Segment> segment_day(const PhotoRefs& photos, std::int64_t gap_ms)
{
    return merge_refs(photos, split_refs(photos, gap_ms));
}

std::vector<std::vector<ScannedPhoto>> copies_of(const PhotoRefs& photos,
                                                 const std::vector<Segment>& segments)
{
    std::vector<std::vector<ScannedPhoto>> out;
    for (const auto& segment : segments) {
        auto& list = out.emplace_back();
        for (std::size_t i = segment.begin; i < segment.end; ++i) {
            list.push_back(*photos[i]);
        }
    }
    return out;
}

PhotoRefs refs_of(const std::vector<ScannedPhoto>& photos)
{
    // The pointers refer to the caller's vector, which must neither go away nor be resized while
    // they are in use.
    PhotoRefs refs;
    refs.reserve(photos.size());
    for (const auto& photo : photos) {
        refs.push_back(&photo);
    }
    return refs;
}

// A booking with only one of the two coordinates counts as having no position.
std::optional<GeoPoint> position_of(const MatchBooking& booking)
{
    if (booking.lat && booking.lng) {
        return GeoPoint{*booking.lat, *booking.lng};
    }
    return std::nullopt;
}

// A shoot as seen on one day: its visits starting that day span [window_start, window_end].
struct DayShoot {
    std::size_t shoot = 0;
    // The id of the shoot's first visit overall, even when that visit is on another day, so a
    // shoot spread over several days collects its photos under one key.
    const std::string* id = nullptr;
    std::int64_t window_start = 0;
    std::int64_t window_end = 0;
    // The position of its first visit that day.
    std::optional<GeoPoint> position;
};

class DayOf {
  public:
    std::int64_t operator()(std::int64_t ms)
    {
        auto local = m_converter.convert(ms);
        return local ? local->day_number : k_no_day;
    }

  private:
    util::LocalTimeConverter m_converter;
};

std::map<std::int64_t, std::vector<DayShoot>> day_shoots_of(const std::vector<ShootVisits>& shoots,
                                                            DayOf& day_of)
{
    std::map<std::int64_t, std::vector<DayShoot>> days;
    for (std::size_t s = 0; s < shoots.size(); ++s) {
        for (const MatchBooking* visit : shoots[s]) {
            // The day is that of the visit's start. A visit from 23:30 to 00:30 belongs to the
            // first day only, so photos taken at 00:10 are matched against the shoots of the next
            // day.
            auto& list = days[day_of(visit->start_ms)];
            // Shoots are handled one after another, so if this shoot already has an entry for the
            // day, it is the last one. That first entry sets window_start and the position, so the
            // visits of a shoot must come in start order.
            if (list.empty() || list.back().shoot != s) {
                list.push_back(
                    DayShoot{s, &shoots[s].front()->id, visit->start_ms, visit->end_ms, position_of(*visit)});
            } else {
                list.back().window_end = std::max(list.back().window_end, visit->end_ms);
            }
        }
    }
    for (auto& [day, list] : days) {
        // DayMatcher pairs the i-th segment with the i-th shoot when it goes by order, which only
        // makes sense with the shoots sorted by start.
        std::stable_sort(list.begin(), list.end(), [](const DayShoot& a, const DayShoot& b) {
            return a.window_start < b.window_start;
        });
    }
    return days;
}

// The day's segments and, for each, the index of the day shoot it goes to.
struct DayPlan {
    std::vector<Segment> segments;
    // As long as `segments`. An empty entry leaves the segment's photos unmatched, and several
    // segments may go to the same shoot.
    std::vector<std::optional<std::size_t>> owner;
};

class DayMatcher {
  public:
    // Keeps references to both lists, so they must outlive the matcher. The photos must be sorted
    // by time, and neither list may be empty.
    DayMatcher(const PhotoRefs& photos, const std::vector<DayShoot>& shoots)
        : m_photos(photos), m_shoots(shoots)
    {
    }

    // Starts from the one-hour split and asks whether GPS puts any segment at a shoot. If so, GPS
    // leads, and the ladder is used only when there are fewer segments than shoots. If not, the
    // number of segments has to match the number of shoots before order in time is relied on.
    DayPlan run() const
    {
        std::size_t n = m_shoots.size();
        auto base = segment_day(m_photos, k_base_gap_ms);
        if (is_anchored(base)) {
            if (base.size() >= n) {
                return pair_by_gps(std::move(base));
            }
            for (std::int64_t gap : k_ladder_ms) {
                auto segments = segment_day(m_photos, gap);
                // Here segments are paired by order alone although GPS is known, so each pair must
                // also pass the time and GPS tests. Without that check, a split with the right
                // count by chance could swap two shoots.
                if (segments.size() == n && accepted(segments)) {
                    return in_order(std::move(segments));
                }
            }
            return pair_by_gps(std::move(base));
        }
        if (n == 1) {
            // One segment and one shoot always end as a pair, by distance or by order, so the only
            // shoot of a day gets all of that day's photos, even without GPS or far from its
            // address.
            std::vector<Segment> whole{Segment{0, m_photos.size(), sum_of(m_photos, 0, m_photos.size())}};
            return pair_by_gps(std::move(whole));
        }
        for (std::int64_t gap : k_ladder_ms) {
            auto segments = segment_day(m_photos, gap);
            // For example, two shoots and photos without GPS that have one 40-minute pause: the
            // one-hour split gives one segment, the 15-minute rung gives two, and they go to the
            // shoots in order.
            if (segments.size() == n) {
                return pair_by_gps(std::move(segments));
            }
        }
        // No segment is near a shoot here, and the count differs from n because the ladder has
        // already tried one hour. The plan therefore comes back without owners, and the day's
        // photos stay unmatched rather than being guessed.
        return pair_by_gps(std::move(base));
    }

  private:
    const PhotoRefs& m_photos;
    const std::vector<DayShoot>& m_shoots;

    std::int64_t first_ms(const Segment& s) const { return m_photos[s.begin]->captured_ms; }
    std::int64_t last_ms(const Segment& s) const { return m_photos[s.end - 1]->captured_ms; }
    Wide mid(const Segment& s) const { return (Wide{first_ms(s)} + last_ms(s)) / 2; }

    std::optional<double> distance_to(const DayShoot& shoot, const std::optional<GeoPoint>& c) const
    {
        if (!shoot.position || !c) {
            return std::nullopt;
        }
        return distance_m(*shoot.position, *c);
    }

    bool is_anchored(const std::vector<Segment>& segments) const
    {
        for (const auto& segment : segments) {
            for (const auto& shoot : m_shoots) {
                auto d = distance_to(shoot, segment.sum.centroid());
                if (d && *d <= k_near_m) {
                    return true;
                }
            }
        }
        return false;
    }

    // Positive when the segment lies wholly before or after the shoot's window.
    Wide time_gap_to(const Segment& s, const DayShoot& k) const
    {
        return std::max(Wide{k.window_start} - last_ms(s), Wide{first_ms(s)} - k.window_end);
    }

    // The segment may not lie farther from its own window than from another one; overlap counts as
    // 0. A segment from 10:00 to 10:40 is 20 minutes from a window starting at 11:00 but 10
    // minutes from one that ended at 9:50, so pairing it with the 11:00 shoot fails.
    bool passes_time_test(const Segment& s, std::size_t j) const
    {
        Wide own = time_gap_to(s, m_shoots[j]);
        for (std::size_t k = 0; k < m_shoots.size(); ++k) {
            if (k != j && own > std::max(time_gap_to(s, m_shoots[k]), Wide{0})) {
                return false;
            }
        }
        return true;
    }

    // Refuses a pair more than 2 km apart, or one where another shoot is within 300 m and its own
    // is not. Missing GPS cannot refuse a pair by itself, and when both shoots are near, the order
    // in time stands.
    bool passes_gps_test(const Segment& s, std::size_t j) const
    {
        auto c = s.sum.centroid();
        if (!c) {
            return true;
        }
        auto own = distance_to(m_shoots[j], c);
        if (own && *own > k_far_m) {
            return false;
        }
        bool own_near = own && *own <= k_near_m;
        for (std::size_t k = 0; k < m_shoots.size(); ++k) {
            auto d = distance_to(m_shoots[k], c);
            if (k != j && d && *d <= k_near_m && !own_near) {
                return false;
            }
        }
        return true;
    }

    // Index j is used for both segment and shoot, so the caller must have checked that the counts
    // are equal.
    bool accepted(const std::vector<Segment>& segments) const
    {
        for (std::size_t j = 0; j < segments.size(); ++j) {
            if (!passes_time_test(segments[j], j) || !passes_gps_test(segments[j], j)) {
                return false;
            }
        }
        return true;
    }

    static DayPlan in_order(std::vector<Segment> segments)
    {
        DayPlan plan{std::move(segments), {}};
        for (std::size_t i = 0; i < plan.segments.size(); ++i) {
            plan.owner.emplace_back(i);
        }
        return plan;
    }

    // Pairs segments and shoots within 300 m of each other, nearest pair first, each used at most
    // once. If two segments lie 40 m and 90 m from the same shoot, the first becomes its anchor
    // and the second is left for another shoot or for place_leftovers.
    DayPlan pair_by_gps(std::vector<Segment> segments) const
    {
        struct Candidate {
            std::size_t segment;
            std::size_t shoot;
            double distance;
        };
        std::vector<Candidate> candidates;
        for (std::size_t s = 0; s < segments.size(); ++s) {
            auto c = segments[s].sum.centroid();
            for (std::size_t k = 0; k < m_shoots.size(); ++k) {
                auto d = distance_to(m_shoots[k], c);
                if (d && *d <= k_near_m) {
                    candidates.push_back(Candidate{s, k, *d});
                }
            }
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
        DayPlan plan{std::move(segments), {}};
        plan.owner.assign(plan.segments.size(), std::nullopt);
        std::vector<char> used(m_shoots.size(), 0);
        bool any_anchor = false;
        for (const auto& c : candidates) {
            if (!plan.owner[c.segment] && !used[c.shoot]) {
                plan.owner[c.segment] = c.shoot;
                used[c.shoot] = 1;
                any_anchor = true;
            }
        }
        if (!any_anchor) {
            // With no anchor at all, order in time decides if the counts match; otherwise nothing
            // is assigned. Returning here also keeps place_leftovers from running without an
            // anchor.
            return plan.segments.size() == m_shoots.size() ? in_order(std::move(plan.segments)) : plan;
        }
        place_leftovers(plan);
        return plan;
    }

    // Segments without an anchor: inside the anchored time span to the nearest anchor's shoot,
    // outside it to the least loaded shoot, preferring the one whose anchor lies farthest away.
    void place_leftovers(DayPlan& plan) const
    {
        struct Anchor {
            Wide mid;
            std::size_t shoot;
        };
        std::vector<Anchor> anchors;
        std::vector<std::size_t> load(m_shoots.size(), 0);
        std::vector<std::optional<Wide>> anchor_mid(m_shoots.size());
        std::vector<std::size_t> leftovers;
        for (std::size_t s = 0; s < plan.segments.size(); ++s) {
            if (auto k = plan.owner[s]) {
                anchors.push_back(Anchor{mid(plan.segments[s]), *k});
                // Load is counted in photos, not segments, so one long segment outweighs several
                // short ones.
                load[*k] += plan.segments[s].size();
                anchor_mid[*k] = anchors.back().mid;
            } else {
                leftovers.push_back(s);
            }
        }
        // The iterators are read without a check, which holds because the caller has made at least
        // one anchor.
        auto [lo_it, hi_it] = std::minmax_element(
            anchors.begin(), anchors.end(), [](const Anchor& a, const Anchor& b) { return a.mid < b.mid; });
        Wide lo = lo_it->mid;
        Wide hi = hi_it->mid;
        // Each placement changes the loads that later ones are judged by, so leftovers are taken
        // in time order to keep the result predictable.
        std::stable_sort(leftovers.begin(), leftovers.end(), [&](std::size_t a, std::size_t b) {
            return mid(plan.segments[a]) < mid(plan.segments[b]);
        });
        auto distance = [](Wide a, Wide b) { return a < b ? b - a : a - b; };
        for (std::size_t s : leftovers) {
            Wide m = mid(plan.segments[s]);
            std::size_t chosen = 0;
            if (lo <= m && m <= hi) {
                const Anchor* nearest = &anchors.front();
                for (const auto& a : anchors) {
                    if (distance(a.mid, m) < distance(nearest->mid, m)) {
                        nearest = &a;
                    }
                }
                chosen = nearest->shoot;
            } else {
                // A shoot without an anchor counts as infinitely far from every segment.
                auto farther = [&](std::size_t a, std::size_t b) {
                    if (!anchor_mid[b]) {
                        return false;
                    }
                    return !anchor_mid[a] || distance(*anchor_mid[a], m) > distance(*anchor_mid[b], m);
                };
                for (std::size_t k = 1; k < m_shoots.size(); ++k) {
                    // Say shoot 0 is anchored with 30 photos, and shoots 1 and 2 have none. A
                    // leftover after the anchor goes to shoot 1, as the lower index wins when
                    // neither has an anchor; its photos then count as load, so the next leftover
                    // goes to shoot 2.
                    if (load[k] < load[chosen] || (load[k] == load[chosen] && farther(k, chosen))) {
                        chosen = k;
                    }
                }
            }
            plan.owner[s] = chosen;
            load[chosen] += plan.segments[s].size();
        }
    }
};

// Maximal runs of time-sorted photos without a pause of 5 minutes or more.
std::vector<Segment> runs_of(const PhotoRefs& photos)
{
    std::vector<char> cut_before(photos.size(), 0);
    for (std::size_t k = 1; k < photos.size(); ++k) {
        cut_before[k] = time_gap(photos, k) >= k_pause_ms ? 1 : 0;
    }
    auto runs = segments_at(photos, cut_before);
    for (auto& run : runs) {
        run.sum = sum_of(photos, run.begin, run.end);
    }
    return runs;
}

using PathSet = std::unordered_set<std::string_view>;

// Photos are recognised by path, so every entry with a taken path is dropped. The set holds views
// into the photos' own path strings, which must stay unchanged while it is in use.
std::vector<ScannedPhoto> not_in(const std::vector<ScannedPhoto>& photos, const PathSet& taken)
{
    std::vector<ScannedPhoto> out;
    for (const auto& photo : photos) {
        if (!taken.contains(photo.path)) {
            out.push_back(photo);
        }
    }
    return out;
}

// The nearest location within `limit_m` of the point, skipping `except`; the earlier of two
// equally near ones.
std::optional<std::pair<const ShootLocation*, double>>
nearest_location(const std::vector<ShootLocation>& locations, const GeoPoint& point, double limit_m,
                 const std::string* except = nullptr)
{
    std::optional<std::pair<const ShootLocation*, double>> best;
    for (const auto& location : locations) {
        if (except != nullptr && location.shoot_id == *except) {
            continue;
        }
        double d = distance_m(GeoPoint{location.lat, location.lng}, point);
        if (d <= limit_m && (!best || d < best->second)) {
            best = std::pair{&location, d};
        }
    }
    return best;
}

} // namespace

std::vector<ShootVisits> group_into_shoots(const std::vector<MatchBooking>& bookings)
{
    return group_visits(bookings, [](const MatchBooking& booking) -> std::string_view {
        return visit_key(booking.parent_id, booking.id);
    });
}

std::optional<GeoPoint> gps_centroid(const std::vector<ScannedPhoto>& photos)
{
    GpsSum sum;
    for (const auto& photo : photos) {
        sum.add(photo);
    }
    return sum.centroid();
}

// Expects photos already sorted by time; a pause of exactly gap_ms is a cut.
std::vector<std::vector<ScannedPhoto>> split_segments(const std::vector<ScannedPhoto>& sorted,
                                                      std::int64_t gap_ms)
{
    auto refs = refs_of(sorted);
    return copies_of(refs, split_refs(refs, gap_ms));
}

std::vector<std::vector<ScannedPhoto>>
merge_close_segments(const std::vector<std::vector<ScannedPhoto>>& segments)
{
    PhotoRefs refs;
    std::vector<Segment> ranges;
    for (const auto& segment : segments) {
        if (segment.empty()) {
            // An empty segment has no centroid and would keep its two neighbours from being
            // merged.
            continue;
        }
        ranges.push_back(Segment{refs.size(), refs.size() + segment.size(), {}});
        for (const auto& photo : segment) {
            refs.push_back(&photo);
        }
    }
    return copies_of(refs, merge_refs(refs, ranges));
}

MatchOutcome match_by_day(const std::vector<ScannedPhoto>& photos, const std::vector<MatchBooking>& bookings)
{
    MatchOutcome out;
    if (bookings.empty()) {
        out.unmatched = photos;
        return out;
    }
    DayOf day_of;
    auto shoots = group_into_shoots(bookings);
    auto day_shoots = day_shoots_of(shoots, day_of);
    std::map<std::int64_t, PhotoRefs> days;
    for (const auto& photo : photos) {
        days[day_of(photo.captured_ms)].push_back(&photo);
    }
    PathSet placed;
    placed.reserve(photos.size());
    for (auto& [day, day_photos] : days) {
        auto found = day_shoots.find(day);
        // Photos on a day without a visit stay unmatched here; no neighbouring day is tried.
        if (found == day_shoots.end()) {
            continue;
        }
        sort_by_time(day_photos);
        DayPlan plan = DayMatcher(day_photos, found->second).run();
        for (std::size_t s = 0; s < plan.segments.size(); ++s) {
            if (!plan.owner[s]) {
                continue;
            }
            auto& list = out.assigned[*found->second[*plan.owner[s]].id];
            for (std::size_t i = plan.segments[s].begin; i < plan.segments[s].end; ++i) {
                list.push_back(*day_photos[i]);
                placed.insert(day_photos[i]->path);
            }
        }
    }
    out.unmatched = not_in(photos, placed);
    return out;
}

std::vector<ShootLocation> shoot_locations(const std::vector<MatchBooking>& bookings)
{
    std::vector<ShootLocation> out;
    for (const auto& shoot : group_into_shoots(bookings)) {
        const MatchBooking& earliest = *shoot.front();
        // Only the first visit is asked for its position, so a shoot whose later visits alone have
        // coordinates gets no location. The id is the same key match_by_day uses.
        if (auto p = position_of(earliest)) {
            out.push_back(ShootLocation{earliest.id, p->lat, p->lng});
        }
    }
    return out;
}

Attached attach_by_gps(const std::vector<ScannedPhoto>& unmatched,
                       const std::vector<ShootLocation>& locations)
{
    Attached out;
    if (locations.empty()) {
        out.remaining = unmatched;
        return out;
    }
    auto refs = refs_of(unmatched);
    sort_by_time(refs);
    PathSet taken;
    // A run goes to a shoot as a whole, so photos without GPS follow those with GPS taken within
    // the same run. A run with no GPS at all, or with no shoot within 2 km, remains.
    for (const auto& cluster : runs_of(refs)) {
        auto c = cluster.sum.centroid();
        if (!c) {
            continue;
        }
        auto nearest = nearest_location(locations, *c, k_far_m);
        if (!nearest) {
            continue;
        }
        auto& list = out.added[nearest->first->shoot_id];
        for (std::size_t i = cluster.begin; i < cluster.end; ++i) {
            list.push_back(*refs[i]);
            taken.insert(refs[i]->path);
        }
    }
    out.remaining = not_in(unmatched, taken);
    return out;
}

void append_assignments(Assignments& table, const Assignments& added)
{
    for (const auto& [shoot, photos] : added) {
        auto& list = table[shoot];
        // Photos are added at the end without sorting or a check for duplicates.
        list.insert(list.end(), photos.begin(), photos.end());
    }
}

// Works in two passes: all moves are decided on the unchanged table, then carried out. Moving at
// once would change lists still to be examined, and a run could be judged again at its new shoot.
std::size_t move_stray_runs(Assignments& table, const std::vector<ShootLocation>& locations)
{
    if (locations.size() < 2) {
        return 0;
    }
    std::unordered_map<std::string_view, GeoPoint> own_location;
    for (const auto& location : locations) {
        own_location.try_emplace(location.shoot_id, GeoPoint{location.lat, location.lng});
    }
    struct Move {
        std::string from;
        std::string to;
        // Owned copies, because the photos that hold the paths are moved between lists in the
        // second pass.
        std::unordered_set<std::string> paths;
    };
    std::vector<Move> moves;
    for (const auto& [shoot, photos] : table) {
        auto own = own_location.find(shoot);
        if (own == own_location.end() || photos.empty()) {
            continue;
        }
        auto refs = refs_of(photos);
        sort_by_time(refs);
        for (const auto& run : runs_of(refs)) {
            auto c = run.sum.centroid();
            if (!c) {
                continue;
            }
            double d_own = distance_m(own->second, *c);
            // Both limits must be met. A run 2,600 m from its own shoot and 120 m from another
            // moves; one 900 m from its own stays, even if another shoot is 50 m away.
            if (d_own <= k_far_m) {
                continue;
            }
            auto other = nearest_location(locations, *c, k_near_m, &shoot);
            if (!other) {
                continue;
            }
            util::log("match", "{} frames sit {:.0f}m from their shoot and {:.0f}m from another; moving",
                      run.size(), d_own, other->second);
            Move move{shoot, other->first->shoot_id, {}};
            for (std::size_t i = run.begin; i < run.end; ++i) {
                move.paths.insert(refs[i]->path);
            }
            moves.push_back(std::move(move));
        }
    }
    std::size_t moved = 0;
    for (auto& move : moves) {
        auto& source = table[move.from];
        std::vector<ScannedPhoto> kept;
        std::vector<ScannedPhoto> leaving;
        for (auto& photo : source) {
            (move.paths.contains(photo.path) ? leaving : kept).push_back(std::move(photo));
        }
        // A shoot that loses all its photos keeps its key with an empty list.
        source = std::move(kept);
        auto& target = table[move.to];
        moved += leaving.size();
        for (auto& photo : leaving) {
            target.push_back(std::move(photo));
        }
    }
    if (moved > 0) {
        util::log("match", "GPS moved {} files to the shoot they were taken at", moved);
    }
    return moved;
}

} // namespace booking_matcher
} // namespace services
