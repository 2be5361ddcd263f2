#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace services {
class App;
}

// Opens Lightroom for queued work that needs it, without opening it over and over.
namespace services::lightroom_launcher {

enum class LaunchResult : std::uint8_t {
    // The plug-in answers; go ahead now.
    ready = 0,
    // Lightroom is opening, or was asked to open less than 180 s ago; check again soon.
    opening = 1,
    // Lightroom could not be opened, or did not bring the plug-in up within 180 s; retry much
    // later.
    failed = 2,
};

// Blocking (it may start the opener on this thread). `name` is the waiting shoot's short name,
// for the notifications; `script` the shipped script that does the work. On a machine without
// Lightroom that script is the editor: ready when the editing tools are ready and the script is
// there, else failed, with a notification of what is missing at most once in 30 minutes. Never
// fails.
LaunchResult ensure_lightroom_open(App& app, std::string_view name, std::string_view script);

// "lightroom-catalog.txt" in the application data folder; the bare name without that folder.
std::filesystem::path catalog_note_path(const App& app);

} // namespace services::lightroom_launcher
