#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace services {
class App;
}

// The editing-tools setup pass: keeps the Lightroom plug-in installed and up to date, and the
// two files that tell it where the QC scripts and their Python are ("scripts_dir.txt" and
// "python_path.txt" in the application data folder).
namespace services::editing_setup {

struct PassHooks {
    // Installs or updates the plug-in; answers whether an update of it is pending.
    std::function<bool()> install_plugin;
    // Waits that long; answers false when the application is going away.
    std::function<bool(std::chrono::seconds)> sleep;
};

// The real installer (the first call answered by `first_pending` when start-up already made
// that installation) and the application's waits.
PassHooks default_pass_hooks(App& app, std::optional<bool> first_pending = std::nullopt);

// What a pass keeps for the next: when it last wrote the pointer files.
struct PassState {
    std::optional<std::chrono::steady_clock::time_point> last_write;
};

// One pass: the installer, then the pointer files when they are due (never written, or more
// than 899 whole seconds ago). Answers the wait before the next pass: 20 s while a plug-in
// update is pending, else 900 s.
std::chrono::seconds run_pass(App& app, PassState& state, const std::function<bool()>& install_plugin);

// The thread body: a pass at once, then one after each wait, until the application goes away.
void editing_setup_thread(App& app, const PassHooks& hooks);

// Whether the Python can be started and finds torch and transformers.
bool has_torch_and_transformers(const std::string& python);

} // namespace services::editing_setup
