#pragma once

namespace commands {

class Registry;

// import_start, import_cancel.
void register_import_commands(Registry& registry);

} // namespace commands
