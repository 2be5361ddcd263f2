#pragma once

#include "services/account/booking_records.hpp"
#include "services/import/copy_phase.hpp"
#include "services/qc/in_house_queue.hpp"
#include "services/records/routes.hpp"

#include <map>
#include <string>
#include <vector>

namespace services {
class App;
}

// What an import hands on once its copies are in place: the shoots edited on this Mac to
// in-house editing, the auto-enhanced categories to the service, and every shoot's routes and
// lanes to the service. Nothing here can fail the import; each failure is logged.
namespace services::import {

// The routing report's request timeout.
inline constexpr std::chrono::seconds k_routes_timeout{15};

struct HandOffPlace {
    std::string destination_root;
    bool import_root = false;
};

// The two forms of one in-house entry, for this Mac's queue and for the service's.
struct InHouseEntries {
    std::vector<photo_qc::InHouseJob> local;
    std::vector<photo_qc::InHouseEnqueueItem> service;
};

// The entries of the imported bookings edited here, earliest start first.
InHouseEntries in_house_entries(const std::vector<BookingCandidate>& candidates, const HandOffPlace& place,
                                bool edit_first, const std::map<std::string, routes::Routes>& selected_routes,
                                const std::vector<std::string>& imported_bookings,
                                const std::string& queued_at);

// Blocks. In Dropbox mode one request to the service's queue, this Mac's queue when the service
// has none or can't be reached; with the import root this Mac's queue when editing here is on.
void hand_off_in_house(App& app, const HandOffPlace& place, bool edit_first,
                       const std::map<std::string, routes::Routes>& selected_routes,
                       const std::vector<std::string>& imported_bookings);

// Blocks: each hand-off in turn; a failure is logged, notified and kept as a failed job of the
// shoot (`jobs::autoenhance_job_id`) with its reason; a later success removes that job.
void trigger_autoenhance(App& app, const HandOffPlace& place,
                         const std::vector<AutoEnhanceHandOff>& hand_offs);

// The lanes of the routed shoots that have a routing record, counted from disk.
std::map<std::string, Lanes> routed_lanes(App& app, const HandOffPlace& place,
                                          const std::map<std::string, routes::Routes>& selected_routes);

// {"counts": {id: Lanes}, "routes": {id: Routes}}, keys in byte order at every level.
std::string routes_report_body(const std::map<std::string, routes::Routes>& selected_routes,
                               const std::map<std::string, Lanes>& lanes);

// Blocks: POST "/api/desktop/routes"; nothing without a key or routes; failures logged.
void post_routes(App& app, const std::string& api_key,
                 const std::map<std::string, routes::Routes>& selected_routes,
                 const std::map<std::string, Lanes>& lanes);

} // namespace services::import
