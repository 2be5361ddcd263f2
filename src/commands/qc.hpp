#pragma once

namespace commands {

class Registry;

// qc_export_shoot, qc_deliver_shoot.
void register_qc_commands(Registry& registry);

} // namespace commands
