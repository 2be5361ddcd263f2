#pragma once

namespace commands {

class Registry;

// autoenhance_reserve, autoenhance_trigger.
void register_autoenhance_commands(Registry& registry);

} // namespace commands
