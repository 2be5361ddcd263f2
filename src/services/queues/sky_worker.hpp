#pragma once

#include "services/queues/sky_queue.hpp"
#include "services/queues/sky_steps.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace services {
class App;
}

// The sky worker: the background thread that serves the service's sky-replacement queue from
// this machine when it holds the automation role.
namespace services::sky_queue {

struct WorkerOptions {
    std::chrono::milliseconds first_wait{std::chrono::seconds(30)};
    // After a cycle, as a rule.
    std::chrono::milliseconds cycle_wait{std::chrono::seconds(15)};
    // After the service answered that it has no sky queue.
    std::chrono::milliseconds not_offered_wait{std::chrono::seconds(900)};
    // After a cycle that analysed a watched shoot.
    std::chrono::milliseconds after_watch_wait{std::chrono::seconds(1)};
    StepOptions steps;
};

// How old the newest photo of a watched shoot must be before the shoot is measured again.
inline constexpr std::chrono::seconds k_watch_min_age{90};
// How long the same newest photo of a watched shoot is not measured again, while the service's
// time of the last analysis does not move past it.
inline constexpr std::chrono::minutes k_watch_repeat{15};

// What the worker keeps between cycles.
struct WorkerMemory {
    // The Python found able to import OpenCV.
    std::optional<std::string> opencv_python;
    bool told_no_opencv = false;
    bool told_no_dropbox = false;
    // Per watched booking measured in the last quarter hour: the newest photo's modification
    // time (ns since 1970) then, and when.
    struct Measured {
        std::int64_t newest_ns = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::map<std::string, Measured> watched;
};

// The desktop notification shown before renders: "1 photo" or "{n} photos", with " · " and the
// short name of the folder two levels above the first photo when there is one.
std::string render_notification_body(const SkyQueue& queue);

// Whether a file name in a watched folder is a source photo: ".jpg" or ".jpeg" in any case,
// its stem ending in none of "_SKY", "_VS" and "_DC" (in that case).
bool is_source_photo(std::string_view name);

// Whether the Python imports OpenCV, which the render script does its work with.
bool python_has_opencv(const std::string& python);

// One cycle: checks that this machine may do sky work (editing on this machine and sky
// replacement on, an API key, the automation role, the editing tools ready with OpenCV, the QC
// scripts with "sky_analyze.py", a Dropbox folder), reads the queue and serves it. Answers the
// wait before the next cycle.
std::chrono::milliseconds run_cycle(App& app, WorkerMemory& memory, const WorkerOptions& options = {});

// The watch pass: measures the first watched shoot whose newest photo is settled (90 s old, not
// in the future) and later than its last analysis; answers whether it measured one.
bool run_watch_pass(App& app, const SkyTools& tools, const std::vector<WatchShoot>& watch,
                    WorkerMemory& memory, const StepOptions& options);

// The thread body: the first wait, then cycles for ever, each followed by the wait it chose;
// `sleep` answers false when the application goes away, which ends it.
void sky_worker(App& app);
void sky_worker(App& app, const WorkerOptions& options,
                const std::function<bool(std::chrono::milliseconds)>& sleep);

} // namespace services::sky_queue
