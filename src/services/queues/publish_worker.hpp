#pragma once

#include <chrono>
#include <functional>

namespace services {
class App;
}

// The publish worker: serves the service's publish queue on the Mac that holds the automation
// role. A "measure" item is counted with a dry-run export and reported with "preview"; a
// "publish" item is exported (a "publishing" job), reported with "done" and, when it asks for
// it, delivered to the client and reported with "delivered". Nothing is taken while someone is
// working in Lightroom at this machine: the waiting items are reported with "hold" instead.
namespace services::publish_queue {

// The waits a pass answers.
inline constexpr std::chrono::milliseconds k_idle_wait = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds k_no_queue_wait = std::chrono::seconds(900);
inline constexpr std::chrono::milliseconds k_after_item_wait = std::chrono::seconds(1);
// Between two delivery attempts while the service says it will deliver later.
inline constexpr std::chrono::milliseconds k_deliver_retry = std::chrono::seconds(20);
// A delivery gives up at the first waiting answer once this has passed since its first attempt,
// counted in whole seconds: from 2,700 s on, not at 2,699.5 s.
inline constexpr std::chrono::seconds k_deliver_limit{2700};
// Lightroom counts as in use while the user's last input is younger than this.
inline constexpr std::chrono::seconds k_in_use_idle{300};

struct WorkerHooks {
    // Before the first pass.
    std::chrono::milliseconds first_wait = std::chrono::seconds(20);
    // Waits on the worker's thread; false when the application is going away, which ends the
    // worker (a delivery waiting then is left unreported).
    std::function<bool(std::chrono::milliseconds)> sleep;
};

// The application's own waits.
WorkerHooks default_worker_hooks(App& app);

// Whether someone is working in Lightroom at this machine: the window with the focus belongs to
// Lightroom's program and the user's last input is less than 300 s old. Whenever the desktop
// cannot tell, nobody is; without a display that answers, the log says so once.
bool lightroom_in_use(App& app);

// Publish worker's thread: one pass over the queue, working on its first item at most (items
// without an id are passed over); answers the wait before the next pass. Never fails: what goes
// wrong is logged or reported.
std::chrono::milliseconds run_publish_pass(App& app, const WorkerHooks& hooks);

// The thread body: the first wait, then a pass after each wait, for the life of the application.
void publish_worker(App& app, const WorkerHooks& hooks);

} // namespace services::publish_queue
