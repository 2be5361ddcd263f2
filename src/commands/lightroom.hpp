#pragma once

namespace commands {

class Registry;

// lr_plugin_status, lr_plugin_install, lr_restart, lr_reveal_copy, lr_open_download.
void register_lightroom_commands(Registry& registry);

} // namespace commands
