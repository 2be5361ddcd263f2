#pragma once

#include "commands/registry.hpp"

namespace startup {

// The full command table: every area's commands.
commands::Registry build_registry();

} // namespace startup
