#include "main/setup.hpp"

#include "commands/window.hpp"
#include "main/recovery.hpp"
#include "services/account/browser_signin.hpp"
#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/app/tray_menu.hpp"
#include "services/dropbox/dropbox.hpp"
#include "services/import/partial_copies.hpp"
#include "services/installation/autostart.hpp"
#include "services/jobs/running_work.hpp"
#include "services/lightroom/editing_setup.hpp"
#include "services/lightroom/lr_plugin_install.hpp"
#include "services/match/categories.hpp"
#include "services/qc/in_house_requeue.hpp"
#include "services/queues/in_house_runner.hpp"
#include "services/queues/publish_worker.hpp"
#include "services/queues/qc_queue_poller.hpp"
#include "services/queues/sky_worker.hpp"
#include "services/scan/exif_reader.hpp"
#include "services/scan/volumes.hpp"
#include "services/tools/qc_scripts.hpp"
#include "services/tools/qc_worker.hpp"
#include "services/updates/updater.hpp"
#include "util/file.hpp"
#include "util/process.hpp"

#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;

namespace startup {

namespace {

const fs::path k_bundled_exiftool = fs::path("resources") / "exiftool" / "exiftool";

bool status_ok(const fs::path& p)
{
    std::error_code ec;
    return fs::exists(p, ec);
}

void discover_exiftool_step(services::App& app)
{
    ExifToolProbe probe;
    probe.resource_dir = app.shell().resource_dir();
    const auto& install_paths = services::exif_reader::k_exiftool_install_paths;
    probe.system_candidates.assign(install_paths.begin(), install_paths.end());
    probe.bare_name_runs = [] {
        util::ProcessOptions run;
        run.program = "exiftool";
        run.args = {"-ver"};
        run.timeout = std::chrono::seconds(30);
        return util::run_process(run).has_value();
    };
    services::exif_reader::store_exiftool_path(discover_exiftool(probe));
}

void child_environment_step(services::App& app)
{
    set_child_tool_environment(app.paths().exe_dir, app.paths().app_data);
}

void volume_watcher_step(services::App& app)
{
    // Runs for the life of the process; a thread that cannot start stops start-up.
    std::thread([&app] { services::volumes::watch_volumes(app); }).detach();
}

// An update of the QC scripts killed inside its swap leaves no live set; put one back before
// anything looks for a script.
void qc_script_recovery_step(services::App& app)
{
    (void)services::qc_scripts::recover_interrupted_swap(app);
}

void qc_run_recovery_step(services::App& app)
{
    auto interrupted = recover_qc_runs(app);
    if (!interrupted.empty()) {
        app.start_thread([&app, runs = std::move(interrupted)] {
            services::photo_qc::recover_interrupted_runs(app, runs);
        });
    }
}

// An import that ended with the process leaves the Dropbox client it froze; let it go.
void dropbox_resume_step(services::App& app)
{
    services::dropbox::resume_recorded(services::dropbox::places(app));
}

// An import cut short by a crash leaves half-copied files in the shoots; remove them before
// they sync to the team.
void partial_copies_step(services::App& app)
{
    (void)services::import::remove_partial_copies_left_behind(app);
}

void job_recovery_step(services::App& app)
{
    recover_jobs(app);
}

void deep_link_step(services::App& app)
{
    app.shell().set_deep_link_receiver(
        [&app](const util::Json& urls) { services::browser_signin::on_signin_link(app, urls); });
}

void self_updater_step(services::App& app)
{
    // One task on the runtime for the life of the process; nothing waits for it.
    auto hooks =
        services::updater::default_hooks(app, [&app] { return services::jobs::work_is_running(app); });
    app.spawn([&app, hooks] { services::updater::update_loop(app, hooks); });
}

void in_house_runner_step(services::App& app)
{
    app.start_thread([&app] { services::photo_qc::in_house_runner(app); });
}

void qc_script_update_step(services::App& app)
{
    app.start_thread([&app] { services::qc_scripts::script_update_thread(app); });
}

void warm_worker_step(services::App& app)
{
    app.start_thread([&app] { services::qc_worker::warm_helper_thread(app); });
}

void editing_tools_setup_step(services::App& app)
{
    // The pass's first plug-in installation is made before the page is served: it brings a copy
    // of ours up to date, and the plug-in's status has its state ("missing" where nothing is
    // installed yet) by the time the page first asks for it. It runs no child program.
    bool pending = services::lr_plugin_install::install_plugin(app, false).update_pending;
    auto hooks = services::editing_setup::default_pass_hooks(app, pending);
    app.start_thread([&app, hooks] { services::editing_setup::editing_setup_thread(app, hooks); });
}

void login_item_step(services::App& app)
{
    services::autostart::register_at_startup(app);
}

void sky_worker_step(services::App& app)
{
    app.start_thread([&app] { services::sky_queue::sky_worker(app); });
}

void publish_worker_step(services::App& app)
{
    auto hooks = services::publish_queue::default_worker_hooks(app);
    app.start_thread([&app, hooks] { services::publish_queue::publish_worker(app, hooks); });
}

void qc_queue_step(services::App& app)
{
    app.start_thread([&app] { services::photo_qc::qc_queue_thread(app); });
}

void tray_menu_step(services::App& app)
{
    using services::tray_menu::Account;
    app.shell().set_tray_menu_handler(
        [&app](const std::string& id) { commands::on_tray_menu_item(app, id); });
    services::tray_menu::build(app, services::config_store::api_key(app).empty() ? Account::signed_out
                                                                                 : Account::signed_in);
}

} // namespace

std::optional<std::string> discover_exiftool(const ExifToolProbe& probe)
{
    std::vector<fs::path> candidates;
    if (probe.resource_dir) {
        candidates.push_back(*probe.resource_dir / k_bundled_exiftool);
    }
    candidates.insert(candidates.end(), probe.system_candidates.begin(), probe.system_candidates.end());
    for (const auto& candidate : candidates) {
        // Only absolute candidates: the working folder is whatever folder the user was in, and
        // a program planted there must never run.
        if (candidate.is_absolute() && status_ok(candidate)) {
            return util::path_text(candidate);
        }
    }
    if (probe.bare_name_runs && probe.bare_name_runs()) {
        return std::string("exiftool");
    }
    return std::nullopt;
}

void set_child_tool_environment(const std::optional<fs::path>& exe_dir,
                                const std::optional<fs::path>& app_data)
{
    // The scripts keep their catalog in the application's data folder; without one they find
    // it as the application does, never from a value inherited from elsewhere.
    if (app_data) {
        ::setenv("PALOMEX_DATA_DIR", app_data->c_str(), 1);
    } else {
        ::unsetenv("PALOMEX_DATA_DIR");
    }
    if (auto classifier = services::categories::scene_classifier_path(exe_dir)) {
        ::setenv("PALOMEX_SCENE_CLASSIFIER", classifier->c_str(), 1);
    }
    if (std::getenv("PALOMEX_ENFUSE") == nullptr) {
        if (auto enfuse = services::categories::program_beside(exe_dir, "enfuse")) {
            ::setenv("PALOMEX_ENFUSE", enfuse->c_str(), 1);
        }
    }
}

const std::vector<SetupStep>& setup_steps()
{
    // In start-up order. The environment is changed before any thread or child but the
    // ExifTool probe starts, so every child inherits it.
    static const std::vector<SetupStep> steps = {
        {"Dropbox resume", dropbox_resume_step},
        {"half-copied files", partial_copies_step},
        {"ExifTool discovery", discover_exiftool_step},
        {"child-tool environment", child_environment_step},
        {"volume watcher", volume_watcher_step},
        {"QC-script recovery", qc_script_recovery_step},
        {"QC-run recovery", qc_run_recovery_step},
        {"job recovery", job_recovery_step},
        {"deep-link receiver", deep_link_step},
        {"self-updater", self_updater_step},
        {"in-house runner", in_house_runner_step},
        {"QC-script update", qc_script_update_step},
        {"warm QC worker", warm_worker_step},
        {"editing-tools setup", editing_tools_setup_step},
        {"login item", login_item_step},
        {"QC queue", qc_queue_step},
        {"sky worker", sky_worker_step},
        {"publish worker", publish_worker_step},
        {"menu-bar menu", tray_menu_step},
    };
    return steps;
}

void setup(services::App& app)
{
    for (const auto& step : setup_steps()) {
        step.run(app);
    }
}

} // namespace startup
