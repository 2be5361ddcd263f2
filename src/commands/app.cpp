/*
 * Gives the page its commands for updates, for where the app sits on disk and for starting at
 * login, each a thin step from JSON arguments to a service call. The handlers here are all
 * Mode::spot, so Registry::dispatch runs them on its calling thread and replies before it returns;
 * a slow service call holds that thread. A service failure leaves early through the PALOMEX_TRY
 * macros and becomes the command's error, while a success with nothing to tell answers null.
 */
#include "commands/app.hpp"

#include "commands/registry.hpp"
#include "services/installation/autostart.hpp"
#include "services/installation/bundle_location.hpp"
#include "services/jobs/running_work.hpp"
#include "services/updates/updater.hpp"

namespace commands {

namespace {

using services::App;

void register_update_commands(Registry& registry)
{
    registry.add("update_status", Mode::spot, [](App& app, const ArgReader&) -> util::Result<util::Json> {
        return services::updater::to_json(services::updater::status(app));
    });
    registry.add("update_restart", Mode::spot, [](App& app, const ArgReader&) -> util::Result<util::Json> {
        // The work check goes in as a callback, so restart can ask for the state at the moment it
        // needs it, not when the command came in.
        PALOMEX_TRY_STATUS(services::updater::restart(
            app, [&app] { return services::jobs::work_is_running(app); }, services::updater::exec_program));
        return nullptr;
    });
}

void register_location_commands(Registry& registry)
{
    namespace location = services::bundle_location;
    registry.add("app_location", Mode::spot, [](App& app, const ArgReader&) -> util::Result<util::Json> {
        auto flags = location::location_flags(app);
        util::Json reply = util::Json::object();
        reply["shouldMove"] = flags.should_move;
        reply["replaces"] = flags.replaces;
        return reply;
    });
    registry.add("app_move_to_applications", Mode::spot,
                 [](App& app, const ArgReader&) -> util::Result<util::Json> {
                     PALOMEX_TRY_STATUS(location::move_to_applications(location::location_paths(app),
                                                                       location::default_end_hooks(app)));
                     return nullptr;
                 });
    registry.add("app_uninstall", Mode::spot, [](App& app, const ArgReader&) -> util::Result<util::Json> {
        auto hooks = location::default_end_hooks(app);
        // Replaces one of the default hooks, so it must come before uninstall gets them. The move
        // command passes the defaults unchanged.
        hooks.work_running = [&app] { return services::jobs::work_is_running(app); };
        PALOMEX_TRY_STATUS(location::uninstall(location::location_paths(app), hooks));
        return nullptr;
    });
}

void register_autostart_commands(Registry& registry)
{
    registry.add(
        "set_autostart", Mode::spot, [](App& app, const ArgReader& args) -> util::Result<util::Json> {
            bool enabled = PALOMEX_TRY(args.boolean("enabled"));
            // The reply is what set_autostart returns, not an echo of the `enabled` that was asked
            // for.
            return PALOMEX_TRY(
                services::autostart::set_autostart(app, services::autostart::login_item(app), enabled));
        });
    registry.add("autostart_enabled", Mode::spot, [](App& app, const ArgReader&) -> util::Result<util::Json> {
        return services::autostart::autostart_enabled(services::autostart::login_item(app));
    });
}

} // namespace

void register_app_commands(Registry& registry)
{
    register_update_commands(registry);
    register_location_commands(registry);
    register_autostart_commands(registry);
}

} // namespace commands
