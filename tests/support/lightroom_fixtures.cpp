/*
 * Puts in place what the Lightroom and QC services look at: dated files in the plug-in's folder,
 * an application folder, a link to the repository's scripts, a tools setting and a recorded run.
 * Paths come from the services' own functions or lie under the TestApp's root. File ages are
 * counted from its test clock, not the system's.
 */
#include "support/lightroom_fixtures.hpp"

#include "services/installation/bundle_location.hpp"
#include "services/lightroom/lightroom_desktop.hpp"
#include "services/lightroom/lightroom_heartbeat.hpp"
#include "services/tools/editing_tools.hpp"

#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace testing_support {

void write_plugin_file(TestApp& app, std::string_view name, std::chrono::milliseconds age)
{
    fs::path file = *services::photo_qc::plugin_folder(*app) / name;
    write_text(file, "alive\n");
    const std::int64_t ms = app.clock.now_ms() - age.count();
    // Whole seconds, then the rest as nanoseconds: 1,500 ms gives 1 s and 500,000,000 ns.
    const timespec when = {ms / 1000, (ms % 1000) * 1'000'000};
    const timespec times[2] = {when, when};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
        throw std::runtime_error("can't date " + file.string());
    }
}

void beat(TestApp& app)
{
    write_plugin_file(app, "lr_heartbeat.txt", std::chrono::milliseconds(0));
}

void install_lightroom_folder(TestApp& app)
{
    fs::create_directories(
        services::jobs::lightroom_paths(*services::bundle_location::lightroom_home(*app)).app_bundle);
}

void without_system_python(TestApp& app)
{
    services::photo_qc::SystemEditingTools tools;
    tools.python = app.root / "no-python" / "python3";
    services::photo_qc::set_system_editing_tools(*app, tools);
}

void ship_plugin(TestApp& app)
{
    fs::path photo_qc = app.root / "resources" / "_up_" / "_up_" / "scripts" / "photo-qc";
    // Only the parent is made, because creating the link fails if its path already exists; a
    // second call for the same app throws.
    fs::create_directories(photo_qc.parent_path());
    fs::create_directory_symlink(fs::path(PALOMEX_SOURCE_DIR) / "scripts" / "photo-qc", photo_qc);
}

services::QcRun record_run(TestApp& app, services::QcRunStatus status)
{
    services::QcRun run;
    run.id = "20260301-140509123";
    run.shoot = "12 Elm Road";
    run.folder = (app.root / "shoot").string();
    run.status = status;
    run.started_at = "2026-03-01T14:05:09+00:00";
    services::photo_qc::record_qc_run(*app, run);
    return run;
}

} // namespace testing_support
