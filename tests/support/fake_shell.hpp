#pragma once

#include "platform/window_shell.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct RecordedEvent {
    std::string name;
    util::Json payload;
};

// A window shell without a window: main-thread work runs at once on the calling thread,
// events are recorded, exit is remembered.
class FakeShell final : public platform::WindowShell {
  public:
    explicit FakeShell(std::filesystem::path resource_dir = {}) : m_resource_dir(std::move(resource_dir)) {}

    void set_command_handler(platform::CommandHandler handler) override { m_handler = std::move(handler); }
    int run(std::function<void()> on_start) override;
    void run_on_main(std::function<void()> work) override { work(); }
    void emit(std::string_view event, util::Json payload) override;
    void exit(int code) override;
    std::filesystem::path resource_dir() const override { return m_resource_dir; }
    void set_tray_menu(std::vector<platform::TrayMenuItem> items) override;
    void show_and_focus_main_window() override;
    void set_deep_link_receiver(platform::DeepLinkReceiver receiver) override
    {
        m_deep_links.set_receiver(std::move(receiver));
    }
    void report_deep_links(util::Json urls) override { m_deep_links.report(std::move(urls)); }

    // Runs before each event is recorded, on the emitting thread (a test holds an event back).
    void set_before_emit(std::function<void(std::string_view event)> hook);

    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_named(std::string_view name) const;
    // Forgets the events recorded so far.
    void clear_events();
    // Waits until an event of that name has arrived (`count` of them), up to the time-out.
    bool wait_for_event(std::string_view name, std::chrono::milliseconds timeout,
                        std::size_t count = 1) const;
    std::optional<int> exit_code() const;
    // Every menu installed, oldest first.
    std::vector<std::vector<platform::TrayMenuItem>> tray_menus() const;
    int window_show_requests() const;

  private:
    std::filesystem::path m_resource_dir;
    platform::CommandHandler m_handler;
    std::function<void(std::string_view)> m_before_emit;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;
    std::optional<int> m_exit_code;
    std::vector<std::vector<platform::TrayMenuItem>> m_tray_menus;
    int m_window_shows = 0;
    platform::DeepLinkInbox m_deep_links;
};

} // namespace testing_support
