#pragma once

#include <filesystem>
#include <string_view>

// Where Lightroom keeps its plug-ins and presets under a home folder, and the names of the
// plug-in copy this application installs there: the installation writes them, the uninstall
// removes the copy.
namespace services::lr_plugin_install {

inline constexpr std::string_view k_target_name = "Levelora.lrplugin";
// The file inside a copy that says this application made it.
inline constexpr std::string_view k_marker_name = ".installed-by-palomex";

// Lightroom's folders under a home folder.
struct AdobeFolders {
    std::filesystem::path modules;
    std::filesystem::path camera_raw_settings;
    std::filesystem::path develop_presets;
};

// Path arithmetic only; nothing is created.
AdobeFolders adobe_support_dirs(const std::filesystem::path& home);

} // namespace services::lr_plugin_install
