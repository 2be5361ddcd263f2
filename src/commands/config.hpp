#pragma once

namespace commands {
class Registry;

// `config_get` and `config_set`.
void register_config_commands(Registry& registry);
} // namespace commands
