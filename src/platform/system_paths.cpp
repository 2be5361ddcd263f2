#include "platform/system_paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <string>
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
    if (auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
        paths.app_data = fs::path(*xdg) / k_bundle_id;
    } else if (paths.home) {
        paths.app_data = *paths.home / ".local" / "share" / k_bundle_id;
    }
    paths.exe_dir = exe_folder();
    paths.resource_dir = paths.exe_dir.value_or(fs::current_path());
    if (auto user = user_name()) {
        paths.mount_roots = {fs::path("/media") / *user, fs::path("/run/media") / *user};
    }
    return paths;
}

} // namespace platform
