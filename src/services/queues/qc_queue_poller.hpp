#pragma once

#include "services/qc/qc_queue.hpp"
#include "util/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace services {
class App;
}

// The QC queue served from the Mac that holds the automation role: one pass at a time on a
// thread of its own, each claiming the first waiting shoot it can start.
namespace services::photo_qc {

inline constexpr std::chrono::seconds k_queue_first_wait{20};
inline constexpr std::chrono::seconds k_queue_soon{20};
inline constexpr std::chrono::seconds k_queue_next{600};
inline constexpr std::chrono::seconds k_queue_missing{900};

// The folder a queued shoot's run works on (dropbox::shoot_folder), a refusal worded for the
// queue: QC never runs over the whole Dropbox.
util::Result<std::filesystem::path> queued_shoot_folder(std::string_view dropbox_root,
                                                        std::string_view relative);

// One pass; answers the wait before the next: 20 s while Lightroom is being opened, 900 s when
// the service has no QC queue, else 600 s.
std::chrono::seconds qc_queue_tick(App& app);

struct QueueThreadHooks {
    // Waits that long; false when the application is going away.
    std::function<bool(std::chrono::seconds)> sleep;
    // One pass; qc_queue_tick when none is given.
    std::function<std::chrono::seconds()> pass;
};

// The thread body: 20 s, then a pass after each wait, until the application goes away. A pass
// that throws is logged and followed by the usual 600 s wait.
void qc_queue_thread(App& app);
void qc_queue_thread(App& app, const QueueThreadHooks& hooks);

} // namespace services::photo_qc
