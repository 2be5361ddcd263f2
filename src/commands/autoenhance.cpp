/*
 * Passes lists of booking ids to the autoenhance service from tasks. Both commands answer null
 * once the list is read, so the reply doesn't tell how a single booking fared.
 */
#include "commands/autoenhance.hpp"

#include "commands/registry.hpp"
#include "services/import/autoenhance.hpp"
#include "util/log.hpp"

namespace commands {

void register_autoenhance_commands(Registry& registry)
{
    registry.add("autoenhance_reserve", Mode::task,
                 [](services::App& app, const ArgReader& args) -> util::Result<util::Json> {
                     auto ids = PALOMEX_TRY(args.text_list("bookingIds"));
                     services::autoenhance::reserve_autoenhance(app, ids);
                     return nullptr;
                 });
    registry.add("autoenhance_trigger", Mode::task,
                 [](services::App& app, const ArgReader& args) -> util::Result<util::Json> {
                     auto ids = PALOMEX_TRY(args.text_list("bookingIds"));
                     for (const auto& id : ids) {
                         auto started = services::autoenhance::trigger_autoenhance(app, id, {});
                         // A failed booking is logged and the loop goes on: with ids a, b and c, a
                         // failure of b still lets c be tried. An empty list starts nothing and
                         // answers null.
                         if (!started) {
                             util::log("autoenhance", "{}: {}", id, started.error());
                         }
                     }
                     return nullptr;
                 });
}

} // namespace commands
