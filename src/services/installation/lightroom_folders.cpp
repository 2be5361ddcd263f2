/*
 * Builds the three paths from one Adobe base, with the Camera Raw settings beside the Lightroom
 * folder rather than inside it.
 */
#include "services/installation/lightroom_folders.hpp"

namespace fs = std::filesystem;

namespace services::lr_plugin_install {

AdobeFolders adobe_support_dirs(const fs::path& home)
{
    fs::path base = home / "Library" / "Application Support" / "Adobe";
    return {base / "Lightroom" / "Modules", base / "CameraRaw" / "Settings",
            base / "Lightroom" / "Develop Presets"};
}

} // namespace services::lr_plugin_install
