/*
 * Hands the three automation commands to the device service as tasks and replies with what it
 * returns.
 */
#include "commands/automation.hpp"

#include "commands/registry.hpp"
#include "services/lightroom/automation_device.hpp"

namespace commands {

void register_automation_commands(Registry& registry)
{
    namespace automation = services::automation_device;
    registry.add("automation_enable", Mode::task,
                 [](services::App& app, const ArgReader& args) -> util::Result<util::Json> {
                     // Required: leaving `takeover` out fails the command, it doesn't count as
                     // false.
                     bool takeover = PALOMEX_TRY(args.boolean("takeover"));
                     return automation::automation_enable(app, takeover);
                 });
    registry.add("automation_disable", Mode::task, [](services::App& app, const ArgReader&) {
        // This lambda declares no return type, so the explicit wrapping gives it the Result that
        // run_handler returns.
        return util::Result<util::Json>(automation::automation_disable(app));
    });
    registry.add("automation_holder", Mode::task,
                 [](services::App& app, const ArgReader&) { return automation::automation_holder(app); });
}

} // namespace commands
