/*
 * Shares one cache slot of the app's state between three functions: a check replaces the entry,
 * forgetting empties it, and the lookup reads it under the slot's lock.
 */
#include "services/jobs/automation_holder.hpp"

#include "services/app/app.hpp"

namespace services::automation_device {

void remember_holder(App& app, AutomationHolder holder)
{
    app.state<AutomationHolderCache>().slot.replace(
        AutomationHolderCache::Entry{app.clock().steady_now(), std::move(holder)});
}

void forget_holder(App& app)
{
    app.state<AutomationHolderCache>().slot.replace(std::nullopt);
}

std::optional<std::string> cached_other_holder(App& app)
{
    auto entry = app.state<AutomationHolderCache>().slot.lock();
    // An empty slot, this Mac and an undetermined check all give none.
    if (*entry && (*entry)->holder.kind == AutomationHolder::Kind::another_mac) {
        return (*entry)->holder.name;
    }
    return std::nullopt;
}

} // namespace services::automation_device
