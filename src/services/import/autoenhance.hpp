#pragma once

#include "util/result.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace services {
class App;
}

// Asking the service to auto-enhance a booking's photos: reserved before an import copies,
// triggered with the files once they are uploaded.
namespace services::autoenhance {

// How long a request may take, so an import never hangs on the service: a connection that is
// not set up within `connect` fails, and so does a request not answered whole within `overall`.
struct Limits {
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    std::chrono::milliseconds overall{std::chrono::seconds(120)};
};

// Blocks: one reservation per booking, in order; every outcome is ignored. Nothing is sent
// without an API key, or for an empty id.
void reserve_autoenhance(App& app, const std::vector<std::string>& booking_ids, Limits limits = {});

// Blocks: asks the service to enhance the files. Fails with "not signed in" without a key
// (nothing sent), "AutoEnhance returned {status} {reason}" for a status outside 2xx, or the
// HTTP client's explanation (a time-out included).
util::Status trigger_autoenhance(App& app, const std::string& booking_id,
                                 const std::vector<std::string>& files, Limits limits = {});

} // namespace services::autoenhance
