#pragma once

#include "platform/app_launcher.hpp"
#include "platform/desktop_activity.hpp"
#include "platform/desktop_opener.hpp"
#include "platform/processes.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace services {
class App;
}

namespace services::jobs {

inline constexpr std::string_view k_lightroom_bundle_id = "com.adobe.LightroomClassicCC7";

// Where Lightroom's program and preference file lie under a Lightroom home, in the layout they
// have on the system Lightroom comes from.
struct LightroomPaths {
    std::filesystem::path app_bundle;
    std::filesystem::path executable;
    std::filesystem::path preferences;
};
LightroomPaths lightroom_paths(const std::filesystem::path& home);

// The desktop facilities the Lightroom and job code use, real ones over the Lightroom home by
// default. Tests replace them in app.state<DesktopTools>() before the first use.
struct DesktopTools {
    explicit DesktopTools(App& app);

    std::unique_ptr<platform::ProcessControl> processes;
    // Knows Lightroom by its bundle identifier; asks `processes` whether it runs already.
    std::unique_ptr<platform::AppLauncher> launcher;
    std::unique_ptr<platform::DesktopOpener> opener;
    // Whose window has the focus, and how long the user has been idle.
    std::unique_ptr<platform::DesktopActivity> activity;
    // Lightroom's program, as the process checks look for it; empty without a Lightroom home.
    std::filesystem::path lightroom_executable;
    // Waits on the calling thread; false when the application is going away, which ends the
    // wait early. Tests move their clock instead.
    std::function<bool(std::chrono::milliseconds)> sleep;
};

// The process id of this user's running Lightroom; none when it does not run.
std::optional<pid_t> running_lightroom(App& app);

// Whether Lightroom is on this machine: its application folder lies where the Lightroom home's
// layout has it. Without it, the shipped scripts do the image work themselves.
bool lightroom_found(App& app);

} // namespace services::jobs
