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

// Each request gives up after this long, so an import never hangs on the service.
inline constexpr std::chrono::seconds k_request_timeout{120};

// Blocks: one reservation per booking, in order; every outcome is ignored. Nothing is sent
// without an API key, or for an empty id.
void reserve_autoenhance(App& app, const std::vector<std::string>& booking_ids);

// Blocks: asks the service to enhance the files. Fails with "not signed in" without a key
// (nothing sent), "AutoEnhance returned {status} {reason}" for a status outside 2xx, or the
// HTTP client's explanation.
util::Status trigger_autoenhance(App& app, const std::string& booking_id,
                                 const std::vector<std::string>& files);

} // namespace services::autoenhance
