#pragma once

namespace commands {

class Registry;

// shoot_lanes.
void register_lanes_commands(Registry& registry);

} // namespace commands
