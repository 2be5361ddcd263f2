#pragma once

namespace commands {

class Registry;

// jobs_list.
void register_jobs_commands(Registry& registry);

} // namespace commands
