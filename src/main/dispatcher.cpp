#include "main/dispatcher.hpp"

#include "commands/auth.hpp"
#include "commands/config.hpp"
#include "commands/review.hpp"
#include "commands/scan.hpp"
#include "commands/shoots.hpp"
#include "commands/team.hpp"
#include "commands/thumbnails.hpp"
#include "services/app/app.hpp"

namespace startup {

namespace {

void register_quit(commands::Registry& registry)
{
    // Pending settings are written before the loop ends; background work is left to end
    // with the process.
    registry.add("quit_app", commands::Mode::spot, [](services::App& app, const commands::ArgReader&) {
        app.quit(0);
        return util::Result<util::Json>(nullptr);
    });
}

} // namespace

commands::Registry build_registry()
{
    commands::Registry registry;
    register_quit(registry);
    commands::register_config_commands(registry);
    commands::register_auth_commands(registry);
    commands::register_shoots_commands(registry);
    commands::register_team_commands(registry);
    commands::register_scan_commands(registry);
    commands::register_thumbnails_commands(registry);
    commands::register_review_commands(registry);
    return registry;
}

} // namespace startup
