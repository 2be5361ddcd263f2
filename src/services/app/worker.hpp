#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace services {
class App;

// Waits that long; false when the application is going away.
using WorkerSleep = std::function<bool(std::chrono::milliseconds)>;

// A background worker: a loop of passes on a thread of its own (`App::start_thread`), a wait
// between them, until the application goes away. Each worker of the program is one of these.
struct Worker {
    // The area its log lines go under ("qc", "sky").
    std::string_view area;
    // Before the first pass; none runs it at once.
    std::optional<std::chrono::milliseconds> first_wait;
    // One pass; answers the wait before the next.
    std::function<std::chrono::milliseconds()> pass;
    // A pass that throws is logged as "{failed}: {what}" and followed by this wait, so that one
    // pass that goes wrong never ends the worker.
    std::string_view failed;
    std::chrono::milliseconds after_failure;
    // The one seam tests wait through; `app_sleep` otherwise.
    WorkerSleep sleep;
};

// The worker's thread body: returns once a wait answers false.
void run_worker(const Worker& worker);

// The application's own wait for a worker of the service's work (`App::wait_for_work`): cut
// short by a sign-in the worker has not seen yet (one made while its last pass ran, or before
// its first wait), so that an account's work is asked for at once rather than after a wait
// begun while nobody was signed in.
WorkerSleep app_sleep(App& app);

} // namespace services
