#pragma once

namespace commands {

class Registry;

// automation_enable, automation_disable and automation_holder.
void register_automation_commands(Registry& registry);

} // namespace commands
