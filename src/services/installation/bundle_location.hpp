#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace services {
class App;
}

// Where the running program folder lives, its move into the applications folder, and the
// uninstall. A program folder is a folder named "palomex" holding the launcher "palomex" and
// the program "bin/palomex"; the applications folder is "~/.local/opt".
namespace services::bundle_location {

// A place the program folder should be moved out of.
struct BundleLocation {
    enum class Kind { removable, downloads };
    Kind kind = Kind::downloads;
    // For a removable volume: its mount folder (a mount root joined with the first component
    // below it).
    std::optional<std::filesystem::path> mount;

    bool operator==(const BundleLocation&) const = default;
};

// The folders these operations work with; built from the App, or by a test.
struct LocationPaths {
    std::optional<std::filesystem::path> home;
    // "~/.local/opt"; none without a home.
    std::optional<std::filesystem::path> applications;
    // Where removable volumes are mounted.
    std::vector<std::filesystem::path> mount_roots;
    // The desktop Trash ("$XDG_DATA_HOME/Trash"); none without a home.
    std::optional<std::filesystem::path> trash;
    // The running executable, and the program folder its launcher named, when known.
    std::optional<std::filesystem::path> executable;
    std::optional<std::filesystem::path> launcher_folder;
    // Lightroom's home folder: `PALOMEX_LR_HOME` when set and not empty, else the home folder.
    std::optional<std::filesystem::path> lightroom_home;
};

inline constexpr const char* k_program_folder_name = "palomex";
inline constexpr const char* k_staging_name = ".palomex.incoming";

LocationPaths location_paths(const App& app);

// Lightroom's home folder: `PALOMEX_LR_HOME` when set and not empty, else the home folder; none
// without either.
std::optional<std::filesystem::path> lightroom_home(const App& app);

// Whether the path lies under the folder, compared by whole components:
// "/a/opt/palomex" lies under "/a/opt", "/a/optx/palomex" does not.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& folder);

// The running program folder: the one the launcher named when it is a program folder, else
// the folder above the executable's own ("…/palomex/bin/palomex"). None when the folder is not
// named "palomex".
std::optional<std::filesystem::path> bundle_path(const LocationPaths& paths);

// First match wins: under the applications folder, none; under a mount root with a component
// below it, removable; under "~/Downloads", downloads; anywhere else, none.
std::optional<BundleLocation> classify_location(const std::filesystem::path& bundle,
                                                const std::optional<std::filesystem::path>& home,
                                                const std::optional<std::filesystem::path>& applications,
                                                const std::vector<std::filesystem::path>& mount_roots);

struct LocationFlags {
    bool should_move = false;
    // A program folder already stands in the applications folder (links followed).
    bool replaces = false;
};
LocationFlags location_flags(const LocationPaths& paths);
LocationFlags location_flags(const App& app);

// Moves the path into the Trash under its own name, or "{name} 2", "{name} 3", … when the
// name is taken, with its ".trashinfo" record; one rename, so only within one volume. Fails
// with "no home", "no name" or the system's explanation.
util::Status move_to_trash(const LocationPaths& paths, const std::filesystem::path& path);

// The relaunch script: waits a second and starts the moved program folder's launcher ("$0").
std::string relaunch_script();

// Appends the fragment that, two seconds on, unmounts the volume mounted at "$1", quietly and
// then by force.
std::string append_detach_command(std::string script);

// What the move and the uninstall do beyond the files, replaceable in tests.
struct EndHooks {
    // Copies a program folder (`from`) to a new folder (`to`); fails with the system's text
    // when the copier cannot be started, answers false when it ran and failed.
    std::function<util::Result<bool>(const std::filesystem::path& from, const std::filesystem::path& to)>
        copy;
    // Starts "/bin/sh -c script args…" without waiting for it.
    std::function<util::Status(const std::string& script, const std::vector<std::string>& args)> start_shell;
    // Whether a QC run or a job is running; the caller of the uninstall gives it.
    std::function<bool()> work_running;
    // Takes the login item away.
    std::function<void()> remove_login_item;
    // Ends the application with code 0.
    std::function<void()> end_application;
};

EndHooks default_end_hooks(App& app);

// `app_move_to_applications`: copies the program folder into the applications folder through
// a staging folder, puts an older copy in the Trash, relaunches the copy and ends this one.
util::Status move_to_applications(const LocationPaths& paths, const EndHooks& hooks);

// `app_uninstall`: refuses while work runs; removes the login item, the Lightroom plug-in
// that carries this application's marker, and puts the program folder in the Trash when it
// stands in the applications folder; then ends the application.
util::Status uninstall(const LocationPaths& paths, const EndHooks& hooks);

} // namespace services::bundle_location
