#pragma once

namespace services {
class App;
}

namespace services::tray_menu {

enum class Account { signed_out, signed_in };

// Any thread: builds the menu-bar menu afresh and installs it. Signed in: the stored e-mail as
// a disabled item (when not empty), "Sign Out", "Quit Palomex"; signed out: "Quit Palomex".
void build(App& app, Account account);

} // namespace services::tray_menu
