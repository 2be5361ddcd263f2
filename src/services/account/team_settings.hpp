#pragma once

#include "services/records/routes.hpp"
#include "services/service/service_call.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

// The team's editing settings on the service: editors, default routes, folders, and the
// white-balance corrections.
namespace services::team_settings {

struct Editor {
    std::string id;
    std::string name;
    std::string send_path;
    std::string incoming_path;
    bool operator==(const Editor&) const = default;
};

struct TeamSettings {
    std::vector<Editor> editors;
    std::optional<routes::Routes> default_routes;
    std::optional<std::string> send_path;
    std::optional<std::string> return_path;
    // Within -40 to 40, and -25 to 25.
    std::optional<float> wb_warm_mired;
    std::optional<float> wb_magenta_tint;
};

// The settings reply read and cleaned: editors without an id dropped, names and folders
// trimmed, unnamed editors called "Editor {n}", folders from the first editor or the team,
// corrections limited to their ranges. Fails with the reader's explanation.
util::Result<TeamSettings> read_settings_reply(std::string_view body);

// Task (blocks for the call): the team's settings; none when the team has none (404). Fails
// with "not signed in" (signed_out, nothing sent) without a key, else with the client's
// explanation (network), "settings returned {code} {reason}" (by its status) or the reader's
// explanation (unreadable_reply).
service::CallResult<std::optional<TeamSettings>> fetch_team_settings(App& app, std::string_view api_key);

// The `editing_options` reply for the fetched settings (none: not available).
util::Json editing_options_json(const std::optional<TeamSettings>& settings);

// Task: the `editing_options` command; fails as `fetch_team_settings`.
service::CallResult<util::Json> editing_options(App& app);

} // namespace services::team_settings
