#pragma once

#include "platform/login_item.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <optional>

namespace services {
class App;
}

// The login item that starts Palomex when the user logs in: registered once by start-up,
// refreshed while it is on, and switched on and off by the user.
namespace services::autostart {

// The application's login item: the autostart entry that starts the program folder's
// launcher, or the running executable when there is no launcher.
platform::LoginItem& login_item(App& app);

// The entry an earlier version left under its old name, when there is a configuration folder.
std::optional<std::filesystem::path> old_entry_path(const App& app);

// Whether `autostartDecided` holds the boolean true.
bool decided(App& app);
// Stores `autostartDecided` as true.
void mark_decided(App& app);

// The start-up registration: nothing while the program runs from a place it should be moved
// out of; an old entry is replaced by the login item; an undecided login item is switched on
// once, a decided one is only refreshed while it is on.
void register_at_startup(App& app, platform::LoginItem& item, bool should_move,
                         const std::optional<std::filesystem::path>& old_entry);
void register_at_startup(App& app);

// `set_autostart`: the login item's state after the change, or the facility's failure.
util::Result<bool> set_autostart(App& app, platform::LoginItem& item, bool enabled);

// `autostart_enabled`: false when the facility cannot tell.
bool autostart_enabled(platform::LoginItem& item);

} // namespace services::autostart
