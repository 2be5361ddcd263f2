/*
 * Builds the full command table: each area adds its own names to one empty Registry, which is
 * returned by value. The start-up code keeps it until the process ends and dispatches each message
 * through it. Entries sit in a map sorted by name, so the order of the calls doesn't shape the
 * table. A new area needs its header and its call here; without the call, dispatch answers false
 * for its names.
 */
#include "main/dispatcher.hpp"

#include "commands/app.hpp"
#include "commands/auth.hpp"
#include "commands/autoenhance.hpp"
#include "commands/automation.hpp"
#include "commands/config.hpp"
#include "commands/import.hpp"
#include "commands/jobs.hpp"
#include "commands/lanes.hpp"
#include "commands/lightroom.hpp"
#include "commands/qc.hpp"
#include "commands/review.hpp"
#include "commands/scan.hpp"
#include "commands/shoots.hpp"
#include "commands/team.hpp"
#include "commands/thumbnails.hpp"
#include "commands/window.hpp"
#include "services/app/app.hpp"

namespace startup {

commands::Registry build_registry()
{
    commands::Registry registry;
    commands::register_window_commands(registry);
    commands::register_config_commands(registry);
    commands::register_app_commands(registry);
    commands::register_auth_commands(registry);
    commands::register_shoots_commands(registry);
    commands::register_team_commands(registry);
    commands::register_scan_commands(registry);
    commands::register_thumbnails_commands(registry);
    commands::register_review_commands(registry);
    commands::register_autoenhance_commands(registry);
    commands::register_import_commands(registry);
    commands::register_lanes_commands(registry);
    commands::register_jobs_commands(registry);
    commands::register_automation_commands(registry);
    commands::register_lightroom_commands(registry);
    commands::register_qc_commands(registry);
    return registry;
}

} // namespace startup
