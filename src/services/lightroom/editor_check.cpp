/*
 * Decides whether a script's image work can start, answering none for yes and otherwise a sentence
 * to show. Where Lightroom is found only its plug-in counts; the editing tools are not looked at.
 */
#include "services/lightroom/editor_check.hpp"

#include "services/lightroom/lightroom_desktop.hpp"
#include "services/lightroom/lightroom_heartbeat.hpp"
#include "services/tools/editing_tools.hpp"
#include "services/tools/photo_qc.hpp"

#include <fmt/core.h>

namespace services::photo_qc {

std::optional<std::string> scripts_editor_missing(App& app, std::string_view script)
{
    auto tools = editing_tools_status(app);
    if (!tools.ok || !tools.path) {
        return tools_not_ready_sentence(tools);
    }
    // Looked at after the tools, so when both are missing the sentence names the tools.
    if (!scripts_dir_with(app, script)) {
        return fmt::format("Couldn't find the photo QC scripts ({})", script);
    }
    return std::nullopt;
}

std::optional<std::string> editor_missing(App& app, std::string_view script)
{
    if (jobs::lightroom_found(app)) {
        if (lightroom_plugin_alive(app)) {
            return std::nullopt;
        }
        return std::string(k_plugin_not_answering);
    }
    return scripts_editor_missing(app, script);
}

} // namespace services::photo_qc
