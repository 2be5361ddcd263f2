#pragma once

#include "commands/registry.hpp"

#include <string>

namespace services {
class App;
}

namespace commands {

// The panel's commands: show_window, hide_window, hide_window_now, set_dialog_open and
// select_folder (the native folder dialog), and quit_app.
void register_window_commands(Registry& registry);

// Main thread: what a choice in the menu-bar menu does. "sign_out" signs the account out and
// sends the page to its sign-in screen; "quit" ends the application; other ids do nothing.
void on_tray_menu_item(services::App& app, const std::string& id);

} // namespace commands
