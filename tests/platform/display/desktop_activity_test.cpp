// Who is at the desktop, asked of a real (virtual) X display: the process of the window that has
// the focus as a window manager announces it, and the user's idle time; and from them, whether
// someone is working in Lightroom. Run under xvfb-run.
#include "platform/desktop_activity.hpp"
#include "services/queues/publish_worker.hpp"
#include "support/fake_lightroom.hpp"
#include "support/test_app.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <xcb/xcb.h>

namespace {

// One connection of the test's own, playing the window manager's part.
class FocusStage {
  public:
    FocusStage() : m_x(xcb_connect(nullptr, nullptr), &xcb_disconnect)
    {
        if (xcb_connection_has_error(m_x.get()) == 0) {
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_x.get())).data->root;
        }
    }

    bool connected() const { return xcb_connection_has_error(m_x.get()) == 0; }

    xcb_window_t window()
    {
        xcb_window_t id = xcb_generate_id(m_x.get());
        xcb_create_window(m_x.get(), XCB_COPY_FROM_PARENT, id, m_root, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        sync();
        return id;
    }
    void destroy(xcb_window_t window)
    {
        xcb_destroy_window(m_x.get(), window);
        sync();
    }
    void set_pid(xcb_window_t window, std::uint32_t pid)
    {
        set(window, "_NET_WM_PID", XCB_ATOM_CARDINAL, pid);
    }
    void set_active(xcb_window_t window) { set(m_root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, window); }

  private:
    void set(xcb_window_t on, const char* name, xcb_atom_t type, std::uint32_t value)
    {
        auto cookie = xcb_intern_atom(m_x.get(), 0, static_cast<std::uint16_t>(std::strlen(name)), name);
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
            xcb_intern_atom_reply(m_x.get(), cookie, nullptr), &std::free);
        ASSERT_TRUE(atom);
        xcb_change_property(m_x.get(), XCB_PROP_MODE_REPLACE, on, atom->atom, type, 32, 1, &value);
        sync();
    }
    // A round trip, so the server has done everything asked before.
    void sync() { std::free(xcb_get_input_focus_reply(m_x.get(), xcb_get_input_focus(m_x.get()), nullptr)); }

    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> m_x;
    xcb_window_t m_root = 0;
};

TEST(DesktopActivity, TellsTheProcessOfTheFocusedWindowAndHowLongTheUserHasBeenIdle)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    FocusStage stage;
    ASSERT_TRUE(stage.connected());
    auto desktop = platform::make_desktop_activity();

    xcb_window_t lightroom = stage.window();
    stage.set_pid(lightroom, 31337);
    stage.set_active(lightroom);
    auto first = desktop->current();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->focused_process, 31337);
    ASSERT_TRUE(first->idle);
    // Nobody touches the virtual display, so its idle time only grows.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto later = desktop->current();
    ASSERT_TRUE(later && later->idle);
    EXPECT_GE(*later->idle - *first->idle, std::chrono::milliseconds(250));

    // A window that names no process, no window at all, and one gone since it was announced.
    xcb_window_t anonymous = stage.window();
    stage.set_active(anonymous);
    EXPECT_EQ(desktop->current()->focused_process, std::nullopt);
    stage.set_active(XCB_WINDOW_NONE);
    EXPECT_EQ(desktop->current()->focused_process, std::nullopt);
    stage.set_active(lightroom);
    stage.destroy(lightroom);
    auto stale = desktop->current();
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->focused_process, std::nullopt);
    EXPECT_TRUE(stale->idle);
}

TEST(DesktopActivity, SomeoneIsWorkingInLightroomWhileItsProgramsWindowIsInFront)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    ::unsetenv("PALOMEX_LR_HOME");
    FocusStage stage;
    ASSERT_TRUE(stage.connected());
    testing_support::TestApp t;
    // Lightroom's program where the application looks for it, and the same program elsewhere.
    const std::filesystem::path program = testing_support::lightroom_executable(t.home);
    const std::filesystem::path elsewhere = t.root / "elsewhere" / program.filename();
    testing_support::install_fake_lightroom(program);
    testing_support::install_fake_lightroom(elsewhere);
    testing_support::FakeLightroom lightroom(program);
    testing_support::FakeLightroom other(elsewhere);

    xcb_window_t front = stage.window();
    stage.set_pid(front, static_cast<std::uint32_t>(lightroom.pid()));
    stage.set_active(front);
    EXPECT_TRUE(services::publish_queue::lightroom_in_use(*t));

    xcb_window_t another = stage.window();
    stage.set_pid(another, static_cast<std::uint32_t>(other.pid()));
    stage.set_active(another);
    EXPECT_FALSE(services::publish_queue::lightroom_in_use(*t));
}

} // namespace
