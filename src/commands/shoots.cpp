#include "commands/shoots.hpp"

#include "commands/registry.hpp"
#include "services/provider.hpp"

namespace commands {

void register_shoots_commands(Registry& registry)
{
    registry.add("shoots_list", Mode::task,
                 [](services::App& app, const ArgReader&) { return services::provider::shoots_list(app); });
}

} // namespace commands
