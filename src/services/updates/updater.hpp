#pragma once

#include "services/updates/update_facility.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace services {
class App;
}

// The self-updater: the release feed looked at shortly after launch and then every four hours,
// a new version downloaded, verified, held back while work runs, and installed for the next
// launch; "update:status" tells the page.
namespace services::updater {

struct UpdateStatus {
    // The running version.
    std::string current;
    // Installed in this process; takes over at the next launch.
    std::optional<std::string> ready;
    // Downloaded and verified, held back while work runs.
    std::optional<std::string> waiting;

    bool operator==(const UpdateStatus&) const = default;
};

// {"current", "ready", "waiting"}, in this order.
util::Json to_json(const UpdateStatus& status);

// The running version's text.
std::string running_version();

// Any thread: the stored status, or the running version with nothing ready or waiting.
UpdateStatus status(App& app);

// Any thread: emits "update:status" with the record.
void emit_update_status(App& app, const UpdateStatus& status);

// The facility's settings for this application: the feed on the service's web host, the key
// built in, the data folder.
FacilityConfig facility_config(const App& app);

// What a pass relies on, replaceable in tests.
struct PassHooks {
    std::function<util::Result<Facility>()> build_updater;
    // Whether a QC run or a job is running.
    std::function<bool()> work_running;
    // Waits that long; answers false when the application is going away.
    std::function<bool(std::chrono::seconds)> wait;
};

// The real feed and waits; `work_running` says whether a QC run or a job is running.
PassHooks default_hooks(App& app, std::function<bool()> work_running);

// One pass: check, download and verify, hold back while work runs, install.
void run_pass(App& app, const PassHooks& hooks);

// Task runtime: waits 60 s, then runs a pass every 14,400 s for as long as the application
// runs.
void update_loop(App& app, const PassHooks& hooks);

// `update_restart`: fails with "No update is ready." or, while work runs, "Palomex will restart
// once the running work finishes."; otherwise writes pending settings and starts the installed
// version in place of this process through `start_installed`.
util::Status
restart(App& app, const std::function<bool()>& work_running,
        const std::function<util::Status(const std::filesystem::path& program)>& start_installed);

// Replaces this process with the program, keeping its arguments-free start and environment;
// answers only when that fails.
util::Status exec_program(const std::filesystem::path& program);

} // namespace services::updater
