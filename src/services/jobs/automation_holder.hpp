#pragma once

#include "util/guarded.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace services {
class App;
}

// Who holds the automation role as last seen: the role's check keeps it, the job list names the
// other Mac from it.
namespace services::automation_device {

// The outcome of a check.
struct AutomationHolder {
    enum class Kind { this_mac, another_mac, undetermined };
    Kind kind = Kind::undetermined;
    // Another Mac's display name.
    std::string name;
    bool operator==(const AutomationHolder&) const = default;
};

// The last check, answered from while it is less than 60 s old on the monotonic clock.
struct AutomationHolderCache {
    struct Entry {
        std::chrono::steady_clock::time_point checked_at;
        AutomationHolder holder;
    };
    util::Guarded<std::optional<Entry>> slot;
};

void remember_holder(App& app, AutomationHolder holder);
void forget_holder(App& app);
// The other Mac's name when the cache names one, whatever its age.
std::optional<std::string> cached_other_holder(App& app);

} // namespace services::automation_device
