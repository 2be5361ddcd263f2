#pragma once

namespace commands {

class Registry;

// `scan_start`, `list_volumes` and `eject_volume`.
void register_scan_commands(Registry& registry);

} // namespace commands
