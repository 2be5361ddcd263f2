#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A window as the X server reports it, through xwininfo.
struct XWindow {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool viewable = false;
};

// xwininfo with these arguments ("-root", "-id", "0x…").
std::optional<XWindow> x_window(const std::vector<std::string>& which);
// Palomex's panel: the window titled "Palomex" that is not the menu-bar icon's (the icon
// carries the same title).
std::optional<XWindow> palomex_panel_window();
// A picture of the whole screen; false when it could not be taken.
bool screenshot(const std::filesystem::path& file);

} // namespace testing_support
