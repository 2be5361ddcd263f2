/*
 * Registers one task command, which reads no arguments and answers with what the team settings
 * service returns.
 */
#include "commands/team.hpp"

#include "commands/registry.hpp"
#include "services/account/team_settings.hpp"

namespace commands {

void register_team_commands(Registry& registry)
{
    registry.add("editing_options", Mode::task, [](services::App& app, const ArgReader&) {
        return services::team_settings::editing_options(app);
    });
}

} // namespace commands
