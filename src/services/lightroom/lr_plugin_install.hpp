#pragma once

#include "services/installation/lightroom_folders.hpp"
#include "services/lightroom/lr_plugin_status.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace services {
class App;
}

// Installs and updates the Levelora plug-in in Lightroom's Modules folder, and adds the develop
// presets its scripts apply. A copy this application did not make is never touched.
namespace services::lr_plugin_install {

// The prefix of the plug-in's log lines, for its installation and its status.
inline constexpr std::string_view k_area = "lr-plugin";
inline constexpr std::string_view k_plugin_id = "com.orvendale.levelora";
inline constexpr std::array<std::string_view, 5> k_develop_preset_names = {
    "Import", "After Enfuse - Interior", "After Enfuse - Exteriors", "Single Exterior", "Mavic 3.2"};

struct PluginVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t revision = 0;

    auto operator<=>(const PluginVersion&) const = default;
    std::string text() const;
};

// The VERSION table of the folder's "Info.lua"; none when the file or a number is missing.
std::optional<PluginVersion> read_plugin_version(const std::filesystem::path& folder);

// The folder is named "Levelora.lrplugin", or its "Info.lua" holds the plug-in's identifier.
bool is_levelora_copy(const std::filesystem::path& folder);

// "Info.lua", "Core.lua" and "Init.lua" are all regular files in the folder.
bool has_required_files(const std::filesystem::path& folder);

// The names of the regular files (links followed) directly in the folder that end ".lua" or
// ".png", sorted byte-wise; none when the folder cannot be read.
std::vector<std::string> plugin_files(const std::filesystem::path& folder);

// One file of the copy to install, under its name.
struct PluginFile {
    std::string name;
    std::filesystem::path source;
};

// The folder's plug-in files have exactly these names, and each the same bytes as its source.
bool same_plugin_files(const std::vector<PluginFile>& files, const std::filesystem::path& folder);

// The plug-in paths registered in Lightroom, from the text of its preference: one per line of
// the form `["path"]…`, with `\"` read as `"`.
std::vector<std::string> registered_plugin_paths(std::string_view preference_text);

// Renames one folder; tests replace it to see a failed rename rolled back.
using RenameFolder = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to,
                                        std::error_code& ec)>;

struct PluginInstallRequest {
    std::vector<std::string> registered_paths;
    std::string disabled_text;
    std::optional<std::filesystem::path> source;
    std::optional<std::filesystem::path> shipped;
    std::optional<std::filesystem::path> presets;
    AdobeFolders adobe;
    bool lightroom_running = false;
    bool fresh_install_allowed = false;
    RenameFolder rename;
};

struct PluginInstallOutcome {
    // The fields an installation run sets; the others stay false or empty.
    LrPluginStatus status;
    // The run copied the plug-in, removed a duplicate copy or added a preset.
    bool changed = false;
    // The run replaced an existing copy.
    bool updated = false;
};

// The decision and copy procedure, on the folders the request names.
PluginInstallOutcome install_plugin_files(const PluginInstallRequest& request);

// The two places a plug-in source may come from.
struct PluginSources {
    // The copy shipped with the application: "lrplugin" of the first candidate that holds the
    // required files.
    std::optional<std::filesystem::path> shipped;
    // The copy from the downloaded QC scripts, when it holds the required files and the bundle
    // it came with was verified.
    std::optional<std::filesystem::path> downloaded;
};

// The downloaded copy only when it carries every ".lua" file of the shipped one and a version
// above the shipped one's (or the shipped one's cannot be read); else the shipped copy; else
// whichever exists.
std::optional<std::filesystem::path> choose_source(const PluginSources& sources);

// Folders that may hold the shipped "lrplugin" and "presets", in the order they are tried: the
// resources' "_up_/_up_/scripts/photo-qc", then, in a test build, the development layout above
// the working folder where no other user can change it.
std::vector<std::filesystem::path> shipped_candidates(const App& app);

PluginSources find_sources(App& app);

// "presets" of the first candidate that holds "Import.xmp" as a regular file.
std::optional<std::filesystem::path> presets_folder(const std::vector<std::filesystem::path>& candidates);

// The names the preset folders already hold: preset names read from ".xmp" files, and the stems
// of ".xmp" and ".lrtemplate" files.
std::vector<std::string> known_preset_names(const AdobeFolders& adobe);

// One Lightroom preference, read from Lightroom's preference file under the Lightroom home, as
// text; the empty text when it cannot be read.
std::string lightroom_prefs_value(const App& app, std::string_view key);

// One whole installation run under the install lock: finds the source, reads the preferences,
// installs or updates the copy, adds presets, stores the outcome and sends "lr-plugin:update".
// `force` allows a fresh installation whatever the settings say. Never fails; problems are in
// the status. Blocking; call it off the main thread.
LrPluginStatus install_plugin(App& app, bool force);

} // namespace services::lr_plugin_install
