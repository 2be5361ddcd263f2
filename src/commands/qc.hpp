#pragma once

#include "util/json.hpp"

namespace services {
class App;
}

namespace commands {

class Registry;

// The state of photo QC on this Mac: editing on, the editing tools, the scripts, the plug-in,
// the service's QC queue and the recent runs, keys in their written order.
util::Json qc_status_blocking(services::App& app);

// qc_status, qc_run_folder, qc_export_shoot, qc_deliver_shoot.
void register_qc_commands(Registry& registry);

} // namespace commands
