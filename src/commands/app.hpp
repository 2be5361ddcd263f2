#pragma once

namespace commands {
class Registry;

// The application's own commands: `update_status`, `update_restart`, `app_location`,
// `app_move_to_applications`, `app_uninstall`, `set_autostart` and `autostart_enabled`.
void register_app_commands(Registry& registry);
} // namespace commands
