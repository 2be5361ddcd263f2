/*
 * Looks for updates on a timer and installs them beside the running program, which goes on
 * unchanged until a restart. update_loop calls run_pass, which checks the feed, downloads, and
 * leaves the waiting and installing to hold_and_install. Progress lives in one UpdateStatus slot,
 * replaced whole and handed out as copies by status(). restart is a separate path that depends on
 * a pass having set `ready`. A failed pass is logged, and the next one starts from the beginning.
 */
#include "services/updates/updater.hpp"

#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/updates/update_package.hpp"
#include "util/guarded.hpp"
#include "util/log.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <fmt/core.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

// Handed to execve in exec_program, so the new program gets this process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace services::updater {

namespace {

using namespace std::chrono_literals;

constexpr auto k_first_wait = 60s;
constexpr auto k_pass_interval = 14'400s;
// An install held back by work starts at most about this long after the work ends.
constexpr auto k_work_recheck = 30s;

// The one process-wide status slot; only the update task writes it, always whole.
struct UpdaterState {
    // Empty until the first publish; status() then answers with the running version alone.
    util::Guarded<std::optional<UpdateStatus>> slot;
};

void store(App& app, const UpdateStatus& status)
{
    app.state<UpdaterState>().slot.replace(status);
}

// Stores before it emits, so a page that asks for the status on hearing the event gets the new
// one.
void publish(App& app, const UpdateStatus& status)
{
    store(app, status);
    emit_update_status(app, status);
}

void check_failed(std::string_view why)
{
    util::log("update", "check failed: {}", why);
}

// The rest of a pass once the package is verified: hold back while work runs, then install.
void hold_and_install(App& app, const PassHooks& hooks, const Facility& updater,
                      const AvailableUpdate& update, const std::string& package)
{
    const std::string& version = update.version;
    // Kept so that a failed install can put the field back as it was before this pass.
    std::optional<std::string> waiting_before = status(app).waiting;
    if (hooks.work_running()) {
        // Starts from a copy of the current status so that `ready` survives: 1.5.0 may be
        // installed and ready while 1.6.0 waits.
        UpdateStatus held = status(app);
        held.waiting = version;
        publish(app, held);
        util::log_out("update", "waiting for the running work to finish before installing {}", version);
        while (hooks.work_running()) {
            // False means the application is going away; the package is given up without being
            // installed.
            if (!hooks.wait(k_work_recheck)) {
                return;
            }
        }
    }
    // On failure the page hears something only if the hold-back above changed `waiting`; an
    // install that failed without one is just logged.
    if (auto installed = updater.install(update, package); !installed) {
        check_failed(installed.error());
        // The running version stays; so does what the page was last told, bar the hold-back.
        if (UpdateStatus now = status(app); now.waiting != waiting_before) {
            now.waiting = waiting_before;
            publish(app, now);
        }
        return;
    }
    util::log_out("update", "{} installed, takes over at the next launch", version);
    UpdateStatus ready = status(app);
    ready.ready = version;
    ready.waiting.reset();
    publish(app, ready);
}

// Marks every descriptor above the standard three to close on exec, so the new program
// starts without this one's sockets and locks.
void close_on_exec_above_stdio()
{
    // Covers descriptor 3 up to the highest possible number in one call. They are marked, not
    // closed, so if the exec fails this process still has them all in working order.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    // Reached when the kernel refuses the call or the flag: the open descriptors are then listed
    // and marked one by one.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return;
    }
    int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        // The entries "." and ".." turn into 0 and drop out with the standard three. The listing's
        // own descriptor is passed over too, as it is closed right after the loop.
        int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own) {
            ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        }
    }
    ::closedir(dir);
}

} // namespace

util::Json to_json(const UpdateStatus& status)
{
    util::Json record = util::Json::object();
    record["current"] = status.current;
    // A missing version is written as null, so the page finds all three keys each time.
    record["ready"] = status.ready ? util::Json(*status.ready) : util::Json(nullptr);
    record["waiting"] = status.waiting ? util::Json(*status.waiting) : util::Json(nullptr);
    return record;
}

std::string running_version()
{
    return PALOMEX_VERSION;
}

UpdateStatus status(App& app)
{
    // The lock is held until the copy has been made, so a caller never sees a half-replaced
    // status.
    auto slot = app.state<UpdaterState>().slot.lock();
    if (*slot) {
        return **slot;
    }
    return UpdateStatus{running_version(), std::nullopt, std::nullopt};
}

