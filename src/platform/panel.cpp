/*
 * Slides a window in from beyond a monitor's right edge and back out, then parks it far away and
 * transparent. Showing and hiding change the state under m_mutex, take a new m_generation and hand
 * the slide to the runner; the slide locks the mutex again for each step and quits once its
 * generation is outdated. The window reports physical units but takes logical ones, so what it
 * reports is divided by a scale factor first.
 */
#include "platform/panel.hpp"

#include <thread>

namespace platform {

namespace {

// Clicking the menu-bar icon takes the focus from the panel first, which starts a hide; the
// click that follows at once is the same gesture and must not bring the panel back.
constexpr auto k_click_after_focus_hide = std::chrono::milliseconds(300);

std::optional<MonitorInfo> choose_monitor(PanelWindow& window, std::optional<Point> point)
{
    if (point) {
        if (auto m = window.monitor_at(*point)) {
            return m;
        }
    }
    if (auto m = window.window_monitor()) {
        return m;
    }
    return window.primary_monitor();
}

} // namespace

std::optional<Placement> panel_placement(PanelWindow& window, std::optional<Point> point)
{
    auto monitor = choose_monitor(window, point);
    if (!monitor) {
        return std::nullopt;
    }
    double s = monitor->scale > 0 ? monitor->scale : 1.0;
    double ws = window.scale_factor().value_or(s);
    if (ws <= 0) {
        ws = s;
    }
    double ww = window.width().value_or(0);
    window.resize(ww / ws, monitor->height / s);
    // For a monitor at x 0, 2880 wide at scale 2, and a window 800 wide at scale 2, right is 1440,
    // so the panel docks at 1040 and hides at 1464, 24 units past the edge.
    double right = monitor->x / s + monitor->width / s;
    return Placement{right - ww / ws, right + 24, monitor->y / s};
}

double slide_x(double from, double to, int step)
{
    if (step >= k_slide_steps) {
        return to;
    }
    // t is the share of steps still to go: at step 7 of 21 it is 2/3 and its cube 8/27, so the
    // window has covered 19/27 of the way, about 70%, after a third of the steps.
    double t = 1.0 - static_cast<double>(step) / k_slide_steps;
    return from + (to - from) * (1.0 - t * t * t);
}

SlideRunner SlideRunner::threads()
{
    return {
        [](std::function<void()> body) { std::thread(std::move(body)).detach(); },
        [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); },
        [] { return std::chrono::steady_clock::now(); },
    };
}

Panel::Panel(PanelWindow& window, SlideRunner runner) : m_window(window), m_runner(std::move(runner)) {}

void Panel::show(std::optional<Point> point)
{
    std::lock_guard lock(m_mutex);
    std::uint64_t generation = ++m_generation;
    m_hiding = false;
    m_visible = true;
    m_focus_hide_at.reset();
    auto placement = panel_placement(m_window, point);
    m_window.set_alpha(1.0);
    if (!placement) {
        m_window.show();
        m_window.focus();
        return;
    }
    // The window goes to the start of the slide before it is shown, so that it does not flash at
    // the place where it stood.
    m_window.move({placement->x_hidden, placement->y});
    m_window.show();
    m_window.focus();
    m_runner.start([this, generation, p = *placement] { slide_in(generation, p); });
}

void Panel::hide()
{
    std::lock_guard lock(m_mutex);
    hide_locked();
}

bool Panel::hide_locked()
{
    // The caller must hold m_mutex. m_visible is tested first: on a hidden panel the exchange
    // would set m_hiding with no slide to clear it.
    if (!m_visible || m_hiding.exchange(true)) {
        return false;
    }
    m_visible = false;
    std::uint64_t generation = ++m_generation;
    auto placement = panel_placement(m_window, std::nullopt);
    std::optional<Point> start;
    if (auto pos = m_window.position()) {
        double ws = m_window.scale_factor().value_or(1.0);
        if (ws <= 0) {
            ws = 1.0;
        }
        start = Point{pos->x / ws, pos->y / ws};
    }
    m_runner.start([this, generation, placement, start] { slide_out(generation, placement, start); });
    return true;
}

void Panel::hide_now()
{
    std::lock_guard lock(m_mutex);
    // A slide still running would otherwise move the transparent window back over the screen.
    ++m_generation;
    m_visible = false;
    m_window.set_alpha(0.0);
    m_window.move(k_parked);
}

void Panel::bring_forward()
{
    if (!m_visible) {
        show(std::nullopt);
        return;
    }
    std::lock_guard lock(m_mutex);
    m_window.show();
    m_window.focus();
}

void Panel::set_dialog_open(bool open)
{
    m_dialog_open = open;
}

void Panel::focus_lost()
{
    if (m_dialog_open) {
        return;
    }
    std::lock_guard lock(m_mutex);
    // Only a hide that starts here is timed; one begun by hide() leaves m_focus_hide_at empty, so
    // a click during its slide shows the panel again.
    if (hide_locked()) {
        m_focus_hide_at = m_runner.now();
    }
}

void Panel::icon_clicked()
{
    if (m_visible) {
        hide();
        return;
    }
    {
        // The lock must end with this block, because show() takes the same non-recursive mutex.
        std::lock_guard lock(m_mutex);
        if (m_hiding && m_focus_hide_at && m_runner.now() - *m_focus_hide_at < k_click_after_focus_hide) {
            return;
        }
    }
    std::optional<Point> point;
    if (auto pointer = m_window.pointer()) {
        double ws = m_window.scale_factor().value_or(1.0);
        if (ws <= 0) {
            ws = 1.0;
        }
        point = Point{pointer->x / ws, pointer->y / ws};
    }
    show(point);
}

void Panel::slide_in(std::uint64_t generation, Placement placement)
{
    for (int step = 1; step <= k_slide_steps; ++step) {
        {
            std::lock_guard lock(m_mutex);
            if (m_hiding || m_generation != generation) {
                return;
            }
            m_window.move({slide_x(placement.x_hidden, placement.x_visible, step), placement.y});
        }
        m_runner.sleep(k_slide_interval);
    }
}

void Panel::slide_out(std::uint64_t generation, std::optional<Placement> placement,
                      std::optional<Point> start)
{
    // Without a placement or a start position there is nothing to slide between, and the panel is
    // parked at once.
    if (placement && start) {
        for (int step = 1; step <= k_slide_steps; ++step) {
            {
                std::lock_guard lock(m_mutex);
                if (m_generation != generation) {
                    return;
                }
                m_window.move({slide_x(start->x, placement->x_hidden, step), start->y});
            }
            m_runner.sleep(k_slide_interval);
        }
    }
    std::lock_guard lock(m_mutex);
    // Checked again because a show may have come during the last sleep; parking then would take a
    // shown panel off the screen.
    if (m_generation != generation) {
        return;
    }
    m_window.set_alpha(0.0);
    m_window.move(k_parked);
    m_hiding = false;
}

} // namespace platform
