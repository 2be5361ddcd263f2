#include "services/lightroom/lr_plugin_status.hpp"

#include "services/app/app.hpp"
#include "services/app/record_files.hpp"
#include "services/jobs/job_list.hpp"
#include "services/jobs/jobs.hpp"
#include "services/jobs/qc_runs.hpp"
#include "services/lightroom/lightroom_desktop.hpp"
#include "services/lightroom/lightroom_heartbeat.hpp"
#include "services/lightroom/lr_plugin_install.hpp"
#include "util/log.hpp"

#include <algorithm>
#include <exception>

namespace services::lr_plugin_install {

namespace {

using namespace std::chrono_literals;

constexpr const char* k_busy = "Lightroom is working on a shoot. Restart it once that finishes.";
constexpr const char* k_not_allowed =
    "Palomex isn't allowed to quit Lightroom. Quit it yourself and Palomex reopens it.";
constexpr const char* k_could_not_ask =
    "Couldn't ask Lightroom to quit. Quit it yourself and Palomex reopens it.";
constexpr const char* k_slow_to_close = "Lightroom hasn't closed. It may be asking you something, so take a "
                                        "look. Palomex reopens it once it closes.";
constexpr auto k_close_wait = 600s;
constexpr auto k_slow_notice = 25s;

// Kinds of job that keep Lightroom busy; an import or a sky job does not.
bool needs_lightroom(JobKind kind)
{
    return kind == JobKind::editing || kind == JobKind::straightening || kind == JobKind::publishing;
}

bool lightroom_busy(App& app)
{
    return photo_qc::qc_run_active(app) ||
           jobs::any_job_running(app, [](const Job& job) { return needs_lightroom(job.kind); });
}

void open_lightroom(App& app)
{
    // The outcome is not looked at: the phases say what was tried.
    (void)app.state<jobs::DesktopTools>().launcher->open(jobs::k_lightroom_bundle_id, {});
}

// False when the application is going away.
bool pause(App& app, std::chrono::milliseconds how_long)
{
    return app.state<jobs::DesktopTools>().sleep(how_long);
}

// The message for a quit request that failed; none when Lightroom was asked.
std::optional<std::string> ask_to_quit(App& app, pid_t pid)
{
    auto& tools = app.state<jobs::DesktopTools>();
    auto answer = tools.processes->ask_to_quit(pid, tools.lightroom_executable);
    switch (answer.request) {
    case platform::QuitRequest::sent:
    case platform::QuitRequest::gone:
        return std::nullopt;
    case platform::QuitRequest::not_allowed:
        util::log(k_area, "quit Lightroom: {}", answer.detail);
        return k_not_allowed;
    case platform::QuitRequest::failed:
        util::log(k_area, "quit Lightroom: {}", answer.detail);
        return k_could_not_ask;
    }
    return k_could_not_ask;
}

// Waits for Lightroom to close; false when it was still open after the whole wait, or when the
// application is going away before it closed.
bool wait_for_close(App& app, bool message_shown)
{
    const auto start = app.clock().steady_now();
    while (lightroom_pid_running(app)) {
        const auto waited = app.clock().steady_now() - start;
        if (waited > k_close_wait) {
            return false;
        }
        if (!message_shown && waited > k_slow_notice) {
            emit_plugin_status(app, "waiting", k_slow_to_close);
            message_shown = true;
        }
        if (!pause(app, 1s)) {
            return false;
        }
    }
    return true;
}

void restart_running_lightroom(App& app, pid_t pid)
{
    emit_plugin_status(app, "quitting", std::nullopt);
    auto message = ask_to_quit(app, pid);
    if (message) {
        emit_plugin_status(app, "waiting", *message);
    }
    if (!wait_for_close(app, message.has_value())) {
        // Lightroom is left as it is; the user may still be busy in it.
        emit_plugin_status(app, std::nullopt, std::nullopt);
        return;
    }
    emit_plugin_status(app, "opening", std::nullopt);
    install_plugin(app, false);
    (void)pause(app, 2s);
    open_lightroom(app);
    (void)pause(app, 5s);
    emit_plugin_status(app, std::nullopt, std::nullopt);
}

std::optional<pid_t> running_pid(App& app)
{
    return jobs::running_lightroom(app);
}

} // namespace

util::Json to_json(const LrPluginStatus& status)
{
    util::Json out = util::Json::object();
    out["state"] = status.state;
    out["path"] = json_or_null(status.path);
    out["conflictKind"] = json_or_null(status.conflict_kind);
    out["version"] = json_or_null(status.version);
    out["error"] = json_or_null(status.error);
    out["disabled"] = status.disabled;
    out["lightroomInstalled"] = status.lightroom_installed;
    out["lightroomRunning"] = status.lightroom_running;
    out["alive"] = status.alive;
    out["restartNeeded"] = status.restart_needed;
    out["updatePending"] = status.update_pending;
    out["updatedAt"] = json_or_null(status.updated_at);
    out["restart"] = json_or_null(status.restart);
    out["restartError"] = json_or_null(status.restart_error);
    out["presetsMissing"] = status.presets_missing;
    return out;
}

StatusStore& status_store(App& app)
{
    return app.state<StatusStore>();
}

std::optional<std::string> lightroom_pid_running(App& app)
{
    auto pid = running_pid(app);
    return pid ? std::optional<std::string>(std::to_string(*pid)) : std::nullopt;
}

std::optional<std::uint64_t> process_elapsed(App& app)
{
    auto pid = running_pid(app);
    if (!pid) {
        return std::nullopt;
    }
    return app.state<jobs::DesktopTools>().processes->elapsed_seconds(*pid);
}

LrPluginStatus plugin_status(App& app)
{
    const auto elapsed = process_elapsed(app);
    const bool alive = photo_qc::lightroom_plugin_alive(app);
    const std::int64_t now_ms = app.clock().now_ms();

    auto store = status_store(app).lock();
    LrPluginStatus status = store->record;
    status.updated_at = store->updated_at;
    status.restart = store->restart_phase;
    status.restart_error = store->restart_error;
    status.lightroom_running = elapsed.has_value();
    // Asked each time once a run has looked: Lightroom may have been removed since.
    if (!status.state.empty()) {
        status.lightroom_installed = jobs::lightroom_found(app);
    }
    status.alive = alive;
    status.restart_needed = false;
    if (!elapsed) {
        store->installed_at_ms.reset();
    } else if (store->installed_at_ms) {
        std::int64_t since_ms = std::max<std::int64_t>(0, now_ms - *store->installed_at_ms);
        // Lightroom that has run at least as long as the change is old started before it.
        if (static_cast<std::int64_t>(*elapsed) * 1000 >= since_ms) {
            status.restart_needed = true;
        } else {
            store->installed_at_ms.reset();
        }
    }
    return status;
}

void emit_status_event(App& app, const LrPluginStatus& status)
{
    app.emit("lr-plugin:update", to_json(status));
}

void emit_plugin_status(App& app, std::optional<std::string> phase, std::optional<std::string> message)
{
    {
        auto store = status_store(app).lock();
        store->restart_phase = std::move(phase);
        store->restart_error = std::move(message);
    }
    emit_status_event(app, plugin_status(app));
}

util::Result<LrPluginStatus> request_restart(App& app)
{
    if (lightroom_busy(app)) {
        return util::fail(k_busy);
    }
    const char* first_phase = running_pid(app) ? "quitting" : "opening";
    bool claimed = false;
    {
        // Claiming the restart and seeing whether one runs happen under one hold of the lock,
        // so two quick requests start one restart.
        auto store = status_store(app).lock();
        if (!store->restart_phase) {
            store->restart_phase = first_phase;
            store->restart_error.reset();
            claimed = true;
        }
    }
    // The answer is the restart as it starts: a quick one may be over before the reply leaves.
    LrPluginStatus answer = plugin_status(app);
    if (claimed) {
        try {
            // A task of the runtime, which the App waits for when it goes; its waits end early
            // then, so a restart never outlives the state it uses.
            app.spawn([&app] { restart_lightroom(app); });
        } catch (const std::exception& e) {
            util::log(k_area, "couldn't start the Lightroom restart: {}", e.what());
            emit_plugin_status(app, std::nullopt, std::nullopt);
            return plugin_status(app);
        }
    }
    return answer;
}

util::Status reveal_copy(App& app)
{
    auto path = status_store(app).lock()->record.path;
    if (!path) {
        return util::fail("nothing to show");
    }
    if (!is_levelora_copy(*path)) {
        return util::fail("not a copy of Palomex");
    }
    auto shown = app.state<jobs::DesktopTools>().opener->reveal(*path);
    if (!shown) {
        return util::fail(shown.error());
    }
    return {};
}

util::Status open_download(App& app)
{
    (void)app.state<jobs::DesktopTools>().opener->open(PALOMEX_LIGHTROOM_PAGE);
    return {};
}

void restart_lightroom(App& app)
{
    try {
        if (auto pid = running_pid(app)) {
            restart_running_lightroom(app, *pid);
            return;
        }
        emit_plugin_status(app, "opening", std::nullopt);
        open_lightroom(app);
        emit_plugin_status(app, std::nullopt, std::nullopt);
    } catch (const std::exception& e) {
        util::log(k_area, "the Lightroom restart ended with an error: {}", e.what());
        emit_plugin_status(app, std::nullopt, std::nullopt);
    }
}

} // namespace services::lr_plugin_install
