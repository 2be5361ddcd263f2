#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace services {
class App;
}

// Whether the Levelora plug-in answers inside Lightroom: while Lightroom runs it keeps a file
// of its own folder fresh.
namespace services::photo_qc {

// A heartbeat older than this means the plug-in is not answering.
inline constexpr std::chrono::seconds k_heartbeat_fresh{180};

// The plug-in's own folder, "Levelora" in Lightroom's application-data folder of the real
// home folder (a Lightroom home set for testing does not move it); none without a home.
std::optional<std::filesystem::path> plugin_folder(const App& app);

// Any thread: "lr_heartbeat.txt" of that folder, else its "lr_plugin.log", was modified less
// than 180 whole seconds ago (a time in the future does not count).
bool lightroom_plugin_alive(const App& app);

// The sentence for work that waits for a plug-in that does not answer.
inline constexpr std::string_view k_plugin_not_answering =
    "Open Lightroom with Levelora enabled, then try again";

// The sentence for a request the plug-in did not answer.
std::string lightroom_no_answer_error();

} // namespace services::photo_qc
