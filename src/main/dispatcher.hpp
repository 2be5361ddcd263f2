#pragma once

#include "commands/registry.hpp"

namespace startup {

// The full command table: every area's commands plus `quit_app`.
commands::Registry build_registry();

} // namespace startup