void emit_update_status(App& app, const UpdateStatus& status)
{
    app.emit("update:status", to_json(status));
}

FacilityConfig facility_config(const App& app)
{
    FacilityConfig config;
    config.feed_url = app.service_origin() + "/downloads/latest.json";
    config.public_key = app.update_public_key();
    // Without a data folder this is an empty path, which default_hooks and restart have to deal
    // with before anything is installed or started.
    config.install_root = app.paths().app_data.value_or(fs::path());
#ifdef PALOMEX_TEST_BUILD
    config.https_only = false;
#endif
    // The program runs from "<version>/bin/palomex"; that version folder must stay.
    if (app.paths().exe_dir) {
        config.keep = app.paths().exe_dir->parent_path();
    }
    return config;
}

PassHooks default_hooks(App& app, std::function<bool()> work_running)
{
    PassHooks hooks;
    // The hooks hold `app` by reference, so it must outlive them. The settings are read anew for
    // each pass.
    hooks.build_updater = [&app]() -> util::Result<Facility> {
        FacilityConfig config = facility_config(app);
        if (config.install_root.empty()) {
            return util::fail("there is no application data folder to install updates into");
        }
        return Facility::build(std::move(config), version_differs);
    };
    hooks.work_running = std::move(work_running);
    hooks.wait = [&app](std::chrono::seconds duration) { return app.sleep_for(duration); };
    return hooks;
}

void run_pass(App& app, const PassHooks& hooks)
{
    auto updater = hooks.build_updater();
    if (!updater) {
        return check_failed(updater.error());
    }
    auto running = parse_version(running_version());
    if (!running) {
        return check_failed(
            fmt::format("the running version {} is not a semantic version", running_version()));
    }
    auto offered = updater->check(*running);
    if (!offered) {
        return check_failed(offered.error());
    }
    // Nothing on offer is the ordinary outcome and ends the pass without a log line.
    if (!*offered) {
        return;
    }
    // Refers into `offered`, which lives to the end of the pass. Only the same version ends the
    // pass below: with 1.5.0 ready, an offered 1.6.0 is still fetched.
    const AvailableUpdate& update = **offered;
    // Already installed and waiting for the next launch: not fetched again.
    if (status(app).ready == update.version) {
        return;
    }
    util::log_out("update", "{} available, downloading", update.version);
    auto package = updater->download(update);
    if (!package) {
        return check_failed(package.error());
    }
    // Whole megabytes, rounded down: 1,999,999 bytes are logged as 1 MB.
    util::log_out("update", "{} downloaded and verified ({} MB)", update.version,
                  package->size() / 1'000'000);
    hold_and_install(app, hooks, *updater, update, *package);
}

void update_loop(App& app, const PassHooks& hooks)
{
    if (!hooks.wait(k_first_wait)) {
        return;
    }
    while (true) {
        // An exception costs only this pass; uncaught, it would end the loop and with it all later
        // checks.
        try {
            run_pass(app, hooks);
        } catch (const std::exception& e) {
            check_failed(e.what());
        }
        // Counted from the end of a pass, so a long download or hold-back moves the later passes.
        if (!hooks.wait(k_pass_interval)) {
            return;
        }
    }
}

util::Status restart(App& app, const std::function<bool()>& work_running,
                     const std::function<util::Status(const fs::path& program)>& start_installed)
{
    if (!status(app).ready) {
        return util::fail("No update is ready.");
    }
    // Asked again here, since work may have begun after the install.
    if (work_running()) {
        return util::fail("Palomex will restart once the running work finishes.");
    }
    // Looked up before anything is shut down, so a missing folder leaves the application running
    // as it was.
    auto folder = current_version_folder(facility_config(app).install_root);
    if (!folder) {
        return util::fail("The installed update can't be found.");
    }
    // Settings and stops come before the start: an exec runs no destructors or exit handlers, so
    // whatever is still unsaved then is lost.
    config_store::flush(app);
    app.run_stops_before_quit();
    return start_installed(program_in(*folder));
}

util::Status exec_program(const fs::path& program)
{
    close_on_exec_above_stdio();
    // argv needs writable characters, so it points into this local copy, which lives until the
    // exec.
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    ::execve(path.c_str(), argv, environ);
    // execve returns only when it fails, so errno here is its reason.
    return util::fail(fmt::format("Palomex couldn't start the new version: {}", std::strerror(errno)));
}

} // namespace services::updater
