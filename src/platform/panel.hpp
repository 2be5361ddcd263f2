#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace platform {

// Points and sizes in the window system's logical units unless named physical.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

// A monitor in physical pixels (the part of it that windows may cover), with its scale factor.
struct MonitorInfo {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double scale = 1;
};

// What the panel needs of its window. Reads answer nothing when the window system cannot tell;
// changes are requests that the shell carries out on its main thread, in order.
class PanelWindow {
  public:
    virtual ~PanelWindow() = default;

    // The monitor that contains a logical point, if any.
    virtual std::optional<MonitorInfo> monitor_at(Point logical) = 0;
    virtual std::optional<MonitorInfo> window_monitor() = 0;
    virtual std::optional<MonitorInfo> primary_monitor() = 0;
    virtual std::optional<double> scale_factor() = 0;
    // Physical width of the window.
    virtual std::optional<double> width() = 0;
    // Physical position of the window's top-left corner.
    virtual std::optional<Point> position() = 0;
    // Physical position of the mouse pointer on the screen.
    virtual std::optional<Point> pointer() = 0;

    virtual void resize(double logical_width, double logical_height) = 0;
    virtual void move(Point logical) = 0;
    virtual void set_alpha(double alpha) = 0;
    virtual void show() = 0;
    virtual void focus() = 0;
};

// Where the panel goes, in logical units: docked at the monitor's right edge, or parked just
// beyond it.
struct Placement {
    double x_visible = 0;
    double x_hidden = 0;
    double y = 0;
    bool operator==(const Placement&) const = default;
};

// Chooses the monitor (under the point, else the window's, else the primary), makes the window
// its own width and the monitor's full height, and answers the placement; nothing (and no
// change) without a monitor.
std::optional<Placement> panel_placement(PanelWindow& window, std::optional<Point> point);

// Where a slide is at step k of 21: an ease-out cubic that lands exactly on `to`.
double slide_x(double from, double to, int step);

inline constexpr int k_slide_steps = 21;
inline constexpr std::chrono::milliseconds k_slide_interval{12};
inline constexpr Point k_parked{-9999, -9999};

// How slides run: each on a detached thread of its own by default; tests run them by hand.
struct SlideRunner {
    std::function<void(std::function<void()>)> start;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;

    static SlideRunner threads();
};

// The panel: its show and hide with their slides, the dialog flag, and the icon and focus
// handlers. Every show and hide starts a new generation; a slide stops at its next step once
// its generation has passed, so a show during a slide-out cancels it rather than letting it
// park the panel, invisible, while the panel counts as shown.
class Panel {
  public:
    explicit Panel(PanelWindow& window, SlideRunner runner = SlideRunner::threads());
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // Main thread. Animated show, on the monitor under `point` when one is given.
    void show(std::optional<Point> point);
    // Main thread. Animated hide; nothing while hidden or already hiding.
    void hide();
    // Main thread. Hides at once, without a slide.
    void hide_now();
    // Main thread. Gives the panel the focus where it stands; a hidden panel is a transparent
    // window far off the screen, so it slides in first rather than take the focus unseen.
    void bring_forward();
    // Any thread.
    void set_dialog_open(bool open);

    // Main thread: the window lost the focus.
    void focus_lost();
    // Main thread: the menu-bar icon was clicked with the left button (at its release).
    void icon_clicked();

    bool visible() const { return m_visible.load(); }
    bool hiding() const { return m_hiding.load(); }
    bool dialog_open() const { return m_dialog_open.load(); }

  private:
    PanelWindow& m_window;
    SlideRunner m_runner;
    std::mutex m_mutex;
    std::uint64_t m_generation = 0;
    std::atomic<bool> m_visible{false};
    std::atomic<bool> m_hiding{false};
    std::atomic<bool> m_dialog_open{false};
    std::optional<std::chrono::steady_clock::time_point> m_focus_hide_at;

    void slide_in(std::uint64_t generation, Placement placement);
    void slide_out(std::uint64_t generation, std::optional<Placement> placement, std::optional<Point> start);
    bool hide_locked();
};

} // namespace platform
