#pragma once

#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace services {
class App;
}

// The Lightroom plug-in's status: the in-memory store every installation run and the restart
// write, the status the page reads, and the Lightroom restart.
namespace services::lr_plugin_install {

// The status as the page reads it; every key is always written, in this order.
struct LrPluginStatus {
    // "installed", "missing", "conflict", "elsewhere" or "failed"; empty before any run.
    std::string state;
    std::optional<std::string> path;
    std::optional<std::string> conflict_kind;
    std::optional<std::string> version;
    std::optional<std::string> error;
    bool disabled = false;
    bool lightroom_installed = false;
    bool lightroom_running = false;
    bool alive = false;
    bool restart_needed = false;
    bool update_pending = false;
    std::optional<std::string> updated_at;
    std::optional<std::string> restart;
    std::optional<std::string> restart_error;
    std::vector<std::string> presets_missing;

    bool operator==(const LrPluginStatus&) const = default;
};

util::Json to_json(const LrPluginStatus& status);

// What the process remembers, behind the status lock: the fields of the last installation run
// and those that outlive it.
struct PluginStatusStore {
    // state, path, conflictKind, version, error, disabled, lightroomInstalled, updatePending and
    // presetsMissing of the last run; the other fields stay at their defaults here.
    LrPluginStatus record;
    std::optional<std::string> updated_at;
    std::optional<std::string> restart_phase;
    std::optional<std::string> restart_error;
    // Wall-clock milliseconds of the last run that changed something while Lightroom ran.
    std::optional<std::int64_t> installed_at_ms;
};

// The process-wide store (app.state), blank until something writes it.
using StatusStore = util::Guarded<PluginStatusStore>;
StatusStore& status_store(App& app);

// The process id of a running Lightroom, as text; none when it does not run.
std::optional<std::string> lightroom_pid_running(App& app);

// Whole seconds the running Lightroom has run (0 when that cannot be read); none when it does
// not run.
std::optional<std::uint64_t> process_elapsed(App& app);

// The status now: the store's fields, whether Lightroom runs, whether the plug-in's heartbeat is
// fresh, and whether Lightroom still has to load the last change. Takes the status lock.
LrPluginStatus plugin_status(App& app);

// Sends "lr-plugin:update" with the status; a failure to send is ignored.
void emit_status_event(App& app, const LrPluginStatus& status);

// Sets the restart phase and its message (none clears each), then sends the status.
void emit_plugin_status(App& app, std::optional<std::string> phase, std::optional<std::string> message);

// The `lr_restart` command's body: refuses while Lightroom works on a shoot; else claims the
// restart under the status lock and starts the restart as a task, unless a restart runs already.
// Answers the status at once.
util::Result<LrPluginStatus> request_restart(App& app);

// The restart task's body: quits Lightroom, waits for it to close (up to 600 s), installs the
// plug-in and opens Lightroom again; or only opens it when it was not running. Clears the
// restart phase at its end.
void restart_lightroom(App& app);

// The `lr_reveal_copy` command: shows the copy the status speaks of in the file manager. Fails
// with "nothing to show" without a path, "not a copy of Palomex" when the path is no Levelora
// copy, or the system's text when the file manager cannot be asked.
util::Status reveal_copy(App& app);

// The `lr_open_download` command: opens Lightroom's product page; its outcome is not looked at.
util::Status open_download(App& app);

} // namespace services::lr_plugin_install
