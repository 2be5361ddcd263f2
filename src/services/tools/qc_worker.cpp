/*
 * Runs one qc_worker.py child from a keeper thread: start it, poll it, and start it again after it
 * ends. The child sits in a WorkerSlot held by the application, whose mutex lets the keeper and a
 * stop from another thread share it. A stop takes the child out of the slot, and the watch reads
 * an empty slot as the order to end the keeper. A worker that ended goes through the back-off,
 * while a changed Dropbox folder leads straight to a new start.
 */
#include "services/tools/qc_worker.hpp"

#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/tools/editing_tools.hpp"
#include "services/tools/photo_qc.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace services::qc_worker {

namespace {

constexpr std::chrono::seconds k_tools_wait{60};
constexpr std::chrono::seconds k_watch_interval{10};
constexpr std::chrono::seconds k_first_back_off{5};
constexpr std::chrono::seconds k_long_run{120};
constexpr std::uintmax_t k_log_limit = 5'000'000;

// The one worker of this application.
struct WorkerSlot {
    std::mutex mutex;
    // Empty while no worker runs; read or changed only with the mutex held.
    std::optional<util::ChildProcess> child;
};

struct Started {
    util::ChildProcess child;
    fs::path folder;
    // The Dropbox folder the worker was given, the only one whose photos it reads.
    std::string dropbox;
};

// Keeps one older log, since the rename replaces an earlier ".1". It runs only before a start, so
// the log of a running worker can grow past the limit.
void rotate_log(const fs::path& log)
{
    std::error_code ec;
    fs::create_directories(log.parent_path(), ec);
    auto size = fs::file_size(log, ec);
    if (!ec && size > k_log_limit) {
        fs::path older = log;
        older += ".1";
        fs::rename(log, older, ec);
    }
}

// The worker started on a ready Python, or none (the tools, the script or a folder missing, the
// log or the child failing to open).
std::optional<Started> start_worker(App& app)
{
    auto status = photo_qc::editing_tools_status(app);
    auto folder = photo_qc::scripts_dir_with(app, "qc_worker.py");
    auto socket = socket_path(app);
    auto log = log_path(app);
    if (!status.path || !status.ok || !folder || !app.paths().home || !socket || !log) {
        return std::nullopt;
    }
    rotate_log(*log);
    util::UniqueFd out = util::open_private_log(*log);
    if (!out.valid()) {
        return std::nullopt;
    }
    // Standard error shares the open log, and so its write position, with standard output. The 3
    // keeps the copy off descriptors 0 to 2.
    util::UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 3));
    if (!err.valid()) {
        return std::nullopt;
    }
    util::SpawnOptions options;
    options.program = *status.path;
    options.args = photo_qc::isolated_python_args(
        {(*folder / "qc_worker.py").string(), "--socket", socket->string(), "--watch-parent"});
    options.cwd = *folder;
    // Read once, so the watch later compares against exactly the folder the child was given.
    std::string dropbox = config_store::dropbox_root(app);
    options.env[photo_qc::k_dropbox_variable] = dropbox;
    options.stdout_fd = out.get();
    options.stderr_fd = err.get();
    // The helper's own watch misses a starter that dies while it is still loading; the kernel's
    // does not, and this thread lives as long as the program.
    options.end_with_starter = true;
    auto child = util::ChildProcess::start(options);
    if (!child) {
        return std::nullopt;
    }
    return Started{std::move(*child), *folder, std::move(dropbox)};
}

enum class Watched { ended, stopped, moved };

// Checks the worker every 10 s until it ends, is taken out by a stop, or serves a Dropbox folder
// that is no longer the one set (it is stopped then, to start anew on the new one).
Watched watch(App& app, WorkerSlot& slot, const KeeperHooks& hooks, std::string_view dropbox)
{
    while (true) {
        if (!hooks.sleep(Wait::watch, k_watch_interval)) {
            (void)stop_warm_helper(app);
            return Watched::stopped;
        }
        // Done before the lock is taken, because stop_warm_helper locks the same mutex. When that
        // finds no child, another stop came first, and it wins over the restart.
        if (config_store::dropbox_root(app) != dropbox) {
            return stop_warm_helper(app) ? Watched::moved : Watched::stopped;
        }
        std::lock_guard lock(slot.mutex);
        if (!slot.child) {
            return Watched::stopped;
        }
        auto ended = slot.child->try_wait();
        if (!ended) {
            util::log("qc", "warm helper unreadable: {}", ended.error());
            slot.child.reset();
            return Watched::ended;
        }
        if (*ended) {
            util::log("qc", "warm helper stopped: {}", util::wait_status_text(**ended));
            slot.child.reset();
            return Watched::ended;
        }
    }
}

} // namespace

