#pragma once

#include "services/dropbox/dropbox.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace util {
class Clock;
}

namespace services {
class App;
}

namespace services::import {

inline constexpr std::chrono::seconds k_upload_poll{2};
// The wait gives up once this long passes without one more file resolving.
inline constexpr std::chrono::seconds k_upload_patience{600};

using StatusOf = std::function<dropbox::CloudStatus(const std::string& path)>;
using Sleep = std::function<void(std::chrono::seconds)>;

// Blocking: asks about every unresolved file every 2 seconds until each is uploaded or known
// not to be synced. Answers true when every file resolved and at least one was uploaded,
// none when no file is synced (or the list is empty), and false when 600 seconds pass without
// one more file resolving. A file once seen as synced resolves only by being uploaded: an
// unclear answer, a vanished file or a vanished client leaves it unresolved.
std::optional<bool> wait_for_upload(const std::vector<std::string>& files, const StatusOf& status_of,
                                    const util::Clock& clock, const Sleep& sleep);

// The import's wait, on its own thread: the client's command socket, the application's clock
// and real sleeps.
std::optional<bool> wait_for_upload(App& app, const std::vector<std::string>& files);

} // namespace services::import
