#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace services {
class App;
}

// The warm QC worker: "qc_worker.py" kept running on the editing-tools Python whenever the
// tools are ready, restarted with a back-off when it ends, stopped before the application
// quits or starts itself anew.
namespace services::qc_worker {

// What the keeper waits for: the tools, the worker's next check, or the back-off to pass.
enum class Wait { tools, watch, back_off };

struct KeeperHooks {
    // Waits that long; answers false when the application is going away.
    std::function<bool(Wait, std::chrono::seconds)> sleep;
};

KeeperHooks default_keeper_hooks(App& app);

// The keeper thread: sets the worker's stop among the application's stops before quitting,
// starts the worker, checks it every 10 s, starts it again after the back-off when it ends;
// returns once the worker was stopped (or the application goes away, which stops it).
void warm_helper_thread(App& app);
void warm_helper_thread(App& app, const KeeperHooks& hooks);

// The back-off after a worker that ran for `ran` ended: back to 5 s after more than two
// minutes, else the last one (at most 150 s) doubled.
std::chrono::seconds next_back_off(std::chrono::seconds last, std::chrono::steady_clock::duration ran);

// How long a worker asked to end gets before it is killed.
inline constexpr std::chrono::milliseconds k_stop_grace{3000};

// Stops the worker when one runs: SIGTERM through /bin/kill, SIGKILL once the grace has passed.
// The keeper then ends at its next check. Answers the stopped worker's wait status.
std::optional<int> stop_warm_helper(App& app, std::chrono::milliseconds grace = k_stop_grace);

// "qc-worker.sock" and "qc-worker.log" in the application data folder.
std::optional<std::filesystem::path> socket_path(const App& app);
std::optional<std::filesystem::path> log_path(const App& app);

} // namespace services::qc_worker
