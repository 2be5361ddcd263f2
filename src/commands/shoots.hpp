#pragma once

namespace commands {

class Registry;

// shoots_list.
void register_shoots_commands(Registry& registry);

} // namespace commands
