/*
 * Offers the state of the Lightroom plug-in and the actions on it. Status, install and restart run
 * as tasks and reply with JSON from lr::to_json; the two commands that open something run on the
 * dispatching thread and reply null or an error.
 */
#include "commands/lightroom.hpp"

#include "commands/registry.hpp"
#include "services/lightroom/lr_plugin_install.hpp"

namespace commands {

namespace lr = services::lr_plugin_install;

void register_lightroom_commands(Registry& registry)
{
    registry.add("lr_plugin_status", Mode::task,
                 [](services::App& app, const ArgReader&) -> util::Result<util::Json> {
                     return lr::to_json(lr::plugin_status(app));
                 });
    registry.add("lr_plugin_install", Mode::task,
                 [](services::App& app, const ArgReader&) -> util::Result<util::Json> {
                     // There is no PALOMEX_TRY here, unlike in lr_restart: whatever install_plugin
                     // returns goes through to_json into the reply, so the page has to read the
                     // outcome from the JSON.
                     return lr::to_json(lr::install_plugin(app, true));
                 });
    registry.add("lr_restart", Mode::task,
                 [](services::App& app, const ArgReader&) -> util::Result<util::Json> {
                     return lr::to_json(PALOMEX_TRY(lr::request_restart(app)));
                 });
    registry.add("lr_reveal_copy", Mode::spot,
                 [](services::App& app, const ArgReader&) -> util::Result<util::Json> {
                     PALOMEX_TRY_STATUS(lr::reveal_copy(app));
                     return nullptr;
                 });
    registry.add("lr_open_download", Mode::spot,
                 [](services::App& app, const ArgReader&) -> util::Result<util::Json> {
                     PALOMEX_TRY_STATUS(lr::open_download(app));
                     return nullptr;
                 });
}

} // namespace commands
