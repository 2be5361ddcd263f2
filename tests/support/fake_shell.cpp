/*
 * Records what the application asks of its window shell, so that a test can read it back or wait
 * for it. One mutex guards the writes to the events, exit code, tray menus and window-show count,
 * and the list readers return copies, so a test can look while other threads emit. An emit runs
 * the hook, records under the lock, then wakes the waiters.
 */
#include "support/fake_shell.hpp"

namespace testing_support {

int FakeShell::run(std::function<void()> on_start)
{
    if (on_start) {
        on_start();
    }
    // There is no event loop: run returns as soon as on_start does, with 0 unless exit has set a
    // code by then.
    return m_exit_code.value_or(0);
}

void FakeShell::set_before_emit(std::function<void(std::string_view)> hook)
{
    m_before_emit = std::move(hook);
}

void FakeShell::emit(std::string_view event, util::Json payload)
{
    // Called without the lock, so a hook that blocks to hold an event back does not stop other
    // threads from reading the events already recorded.
    if (m_before_emit) {
        m_before_emit(event);
    }
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back({std::string(event), std::move(payload)});
    }
    // The lock is released by now, so a woken waiter can take it straight away.
    m_changed.notify_all();
}

void FakeShell::exit(int code)
{
    std::lock_guard lock(m_mutex);
    m_exit_code = code;
}

std::vector<RecordedEvent> FakeShell::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

void FakeShell::clear_events()
{
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

std::vector<RecordedEvent> FakeShell::events_named(std::string_view name) const
{
    std::lock_guard lock(m_mutex);
    std::vector<RecordedEvent> out;
    for (const auto& e : m_events) {
        if (e.name == name) {
            out.push_back(e);
        }
    }
    return out;
}

bool FakeShell::wait_for_event(std::string_view name, std::chrono::milliseconds timeout,
                               std::size_t count) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        // Counted from the start at each wake, so events recorded before the wait count too, but
        // not those clear_events has dropped.
        std::size_t seen = 0;
        for (const auto& e : m_events) {
            seen += e.name == name ? 1 : 0;
        }
        return seen >= count;
    });
}

std::optional<int> FakeShell::exit_code() const
{
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

void FakeShell::set_tray_menu(std::vector<platform::TrayMenuItem> items)
{
    std::lock_guard lock(m_mutex);
    m_tray_menus.push_back(std::move(items));
}

void FakeShell::show_and_focus_main_window()
{
    std::lock_guard lock(m_mutex);
    ++m_window_shows;
}

std::vector<std::vector<platform::TrayMenuItem>> FakeShell::tray_menus() const
{
    std::lock_guard lock(m_mutex);
    return m_tray_menus;
}

int FakeShell::window_show_requests() const
{
    std::lock_guard lock(m_mutex);
    return m_window_shows;
}

} // namespace testing_support
