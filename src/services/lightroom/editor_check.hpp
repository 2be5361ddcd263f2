#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace services {
class App;
}

// Who does a script's image work on this machine: Lightroom with the plug-in where Lightroom is
// found, else the shipped script itself with the editing tools.
namespace services::photo_qc {

// For a machine without Lightroom: none when the editing tools are ready and a scripts folder
// holds `script`, else the sentence that names what is missing here.
std::optional<std::string> scripts_editor_missing(App& app, std::string_view script);

// None when the work may go ahead now: where Lightroom is found, its plug-in answers (else
// "Open Lightroom with Levelora enabled, then try again"); elsewhere as scripts_editor_missing.
std::optional<std::string> editor_missing(App& app, std::string_view script);

} // namespace services::photo_qc
