#pragma once

namespace commands {

class Registry;

// shoots_list and shoot_create.
void register_shoots_commands(Registry& registry);

} // namespace commands
