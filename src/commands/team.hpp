#pragma once

namespace commands {

class Registry;

// editing_options.
void register_team_commands(Registry& registry);

} // namespace commands
