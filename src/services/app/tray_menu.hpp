#pragma once

namespace services {
class App;
}

namespace services::tray_menu {

// Any thread: builds the menu-bar menu afresh and installs it. Signed in: the stored e-mail as
// a disabled item (when not empty), "Sign Out", "Quit Palomex"; signed out: "Quit Palomex".
void build(App& app, bool signed_in);

} // namespace services::tray_menu
