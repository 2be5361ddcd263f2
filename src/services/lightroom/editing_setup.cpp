/*
 * Keeps the plug-in and two small path files current from one loop. editing_setup_thread owns the
 * PassState and repeats run_pass, which calls the install hook each time but rewrites the path
 * files only when they are due. The wait that run_pass returns goes to the sleep hook, and the
 * loop ends when that hook answers false.
 */
#include "services/lightroom/editing_setup.hpp"

#include "services/app/app.hpp"
#include "services/lightroom/lr_plugin_install.hpp"
#include "services/tools/editing_tools.hpp"
#include "services/tools/managed_python.hpp"
#include "services/tools/photo_qc.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/process.hpp"

#include <exception>
#include <fmt/core.h>
#include <utility>

namespace fs = std::filesystem;

namespace services::editing_setup {

namespace {

constexpr std::chrono::seconds k_pass_interval{900};
constexpr std::chrono::seconds k_pending_interval{20};
// One second under the normal interval and compared with > on whole seconds, so a pass 900 seconds
// after the last write is due. While an update is pending, passes come every 20 seconds and about
// one in 45 rewrites.
constexpr std::chrono::seconds k_rewrite_after{899};

void write_pointer_files(App& app)
{
    const auto& data = app.paths().app_data;
    if (!app.paths().home || !data) {
        return;
    }
    (void)util::make_private_folders(*data);
    if (auto folder = photo_qc::scripts_dir_with(app, "run-qc.py")) {
        // Through a temporary file, so the plug-in never reads half a path.
        (void)util::write_record_atomic(*data / "scripts_dir.txt",
                                        fmt::format("{}\n", util::path_text(*folder)));
    }
    auto status = photo_qc::editing_tools_status(app);
    // A ready Python passes as it is: the system's has what the shipped scripts import, and no
    // torch.
    if (status.path && (status.ok || has_torch_and_transformers(*status.path))) {
        managed_python::write_python_path(app, *status.path);
    } else {
        std::error_code ec;
        // No Python qualifies, so a path from an earlier pass must not stay behind. With the error
        // code, a failed removal doesn't throw.
        fs::remove(*data / "python_path.txt", ec);
    }
}

} // namespace

PassHooks default_pass_hooks(App& app, std::optional<bool> first_pending)
{
    PassHooks hooks;
    hooks.install_plugin = [&app, first_pending]() mutable {
        // A result handed in by the caller serves the first pass only; std::exchange clears it, so
        // later passes install.
        if (first_pending) {
            return *std::exchange(first_pending, std::nullopt);
        }
        return lr_plugin_install::install_plugin(app, false).update_pending;
    };
    hooks.sleep = [&app](std::chrono::seconds wait) { return app.sleep_for(wait); };
    return hooks;
}

std::chrono::seconds run_pass(App& app, PassState& state, const std::function<bool()>& install_plugin)
{
    bool update_pending = install_plugin();
    auto now = app.clock().steady_now();
    bool due = !state.last_write ||
               std::chrono::duration_cast<std::chrono::seconds>(now - *state.last_write) > k_rewrite_after;
    if (due) {
        write_pointer_files(app);
        state.last_write = now;
    }
    return update_pending ? k_pending_interval : k_pass_interval;
}

void editing_setup_thread(App& app, const PassHooks& hooks)
{
    PassState state;
    while (true) {
        // Stays in force when the pass throws, so a failed pass is tried again after 15 minutes.
        std::chrono::seconds wait = k_pass_interval;
        try {
            wait = run_pass(app, state, hooks.install_plugin);
        } catch (const std::exception& e) {
            util::log("lr-plugin", "the editing-tools setup pass failed: {}", e.what());
        }
        if (!hooks.sleep(wait)) {
            return;
        }
    }
}

bool has_torch_and_transformers(const std::string& python)
{
    util::ProcessOptions probe;
    probe.program = python;
    // find_spec looks the modules up without importing them. any() is true when one is missing,
    // which exits with 1; with both present the exit code is 0.
    probe.args = photo_qc::isolated_python_args(
        {"-c", "import importlib.util as u, sys; "
               "sys.exit(any(u.find_spec(m) is None for m in ('torch', 'transformers')))"});
    // A Python that hangs here does not pass.
    probe.timeout = std::chrono::seconds(10);
    auto result = util::run_process(probe);
    return result && result->success();
}

} // namespace services::editing_setup
