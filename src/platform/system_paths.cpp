/*
 * Works out the application's folders from the environment, the user database and /proc, and makes
 * the data folder private. The home folder and user name come from a variable first, then from the
 * user database when it is unset or empty. What cannot be found stays empty, and later steps skip
 * it. Building the paths creates nothing; folders are made when the data folder is prepared or a
 * diagnostic file is written.
 */
#include "platform/system_paths.hpp"

#include "util/file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/core.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

std::optional<std::string> env(const char* name)
{
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
        return std::nullopt;
    }
    return std::string(v);
}

const passwd* user_entry()
{
    // The entry lives in storage the C library may reuse on the next lookup, so callers copy what
    // they need at once.
    return ::getpwuid(::getuid());
}

std::optional<fs::path> home_folder()
{
    if (auto h = env("HOME")) {
        return fs::path(*h);
    }
    if (const passwd* pw = user_entry(); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
        return fs::path(pw->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::string> user_name()
{
    if (auto u = env("USER")) {
        return u;
    }
    if (const passwd* pw = user_entry(); pw != nullptr && pw->pw_name != nullptr) {
        return std::string(pw->pw_name);
    }
    return std::nullopt;
}

std::optional<fs::path> exe_folder()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) {
        return std::nullopt;
    }
    return exe.parent_path();
}

} // namespace

SystemPaths SystemPaths::from_environment()
{
    SystemPaths paths;
    paths.home = home_folder();
    // A relative value is passed over for the default: with HOME=/home/u, XDG_DATA_HOME=data gives
    // /home/u/.local/share followed by the bundle id.
    if (auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
        paths.app_data = fs::path(*xdg) / k_bundle_id;
    } else if (paths.home) {
        paths.app_data = *paths.home / ".local" / "share" / k_bundle_id;
    }
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
        paths.config_home = fs::path(*xdg);
    } else if (paths.home) {
        paths.config_home = *paths.home / ".config";
    }
    paths.exe_dir = exe_folder();
    // Never the working folder: its contents are whoever chose it.
    paths.resource_dir = paths.exe_dir.value_or(fs::path());
    if (auto user = user_name()) {
        paths.mount_roots = {fs::path("/media") / *user, fs::path("/run/media") / *user};
    }
    if (paths.app_data) {
        paths.diagnostics_dir = *paths.app_data / "diagnostics";
    }
    return paths;
}

util::Status prepare_app_data(const SystemPaths& paths)
{
    if (!paths.app_data) {
        return {};
    }
    PALOMEX_TRY_STATUS(util::make_private_folders(*paths.app_data));
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link does not count as a directory and its
    // target keeps its mode. chmod runs only when group or others have some access: 0755 & 077 is
    // 055, while 0700 & 077 is 0.
    if (::lstat(paths.app_data->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0 && ::chmod(paths.app_data->c_str(), 0700) != 0) {
        return util::fail(fmt::format("couldn't make {} private: {}", util::path_text(*paths.app_data),
                                      std::strerror(errno)));
    }
    return {};
}

void write_diagnostics(const SystemPaths& paths, std::string_view name, std::string_view content)
{
    if (paths.diagnostics_dir.empty() || !util::make_private_folders(paths.diagnostics_dir)) {
        return;
    }
    (void)util::write_private_file(paths.diagnostics_dir / name, content);
}

} // namespace platform
