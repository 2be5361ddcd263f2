#pragma once

#include "services/records/routes.hpp"
#include "services/service/service_call.hpp"
#include "util/result.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace services {
class App;
}

// What was chosen the last time the scanned shoots were imported: each booking's routing and
// its shoot category, as the service remembers them.
namespace services::remembered_routing {

struct RememberedRouting {
    // Booking id → the routing chosen last time (bookings the service answered null for are
    // left out).
    std::unordered_map<std::string, routes::Routes> routes;
    // Booking id → the shoot category chosen last time.
    std::unordered_map<std::string, std::string> categories;
};

// The reply {"categories": {id: text}, "defaults": {id: Routes or null}}, read strictly from
// its text: either key may be absent or null, other keys are skipped, a key given twice or a
// value of the wrong type fails with the reader's explanation.
util::Result<RememberedRouting> read_routes_reply(std::string_view text);

// Any thread (blocks for the call, at most 15 s): asks the service for the bookings' remembered
// routing. No key fails with "not signed in" (signed_out); no bookings answers nothing remembered
// without a call, and so does a 404; any other failure is the client's explanation (network),
// "routes returned {status} {reason}" (by its status) or the reader's (unreadable_reply).
service::CallResult<RememberedRouting> fetch(App& app, const std::vector<std::string>& booking_ids);

} // namespace services::remembered_routing
