#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace platform {

// What the desktop tells of the person at this machine.
struct UserActivity {
    // The process that owns the window with the focus; none when no window has it or the window
    // names no process.
    std::optional<pid_t> focused_process;
    // Time since the last keyboard or pointer input; none when the desktop cannot tell.
    std::optional<std::chrono::milliseconds> idle;

    bool operator==(const UserActivity&) const = default;
};

// Who is at the desktop, asked afresh on each call.
class DesktopActivity {
  public:
    virtual ~DesktopActivity() = default;

    // Any thread (blocks for a few round trips to the display). None when no display answers.
    virtual std::optional<UserActivity> current() = 0;
};

// The X display that DISPLAY names: the window of its _NET_ACTIVE_WINDOW with that window's
// _NET_WM_PID, and the screen-saver extension's idle time. Each call opens its own connection,
// so a display that comes or goes later is seen.
std::unique_ptr<DesktopActivity> make_desktop_activity();

} // namespace platform
