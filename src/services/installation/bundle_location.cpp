/*
 * Works out which folder the program runs from, and moves that folder into the applications folder
 * or uninstalls it. The paths are gathered into one plain struct, and the location checks, the
 * trashing, the move and the uninstall all work from it. Copying, starting the shell and ending
 * the application go through hooks. The move fills a staging folder, renames it into place and
 * hands the relaunch to a detached shell, because this process has to end first. Ending the
 * application is the last step of both operations.
 */
#include "services/installation/bundle_location.hpp"

#include "services/app/app.hpp"
#include "services/installation/autostart.hpp"
#include "services/installation/lightroom_folders.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/process.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/core.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

extern char** environ;

namespace services::bundle_location {

namespace {

// The component pieces of a path, without the empty piece a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path)
{
    std::vector<fs::path> parts;
    for (const auto& part : path.lexically_normal()) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    return parts;
}

// A normalised path keeps its trailing slash, and its filename is then empty. Taking the parent
// drops only the slash: "/x/palomex/" becomes "/x/palomex".
fs::path without_trailing_separator(const fs::path& path)
{
    fs::path normal = path.lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
}

bool is_program_folder(const fs::path& folder)
{
    // With an error code, a path that cannot be examined answers false instead of throwing.
    std::error_code ec;
    return folder.is_absolute() && folder.filename() == k_program_folder_name &&
           fs::is_regular_file(folder / "bin" / "palomex", ec);
}

std::optional<std::string> env(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// Percent-encodes a path for a ".trashinfo" record: every byte but unreserved ones and "/".
std::string encode_trash_path(const std::string& path)
{
    std::string out;
    // Read as unsigned so that bytes above 127 format as two hex digits: "é" in UTF-8 becomes
    // "%C3%A9".
    for (unsigned char c : path) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '~' || c == '/';
        out += keep ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    return out;
}

std::string local_deletion_date()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

std::string system_error_text(int error)
{
    return std::error_code(error, std::system_category()).message();
}

// Claims a name in the Trash by creating its record first, as the Trash layout asks, so two
// trashers never pick the same name.
util::Result<fs::path> claim_trash_name(const fs::path& trash, const std::string& name,
                                        const fs::path& original)
{
    for (int n = 1;; ++n) {
        std::string candidate = n == 1 ? name : fmt::format("{} {}", name, n);
        fs::path record = trash / "info" / (candidate + ".trashinfo");
        // O_EXCL makes creation fail with EEXIST when the record exists, even if another process
        // made it a moment ago. This is what turns the record into a claim.
        int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return util::fail(system_error_text(errno));
        }
        std::error_code ec;
        // An item can sit in the Trash without a record. The fresh record is then given up and the
        // next name tried. Links are not followed, so a dangling link also counts as taken.
        if (fs::symlink_status(trash / "files" / candidate, ec).type() != fs::file_type::not_found) {
            ::close(fd);
            fs::remove(record, ec);
            continue;
        }
        std::string text = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n",
                                       encode_trash_path(original.string()), local_deletion_date());
        bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // Saved before the close, which may change errno.
        int error = errno;
        ::close(fd);
        if (!written) {
            fs::remove(record, ec);
            return util::fail(system_error_text(error));
        }
        // The record stays behind on success: the caller must move the item to this path or delete
        // the record.
        return trash / "files" / candidate;
    }
}

void remove_lightroom_plugin(const std::optional<fs::path>& lightroom_home)
{
    if (!lightroom_home) {
        return;
    }
    namespace lr = lr_plugin_install;
    fs::path plugin = lr::adobe_support_dirs(*lightroom_home).modules / lr::k_target_name;
    std::error_code ec;
    if (!fs::exists(plugin / lr::k_marker_name, ec)) {
        return;
    }
    // A failure is logged and not returned, so the uninstall carries on.
    fs::remove_all(plugin, ec);
    if (ec) {
        util::log("location", "Lightroom plugin left in place: can't remove {}: {}", util::path_text(plugin),
                  ec.message());
        return;
    }
    util::log_out("lr-plugin", "removed {}", util::path_text(plugin));
}

// The relaunched copy needs the desktop session's variables to show its window and reach the
// keyring; nothing else of this process's environment goes with it.
std::vector<std::string> relaunch_environment()
{
    static const char* const k_kept[] = {"HOME",
                                         "USER",
                                         "LOGNAME",
                                         "TMPDIR",
                                         "DISPLAY",
                                         "WAYLAND_DISPLAY",
                                         "XAUTHORITY",
                                         "XDG_RUNTIME_DIR",
                                         "DBUS_SESSION_BUS_ADDRESS",
                                         "XDG_DATA_HOME",
                                         "XDG_CONFIG_HOME",
                                         "LANG"};
    std::vector<std::string> vars;
    for (const char* name : k_kept) {
        if (const char* value = std::getenv(name)) {
            vars.push_back(fmt::format("{}={}", name, value));
        }
    }
    // A fixed PATH, so the script finds "sleep" whatever this process's own PATH holds.
    vars.emplace_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
    return vars;
}

// Starts the shell and does not wait: it must outlive this process, with this process's
// standard input and outputs and none of its other descriptors.
util::Status start_detached_shell(const std::string& script, const std::vector<std::string>& args)
{
    std::vector<std::string> words = {"/bin/sh", "-c", script};
    // After "-c script" the shell takes the next word as "$0" and the one after as "$1". The
    // scripts built below rely on this: the program folder comes first, the mount folder second.
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> vars = relaunch_environment();
    // These pointers lead into the strings of words and vars, so neither vector may change between
    // here and the spawn.
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& var : vars) {
        envp.push_back(var.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Closes descriptors 3 and up in the child. An inherited file open on the removable volume
    // would keep it busy when the script unmounts it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return util::fail(system_error_text(error));
    }
    // Reaped should this process outlive it (it ends within the second, as a rule).
    std::thread([pid] {
        int status = 0;
        // Only an interruption by a signal repeats the wait; any other error ends the thread.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

util::Result<bool> copy_with_cp(const fs::path& from, const fs::path& to)
{
    util::ProcessOptions run;
    run.program = "/bin/cp";
    // "-a" keeps modes, times and links, so the programs stay executable. "--" keeps a path that
    // starts with a dash from being read as an option.
    run.args = {"-a", "--", from.string(), to.string()};
    auto result = util::run_process(run);
    if (!result) {
        return util::fail(result.error());
    }
    return result->success();
}

} // namespace

LocationPaths location_paths(const App& app)
{
    const auto& system = app.paths();
    LocationPaths paths;
    paths.home = system.home;
    if (system.home) {
        paths.applications = *system.home / ".local" / "opt";
    }
    paths.mount_roots = system.mount_roots;
    // The data folder sits in "$XDG_DATA_HOME", beside the Trash.
    if (system.app_data) {
        paths.trash = system.app_data->parent_path() / "Trash";
    }
    std::error_code ec;
    // When the link cannot be read the executable stays empty, and bundle_path can then answer
    // only from the launcher's folder.
    if (fs::path exe = fs::read_symlink("/proc/self/exe", ec); !ec) {
        paths.executable = exe;
    }
    if (auto folder = env("PALOMEX_PROGRAM_DIR")) {
        paths.launcher_folder = fs::path(*folder);
    }
    paths.lightroom_home = lightroom_home(app);
    return paths;
}

std::optional<fs::path> lightroom_home(const App& app)
{
    if (auto lightroom = env("PALOMEX_LR_HOME")) {
        return fs::path(*lightroom);
    }
    return app.paths().home;
}

bool lies_under(const fs::path& path, const fs::path& folder)
{
    auto inner = components(path);
    auto outer = components(folder);
    // The size test comes first because std::equal would read past the end of a shorter inner
    // list. Equal paths count as lying under each other. Only the text is compared; links are not
    // resolved.
    return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::optional<fs::path> bundle_path(const LocationPaths& paths)
{
    if (paths.launcher_folder) {
        fs::path folder = without_trailing_separator(*paths.launcher_folder);
        if (is_program_folder(folder)) {
            return folder;
        }
    }
    if (!paths.executable || !paths.executable->has_parent_path()) {
        return std::nullopt;
    }
    // For "/x/palomex/bin/palomex" this is "/x/palomex/bin", and the folder above it is
    // "/x/palomex". Unlike the launcher's folder, this one is judged by its name alone.
    fs::path bin = paths.executable->parent_path();
    // The parent of "/" is "/" itself, so an executable directly under the root has no program
    // folder.
    if (!bin.has_parent_path() || bin.parent_path() == bin) {
        return std::nullopt;
    }
    fs::path folder = bin.parent_path();
    if (folder.filename() != k_program_folder_name) {
        return std::nullopt;
    }
    return folder;
}

std::optional<BundleLocation> classify_location(const fs::path& bundle, const std::optional<fs::path>& home,
                                                const std::optional<fs::path>& applications,
                                                const std::vector<fs::path>& mount_roots)
{
    // Comes first so that an installed copy is left in place even when the home folder itself lies
    // under a mount root.
    if (applications && lies_under(bundle, *applications)) {
        return std::nullopt;
    }
    for (const auto& root : mount_roots) {
        if (!lies_under(bundle, root)) {
            continue;
        }
        auto inner = components(bundle);
        std::size_t depth = components(root).size();
        if (inner.size() > depth) {
            // With root "/media/u" and bundle "/media/u/STICK/palomex" the root has 3 components
            // ("/", "media", "u"), so inner[3] is "STICK" and the mount is "/media/u/STICK". The
            // size test above keeps this index in range.
            return BundleLocation{BundleLocation::Kind::removable, root / inner[depth]};
        }
    }
    if (home && lies_under(bundle, *home / "Downloads")) {
        return BundleLocation{BundleLocation::Kind::downloads, std::nullopt};
    }
    return std::nullopt;
}

LocationFlags location_flags(const LocationPaths& paths)
{
    LocationFlags flags;
    if (auto bundle = bundle_path(paths)) {
        flags.should_move =
            classify_location(*bundle, paths.home, paths.applications, paths.mount_roots).has_value();
    }
    std::error_code ec;
    flags.replaces = paths.applications && fs::exists(*paths.applications / k_program_folder_name, ec);
    return flags;
}

LocationFlags location_flags(const App& app)
{
    return location_flags(location_paths(app));
}

util::Status move_to_trash(const LocationPaths& paths, const fs::path& path)
{
    if (!paths.trash) {
        return util::fail("no home");
    }
    fs::path original = without_trailing_separator(path);
    // The root folder, "." and ".." give no name to file the item under.
    if (original.filename().empty() || original.filename() == "." || original.filename() == "..") {
        return util::fail("no name");
    }
    // The Trash record stores where the item came from, so the path has to hold without this
    // process's working directory.
    if (!original.is_absolute()) {
        std::error_code ec;
        original = fs::absolute(original, ec);
    }
    std::error_code ec;
    fs::create_directories(*paths.trash / "files", ec);
    fs::create_directories(*paths.trash / "info", ec);
    fs::path place = PALOMEX_TRY(claim_trash_name(*paths.trash, original.filename().string(), original));
    if (::rename(original.c_str(), place.c_str()) != 0) {
        int error = errno;
        // Releases the claimed name, so no record is left describing an item that was not moved.
        fs::remove(*paths.trash / "info" / (place.filename().string() + ".trashinfo"), ec);
        return util::fail(system_error_text(error));
    }
    return {};
}

std::string relaunch_script()
{
    // The subshell puts the launcher in the background, so the script does not wait for the
    // program to end and can go on to an appended unmount. The pause gives this process time to
    // end first.
    return "sleep 1; (\"$0/palomex\" &)";
}

std::string append_detach_command(std::string script)
{
    // udisksctl unmounts a device, not a folder, so findmnt first looks up the device mounted at
    // "$1". When nothing is mounted there, findmnt fails and "&&" skips the unmount. The forced
    // attempt runs only after the plain one fails.
    script += "; sleep 2; d=$(/usr/bin/findmnt -n -o SOURCE -M \"$1\") && "
              "{ /usr/bin/udisksctl unmount -b \"$d\" --no-user-interaction || "
              "/usr/bin/udisksctl unmount -b \"$d\" --force --no-user-interaction; }";
    return script;
}

EndHooks default_end_hooks(App& app)
{
    // work_running is left empty here. The caller must set it before uninstall, because calling an
    // empty std::function throws. Two of the hooks hold a reference to the application, which must
    // outlive them.
    EndHooks hooks;
    hooks.copy = copy_with_cp;
    hooks.start_shell = start_detached_shell;
    hooks.remove_login_item = [&app] { (void)autostart::login_item(app).disable(); };
    // Pending settings are written and the warm QC worker is stopped before the end.
    hooks.end_application = [&app] { app.quit(0); };
    return hooks;
}

util::Status move_to_applications(const LocationPaths& paths, const EndHooks& hooks)
{
    auto bundle = bundle_path(paths);
    if (!bundle) {
        return util::fail("Can't tell where Palomex is running from.");
    }
    auto location = classify_location(*bundle, paths.home, paths.applications, paths.mount_roots);
    // Already in an acceptable place: this is a success, and the application keeps running.
    if (!location) {
        return {};
    }
    if (!paths.applications) {
        return util::fail("Couldn't copy Palomex into Applications.");
    }
    fs::path target = *paths.applications / k_program_folder_name;
    fs::path staging = *paths.applications / k_staging_name;
    std::error_code ec;
    fs::create_directories(*paths.applications, ec);
    // A staging folder left by an interrupted move has to go first: cp would put the new copy
    // inside an existing folder instead of creating it under that name.
    fs::remove_all(staging, ec);
    // A copier that could not start returns its own error from here; false means it ran and
    // failed, perhaps leaving part of a copy to clear.
    bool copied = PALOMEX_TRY(hooks.copy(*bundle, staging));
    if (!copied) {
        fs::remove_all(staging, ec);
        return util::fail("Couldn't copy Palomex into Applications.");
    }
    // The older copy is touched only once the new one is complete in staging. It must be gone
    // before the rename, which cannot replace a non-empty folder, so it is deleted when the Trash
    // refuses it.
    if (fs::exists(target, ec) && !move_to_trash(paths, target)) {
        fs::remove_all(target, ec);
    }
    // Staging and target share a parent folder, so the new copy appears under its final name in
    // one step and not file by file.
    fs::rename(staging, target, ec);
    if (ec) {
        return util::fail(fmt::format("Couldn't finish moving Palomex: {}", ec.message()));
    }
    util::log_out("location", "moved into {}", util::path_text(target));
    // A leftover in Downloads does not fail the move, so the result is dropped. A copy on a
    // removable volume is left there, and the volume is unmounted instead.
    if (location->kind == BundleLocation::Kind::downloads) {
        (void)move_to_trash(paths, *bundle);
    }
    std::string script = relaunch_script();
    std::vector<std::string> args = {target.string()};
    if (location->mount) {
        script = append_detach_command(std::move(script));
        args.push_back(location->mount->string());
    }
    // If the shell cannot start, the error returns before the application is ended, so the user is
    // not left with no running copy.
    PALOMEX_TRY_STATUS(hooks.start_shell(script, args));
    hooks.end_application();
    return {};
}

util::Status uninstall(const LocationPaths& paths, const EndHooks& hooks)
{
    // Checked before anything is removed, so a refusal leaves the installation as it was.
    if (hooks.work_running()) {
        return util::fail("Palomex is working on a shoot. Try again once it finishes.");
    }
    hooks.remove_login_item();
    remove_lightroom_plugin(paths.lightroom_home);
    if (auto bundle = bundle_path(paths)) {
        // Besides the applications folder, "~/Applications" counts as installed. A copy running
        // from elsewhere, such as a removable volume, stays where it is, though its login item and
        // plug-in are still removed.
        bool installed = (paths.applications && lies_under(*bundle, *paths.applications)) ||
                         (paths.home && lies_under(*bundle, *paths.home / "Applications"));
        if (installed) {
            // A failure returns here and the application keeps running, with the login item and
            // plug-in steps already done.
            PALOMEX_TRY_STATUS(move_to_trash(paths, *bundle));
        }
    }
    hooks.end_application();
    return {};
}

} // namespace services::bundle_location
