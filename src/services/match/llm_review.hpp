#pragma once

#include "services/match/booking_matcher.hpp"
#include "services/service/service_call.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

// The one matching operation of a scan: the local passes, then the service's match endpoint
// for whatever they leave, then placement by time overlap.
namespace services::llm_review {

// Local date and time as "Tue, Mar 4 2:05 PM"; "Unknown" for an instant no calendar can show.
std::string time_label(std::int64_t ms);

// What the local passes give: every booking id with the photos placed so far, and the photos
// still unplaced, in input order.
struct LocalMatch {
    Assignments assigned;
    std::vector<ScannedPhoto> remaining;
};

// The day matcher, then attaching unmatched runs by GPS, then moving stray runs.
LocalMatch match_locally(const std::vector<ScannedPhoto>& photos, const std::vector<MatchBooking>& bookings);

// A short run of remaining photos, as the service is asked about it.
struct ServiceCluster {
    std::string id;
    // Indices into the question's time-sorted photos.
    std::vector<std::size_t> photos;
    std::int64_t first_ms = 0;
    std::int64_t last_ms = 0;
};

// One shoot, as the service is told about it: the ids of its visits, earliest first.
struct Project {
    std::string id;
    std::vector<std::string> visit_ids;
};

// Everything one request to the service needs and its answer is read against.
struct ServiceQuestion {
    std::vector<ScannedPhoto> photos;
    std::vector<ServiceCluster> clusters;
    std::vector<Project> projects;
    // The request body {clusters, projects}, keys in order.
    util::Json body;
};

// Sorts the remaining photos by capture time, cuts them at pauses of 5 minutes or more into
// clusters c0, c1, ..., and makes one project p0, p1, ... per shoot.
ServiceQuestion build_question(const std::vector<ScannedPhoto>& remaining,
                               const std::vector<MatchBooking>& bookings);

struct MatchAssignment {
    std::string project_id;
    std::vector<std::string> cluster_ids;
};

// Reads the service's reply {assignments: [{projectId, clusterIds}], unassigned}: a missing
// required key, a wrong type, a key given twice or trailing text fails with the reader's
// explanation.
util::Result<std::vector<MatchAssignment>> read_match_reply(std::string_view body);

// Places the clusters the reply names (a cluster only once: the first assignment naming it
// wins), then the others by their largest time overlap with a visit; what is left becomes
// `unmatched`. `assigned` must hold an entry for every booking.
void apply_reply(const ServiceQuestion& question, const std::vector<MatchAssignment>& assignments,
                 const std::vector<MatchBooking>& bookings, MatchOutcome& outcome);

// A stalled service must not hold the scan for ever.
inline constexpr std::chrono::milliseconds k_match_timeout{120'000};

// Task (blocks for the call): matches every photo to a booking or to none. Runs the local
// passes and, only when photos remain, asks the service's match endpoint about them (with the
// API key read just before). `assigned` holds every booking id. Fails with "Network error: {}"
// (also when `timeout` passes) or "Read error: {}" (network), "API error {status}: {body}" (by
// its status) or "Parse error: {}" (unreadable_reply); the local work is then dropped too.
service::CallResult<MatchOutcome> match_clusters(App& app, const std::vector<ScannedPhoto>& photos,
                                                 const std::vector<MatchBooking>& bookings,
                                                 std::chrono::milliseconds timeout = k_match_timeout);

} // namespace services::llm_review
