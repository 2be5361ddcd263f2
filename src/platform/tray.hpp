#pragma once

#include "platform/window_shell.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// What the menu-bar icon reports: a left click (at the button's release) and the id of a
// chosen menu item. Its menu opens on a right click only.
struct TrayEvents {
    std::function<void()> left_click;
    std::function<void(const std::string& id)> menu_item;
};

// The menu-bar icon "main" and its menu. Main thread only.
class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    // Replaces the items of the menu; the handler of `TrayEvents` stays.
    virtual void set_menu(const std::vector<TrayMenuItem>& items) = 0;
    // Whether a tray shows the icon; without one the icon cannot be clicked.
    virtual bool embedded() const = 0;
};

// The icon in the desktop's system tray (a status icon). Needs GTK to be initialised.
std::unique_ptr<TrayIcon> make_status_icon(TrayEvents events);

} // namespace platform
