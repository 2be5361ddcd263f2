#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace services {

// The key a visit is grouped by: the id of the booking it returns to, else its own id.
inline std::string_view visit_key(const std::optional<std::string>& parent_id, const std::string& id)
{
    return parent_id ? std::string_view(*parent_id) : std::string_view(id);
}

// Visits grouped into shoots: a booking and its return visits share a key (`visit_key`). Groups come in the
// order their keys first appear; each group's visits are in ascending `start_ms`, equal starts in input
// order, so a group's first visit is its earliest. The pointers are into `visits`.
template <class Visit, class KeyOf>
std::vector<std::vector<const Visit*>> group_visits(const std::vector<Visit>& visits, KeyOf key_of)
{
    std::vector<std::vector<const Visit*>> groups;
    std::unordered_map<std::string_view, std::size_t> by_key;
    for (const auto& visit : visits) {
        auto [it, added] = by_key.try_emplace(std::string_view(key_of(visit)), groups.size());
        if (added) {
            groups.emplace_back();
        }
        groups[it->second].push_back(&visit);
    }
    for (auto& group : groups) {
        std::stable_sort(group.begin(), group.end(),
                         [](const Visit* a, const Visit* b) { return a->start_ms < b->start_ms; });
    }
    return groups;
}

} // namespace services
