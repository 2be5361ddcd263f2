#include "services/app/worker.hpp"

#include "services/app/app.hpp"
#include "util/log.hpp"

#include <cstdint>
#include <exception>
#include <memory>

namespace services {

namespace {

// One pass and the wait after it; a pass that throws is logged and followed by the worker's wait
// after a failure.
std::chrono::milliseconds run_pass(const Worker& worker)
{
    try {
        return worker.pass();
    } catch (const std::exception& e) {
        util::log(worker.area, "{}: {}", worker.failed, e.what());
        return worker.after_failure;
    }
}

} // namespace

void run_worker(const Worker& worker)
{
    if (worker.first_wait && !worker.sleep(*worker.first_wait)) {
        return;
    }
    while (worker.sleep(run_pass(worker))) {
    }
}

WorkerSleep app_sleep(App& app)
{
    // Counted from the application's start: a sign-in made before the worker's first wait
    // began cuts that wait short too.
    auto seen = std::make_shared<std::uint64_t>(0);
    return [&app, seen](std::chrono::milliseconds wait) { return app.wait_for_work(wait, *seen); };
}

} // namespace services
