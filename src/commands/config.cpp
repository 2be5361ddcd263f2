/*
 * Reads and writes settings through the config store, on the dispatching thread.
 */
#include "commands/config.hpp"

#include "commands/registry.hpp"
#include "services/app/config_store.hpp"

namespace commands {

void register_config_commands(Registry& registry)
{
    registry.add("config_get", Mode::spot,
                 [](services::App& app, const ArgReader&) -> util::Result<util::Json> {
                     return services::config_store::load_config(app);
                 });
    registry.add("config_set", Mode::spot,
                 [](services::App& app, const ArgReader& args) -> util::Result<util::Json> {
                     std::string key = PALOMEX_TRY(args.text("key"));
                     // A value of whatever JSON type is taken, null included, but the key must be
                     // there: sending null reaches config_set, leaving `value` out fails first.
                     util::Json value = PALOMEX_TRY(args.any("value"));
                     PALOMEX_TRY_STATUS(services::config_store::config_set(app, key, value));
                     return nullptr;
                 });
}

} // namespace commands
