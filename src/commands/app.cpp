#include "commands/app.hpp"

#include "commands/registry.hpp"
#include "services/app/autostart.hpp"
#include "services/app/bundle_location.hpp"

namespace commands {

namespace {

using services::App;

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
}

void register_autostart_commands(Registry& registry)
{
    registry.add(
        "set_autostart", Mode::spot, [](App& app, const ArgReader& args) -> util::Result<util::Json> {
            bool enabled = PALOMEX_TRY(args.boolean("enabled"));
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
    register_location_commands(registry);
    register_autostart_commands(registry);
}

} // namespace commands
