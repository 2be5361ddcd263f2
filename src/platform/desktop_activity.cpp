/*
 * Reports which process owns the active window and how long input has been idle, both asked of the
 * X server over one short-lived connection. A call connects, steps to the root window of the
 * default screen and hands that root to two helpers. Each helper returns none on its own failure,
 * so one answer can be known without the other. The connection's error state is checked before the
 * questions and again after them, and nothing is kept between calls.
 */
#include "platform/desktop_activity.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

namespace platform {

namespace {

// XCB rather than Xlib: its errors come back with each reply instead of going to a handler
// shared by the whole process (which the window shell's toolkit installs its own of).
template <class T> using XcbOwnedReply = std::unique_ptr<T, decltype(&std::free)>;

// XCB allocates replies with malloc and leaves them to the caller, hence free as the deleter; a
// null reply is skipped by unique_ptr.
template <class T> XcbOwnedReply<T> own_xcb_reply(T* reply)
{
    return XcbOwnedReply<T>(reply, &std::free);
}

std::optional<xcb_atom_t> existing_x_atom(xcb_connection_t* x, const char* name)
{
    // The 1 asks for existing names only: the server answers NONE for an unknown name instead of
    // creating it.
    auto cookie = xcb_intern_atom(x, 1, static_cast<std::uint16_t>(std::strlen(name)), name);
    auto reply = own_xcb_reply(xcb_intern_atom_reply(x, cookie, nullptr));
    if (!reply || reply->atom == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    return reply->atom;
}

// The first 32-bit value of a window's property of that type; none when the window is gone or
// the property is missing or of another form.
std::optional<std::uint32_t> window_property_value(xcb_connection_t* x, xcb_window_t window,
                                                   xcb_atom_t property, xcb_atom_t type)
{
    // Reads without deleting (the first 0), from offset 0, at most one 32-bit unit.
    auto cookie = xcb_get_property(x, 0, window, property, type, 0, 1);
    xcb_generic_error_t* error = nullptr;
    auto reply = own_xcb_reply(xcb_get_property_reply(x, cookie, &error));
    std::free(error);
    // A property of another type comes back with its real format but no value, so the length is
    // checked too.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_property_value(reply.get()), sizeof value);
    return value;
}

std::optional<pid_t> focused_window_process(xcb_connection_t* x, xcb_window_t root)
{
    auto active = existing_x_atom(x, "_NET_ACTIVE_WINDOW");
    auto wm_pid = existing_x_atom(x, "_NET_WM_PID");
    if (!active || !wm_pid) {
        return std::nullopt;
    }
    auto window = window_property_value(x, root, *active, XCB_ATOM_WINDOW);
    if (!window || *window == XCB_WINDOW_NONE) {
        return std::nullopt;
    }
    auto pid = window_property_value(x, *window, *wm_pid, XCB_ATOM_CARDINAL);
    // A value above pid_t's maximum would turn negative in the cast: 4294967295 would become -1.
    if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return std::nullopt;
    }
    return static_cast<pid_t>(*pid);
}

std::optional<std::chrono::milliseconds> screen_saver_idle_time(xcb_connection_t* x, xcb_window_t root)
{
    // The connection owns this data, so it is not freed. Querying an absent extension would put
    // the whole connection into its error state, losing the focused process too.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x, &xcb_screensaver_id);
    if (extension == nullptr || extension->present == 0) {
        return std::nullopt;
    }
    auto cookie = xcb_screensaver_query_info(x, root);
    auto reply = own_xcb_reply(xcb_screensaver_query_info_reply(x, cookie, nullptr));
    if (!reply) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(reply->ms_since_user_input);
}

class XDesktopActivity final : public DesktopActivity {
  public:
    std::optional<UserActivity> current() override
    {
        int screen_number = 0;
        std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> x(xcb_connect(nullptr, &screen_number),
                                                                       &xcb_disconnect);
        // xcb_connect returns an object even when it fails, so the error state is what tells.
        if (!x || xcb_connection_has_error(x.get()) != 0) {
            return std::nullopt;
        }
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(x.get()));
        // A display named ":0.1" gives screen_number 1, so one step is taken; with a single
        // screen, rem is then 0 and the answer is none.
        for (int i = 0; i < screen_number && screens.rem > 0; ++i) {
            xcb_screen_next(&screens);
        }
        if (screens.rem <= 0) {
            return std::nullopt;
        }
        xcb_window_t root = screens.data->root;
        UserActivity activity;
        activity.focused_process = focused_window_process(x.get(), root);
        activity.idle = screen_saver_idle_time(x.get(), root);
        // A display that went away part way told nothing reliable.
        if (xcb_connection_has_error(x.get()) != 0) {
            return std::nullopt;
        }
        return activity;
    }
};

} // namespace

std::unique_ptr<DesktopActivity> make_desktop_activity()
{
    return std::make_unique<XDesktopActivity>();
}

} // namespace platform
