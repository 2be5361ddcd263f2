#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// The folders the application works in. Built from the environment in the application;
// tests build their own so that nothing touches the real home folder.
struct SystemPaths {
    std::optional<std::filesystem::path> home;
    // "$XDG_DATA_HOME/io.palomexhq.vezedovi" (default "~/.local/share/…"); none without a home.
    std::optional<std::filesystem::path> app_data;
    // "$XDG_CONFIG_HOME" (default "~/.config"); none without a home.
    std::optional<std::filesystem::path> config_home;
    // The folder of the running executable, when known.
    std::optional<std::filesystem::path> exe_dir;
    // The application's own assets: the page and the helper scripts.
    std::filesystem::path resource_dir;
    // Where removable volumes are mounted: "/media/$USER" and "/run/media/$USER".
    std::vector<std::filesystem::path> mount_roots;
    // Where the diagnostic files that are overwritten on every run go: "diagnostics" in the
    // application data folder, which only this user can enter; none (empty) without one.
    std::filesystem::path diagnostics_dir;

    static SystemPaths from_environment();
};

inline constexpr const char* k_bundle_id = "io.palomexhq.vezedovi";

// Makes the application data folder when missing, and makes it (new or old) private to this
// user (mode 0700): the settings in it hold the account's e-mail.
util::Status prepare_app_data(const SystemPaths& paths);

// Writes one diagnostic file (overwritten on every run) into the private diagnostics folder,
// made when missing; nothing without one. Failures are ignored: the files only help a person
// see what happened.
void write_diagnostics(const SystemPaths& paths, std::string_view name, std::string_view content);

} // namespace platform
