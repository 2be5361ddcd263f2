#pragma once

namespace commands {
class Registry;

// The application's own commands: `app_location`, `app_move_to_applications`, `set_autostart`
// and `autostart_enabled`.
void register_app_commands(Registry& registry);
} // namespace commands
