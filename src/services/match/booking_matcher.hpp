#pragma once

#include "services/account/booking_records.hpp"
#include "services/records/scanned_photo.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace services {

// A booking as the matcher sees it: one visit of a shoot.
struct MatchBooking {
    std::optional<double> lat;
    std::optional<double> lng;
    std::string id;
    std::string client_name;
    std::string address;
    // Set for a return visit: the booking it returns to.
    std::optional<std::string> parent_id;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;

    bool operator==(const MatchBooking&) const = default;
};

// The matcher's view of each candidate, in the same order (the Dropbox paths are not needed).
std::vector<MatchBooking> to_match_bookings(const std::vector<BookingCandidate>& candidates);

// Shoot id → the files given to it, and the files given to no shoot.
using Assignments = std::map<std::string, std::vector<ScannedPhoto>>;

struct MatchOutcome {
    Assignments assigned;
    std::vector<ScannedPhoto> unmatched;

    bool operator==(const MatchOutcome&) const = default;
};

namespace booking_matcher {

// A pause this long between two photos ends a run of them: in the matcher's segments, in the
// clusters the service is asked about, and in the scan's unmatched groups.
inline constexpr std::int64_t k_pause_ms = 300'000;

// The bookings grouped into shoots (a booking and its return visits share the key `parent_id`,
// else `id`), in the order each shoot first appears. Each shoot's visits are in ascending
// start (stable), so the first visit's id is the shoot id. The pointers are into `bookings`.
using ShootVisits = std::vector<const MatchBooking*>;
std::vector<ShootVisits> group_into_shoots(const std::vector<MatchBooking>& bookings);

// The mean latitude and the mean longitude of the photos that carry GPS; none when none does.
std::optional<GeoPoint> gps_centroid(const std::vector<ScannedPhoto>& photos);

// Cuts photos sorted by capture time where a gap of `gap_ms` or more separates two photos,
// and where the position jumps more than 300 m between two GPS photos (at the largest time
// gap between them when that is 5 minutes or more, else just before the later one).
std::vector<std::vector<ScannedPhoto>> split_segments(const std::vector<ScannedPhoto>& sorted,
                                                      std::int64_t gap_ms);

// Joins each segment to the one before when their centroids lie 250 m or less apart.
std::vector<std::vector<ScannedPhoto>>
merge_close_segments(const std::vector<std::vector<ScannedPhoto>>& segments);

// The local pass: per local calendar day, the day's photos are cut into segments and paired
// with the shoots that have a visit starting that day. Photos go only to shoot ids (the id of
// a shoot's earliest visit); what cannot be placed is unmatched, in input order.
MatchOutcome match_by_day(const std::vector<ScannedPhoto>& photos, const std::vector<MatchBooking>& bookings);

// The position of a shoot's earliest visit, keyed by the shoot id.
struct ShootLocation {
    std::string shoot_id;
    double lat = 0;
    double lng = 0;

    bool operator==(const ShootLocation&) const = default;
};

// One location for every shoot whose earliest visit has a position, in the order the shoots
// first appear among the bookings.
std::vector<ShootLocation> shoot_locations(const std::vector<MatchBooking>& bookings);

struct Attached {
    // Shoot id → the photos it takes, in capture-time order.
    Assignments added;
    // The photos left, in input order.
    std::vector<ScannedPhoto> remaining;
};

// Cuts the unmatched photos into runs without a 5-minute pause and gives each run whose GPS
// centroid lies within 2,000 m of a shoot's location to the nearest such shoot, whatever its
// time.
Attached attach_by_gps(const std::vector<ScannedPhoto>& unmatched,
                       const std::vector<ShootLocation>& locations);

// Appends each shoot's added photos after the photos it already holds.
void append_assignments(Assignments& table, const Assignments& added);

// Moves each run of a shoot's photos that lies more than 2,000 m from that shoot's location
// but within 300 m of another shoot's to that other shoot. Every run is judged against the
// table as it was on entry. Answers the number of photos moved.
std::size_t move_stray_runs(Assignments& table, const std::vector<ShootLocation>& locations);

} // namespace booking_matcher
} // namespace services
