/*
 * Reads `bookingIds` as a list of texts and passes it whole to the lanes service in a task,
 * replying with the service's answer.
 */
#include "commands/lanes.hpp"

#include "commands/registry.hpp"
#include "services/import/lanes.hpp"

namespace commands {

void register_lanes_commands(Registry& registry)
{
    registry.add("shoot_lanes", Mode::task,
                 [](services::App& app, const ArgReader& args) -> util::Result<util::Json> {
                     auto ids = PALOMEX_TRY(args.text_list("bookingIds"));
                     return services::lanes::shoot_lanes(app, ids);
                 });
}

} // namespace commands
