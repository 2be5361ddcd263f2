#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One application the launcher can open, known by the bundle identifier the rest of the
// system uses for it.
struct AppEntry {
    std::string bundle_id;
    // The folder whose presence means the application is installed.
    std::filesystem::path bundle;
    // The program that runs it.
    std::filesystem::path executable;
};

struct LaunchRequest {
    // Asks that the application's window not come to the front. No desktop here lets a starting
    // program be kept behind, so it is kept for the callers' sake and has no effect.
    bool background = false;
    // Files for the application to open, each an absolute path.
    std::vector<std::filesystem::path> documents;
};

// Opens applications by bundle identifier, from a table of the applications this system knows.
class AppLauncher {
  public:
    virtual ~AppLauncher() = default;

    // True when the table knows the application and its folder exists.
    virtual bool installed(std::string_view bundle_id) const = 0;

    // Starts the application's program detached from this process, unless it runs already.
    // Fails with a sentence when the application is unknown or not installed, when a document
    // is not an absolute path, or when the program cannot be started.
    virtual util::Status open(std::string_view bundle_id, const LaunchRequest& request) = 0;
};

// Whether a program runs already.
using RunningCheck = std::function<bool(const std::filesystem::path& executable)>;

// The real launcher over the table.
std::unique_ptr<AppLauncher> make_app_launcher(std::vector<AppEntry> table, RunningCheck running);

} // namespace platform
