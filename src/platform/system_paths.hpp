#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace platform {

// The folders the application works in. Built from the environment in the application;
// tests build their own so that nothing touches the real home folder.
struct SystemPaths {
    std::optional<std::filesystem::path> home;
    // "$XDG_DATA_HOME/io.palomexhq.vezedovi" (default "~/.local/share/…"); none without a home.
    std::optional<std::filesystem::path> app_data;
    // The folder of the running executable, when known.
    std::optional<std::filesystem::path> exe_dir;
    // The application's own assets: the page and the helper scripts.
    std::filesystem::path resource_dir;
    // Where removable volumes are mounted: "/media/$USER" and "/run/media/$USER".
    std::vector<std::filesystem::path> mount_roots;
    // Where the diagnostic files that are overwritten on every run go ("/tmp").
    std::filesystem::path diagnostics_dir = "/tmp";

    static SystemPaths from_environment();
};

inline constexpr const char* k_bundle_id = "io.palomexhq.vezedovi";

} // namespace platform