KeeperHooks default_keeper_hooks(App& app)
{
    // The kind of wait is ignored here. The application is captured by reference and must outlive
    // the hooks.
    return KeeperHooks{[&app](Wait, std::chrono::seconds wait) { return app.sleep_for(wait); }};
}

void warm_helper_thread(App& app)
{
    warm_helper_thread(app, default_keeper_hooks(app));
}

void warm_helper_thread(App& app, const KeeperHooks& hooks)
{
    auto& slot = app.state<WorkerSlot>();
    // Every worker this keeper starts is stopped before the application quits or restarts.
    app.stop_before_quit("warm QC worker", [&app] { (void)stop_warm_helper(app); });
    std::chrono::seconds back_off = k_first_back_off;
    while (true) {
        auto started_at = app.clock().steady_now();
        auto started = start_worker(app);
        if (!started) {
            if (!hooks.sleep(Wait::tools, k_tools_wait)) {
                return;
            }
            // A worker that starts after this wait but ends early is followed by min(60, 150) * 2
            // = 120 s.
            back_off = k_tools_wait;
            continue;
        }
        util::log_out("qc", "warm helper started (pid {}) from {}", started->child.pid(),
                      util::path_text(started->folder));
        {
            std::lock_guard lock(slot.mutex);
            slot.child = std::move(started->child);
        }
        Watched watched = watch(app, slot, hooks, started->dropbox);
        if (watched == Watched::stopped) {
            return;
        }
        if (watched == Watched::moved) {
            continue;
        }
        back_off = next_back_off(back_off, app.clock().steady_now() - started_at);
        if (!hooks.sleep(Wait::back_off, back_off)) {
            return;
        }
    }
}

// A run of exactly 120 s still counts as short. Capping before doubling limits the wait to 300 s:
// starting from 5 s, short runs in a row give 10, 20, 40, 80, 160, 300 and 300 again.
std::chrono::seconds next_back_off(std::chrono::seconds last, std::chrono::steady_clock::duration ran)
{
    if (ran > k_long_run) {
        return k_first_back_off;
    }
    return std::min(last, std::chrono::seconds(150)) * 2;
}

std::optional<int> stop_warm_helper(App& app, std::chrono::milliseconds grace)
{
    auto& slot = app.state<WorkerSlot>();
    // Held until the child is gone, so the watch or a second stop waits here and then finds the
    // slot empty.
    std::lock_guard lock(slot.mutex);
    if (!slot.child) {
        return std::nullopt;
    }
    util::ChildProcess child = std::move(*slot.child);
    slot.child.reset();
    util::ProcessOptions kill;
    // The result of this program is not looked at: if it fails, the worker uses up its grace and
    // gets SIGKILL. A failed try_wait below likewise counts as still running.
    kill.program = "/bin/kill";
    kill.args = {"-TERM", std::to_string(child.pid())};
    (void)util::run_process(kill);
    auto until = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < until) {
        auto ended = child.try_wait();
        if (ended && *ended) {
            return **ended;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Catches a worker that ended during the last pause; with a grace of zero the loop never runs
    // and this is the only check.
    if (auto ended = child.try_wait(); ended && *ended) {
        return **ended;
    }
    child.signal(SIGKILL);
    return child.wait();
}

// None when the data folder is unknown; start_worker then starts nothing and the keeper tries
// again after 60 s.
std::optional<fs::path> socket_path(const App& app)
{
    const auto& data = app.paths().app_data;
    return data ? std::optional<fs::path>(*data / "qc-worker.sock") : std::nullopt;
}

std::optional<fs::path> log_path(const App& app)
{
    const auto& data = app.paths().app_data;
    return data ? std::optional<fs::path>(*data / "qc-worker.log") : std::nullopt;
}

} // namespace services::qc_worker
