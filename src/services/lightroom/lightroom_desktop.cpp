/*
 * Works out Lightroom's paths under a home and gathers the process, launcher, opener and activity
 * facilities into one state object of the app. Both lookups go through that object, which is what
 * lets a replaced facility take effect for them.
 */
#include "services/lightroom/lightroom_desktop.hpp"

#include "services/app/app.hpp"
#include "services/installation/bundle_location.hpp"

#include <string>

namespace fs = std::filesystem;

namespace services::jobs {

LightroomPaths lightroom_paths(const fs::path& home)
{
    LightroomPaths paths;
    paths.app_bundle = home / "Applications" / "Adobe Lightroom Classic" / "Adobe Lightroom Classic.app";
    paths.executable = paths.app_bundle / "Contents" / "MacOS" / "Adobe Lightroom Classic";
    paths.preferences = home / "Library" / "Preferences" / (std::string(k_lightroom_bundle_id) + ".plist");
    return paths;
}

// The two lambdas hold `app` by reference and `this`, so the object must stay at its address and
// must not outlive the App.
DesktopTools::DesktopTools(App& app)
    : processes(platform::make_process_control()), opener(platform::make_desktop_opener()),
      activity(platform::make_desktop_activity()),
      sleep([&app](std::chrono::milliseconds how_long) { return app.sleep_for(how_long); })
{
    std::vector<platform::AppEntry> table;
    // Without a Lightroom home the launcher gets an empty table and the executable path stays
    // empty.
    if (auto home = bundle_location::lightroom_home(app)) {
        auto paths = lightroom_paths(*home);
        lightroom_executable = paths.executable;
        table.push_back({std::string(k_lightroom_bundle_id), paths.app_bundle, paths.executable});
    }
    // Asks whichever process control is in place at the time of the call.
    launcher = platform::make_app_launcher(std::move(table), [this](const fs::path& executable) {
        return processes->find(executable).has_value();
    });
}

std::optional<pid_t> running_lightroom(App& app)
{
    auto& tools = app.state<DesktopTools>();
    // An empty path means there is no program to look for.
    if (tools.lightroom_executable.empty()) {
        return std::nullopt;
    }
    return tools.processes->find(tools.lightroom_executable);
}

bool lightroom_found(App& app)
{
    return app.state<DesktopTools>().launcher->installed(k_lightroom_bundle_id);
}

} // namespace services::jobs
