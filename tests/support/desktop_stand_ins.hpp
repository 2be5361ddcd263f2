#pragma once

#include "platform/app_launcher.hpp"
#include "platform/desktop_activity.hpp"
#include "platform/desktop_opener.hpp"
#include "platform/processes.hpp"
#include "support/test_app.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Lightroom's process as the status and the restart see it, with the ways a real one answers a
// request to quit. Time is the test's clock.
class FakeLightroomProcess final : public platform::ProcessControl {
  public:
    enum class OnQuit {
        quits,
        // The user has not let this application control Lightroom.
        not_allowed,
        // The request cannot be made at all.
        fails,
        // Lightroom stays open (a dialog asks the user something).
        ignores,
        // Lightroom closes `close_after` after the request.
        quits_later,
    };

    explicit FakeLightroomProcess(const FakeClock& clock) : m_clock(clock) {}

    // Lightroom runs from now on, having run `elapsed` seconds (none: its start cannot be read).
    void start(std::optional<std::uint64_t> elapsed = 0, pid_t pid = 4242);
    void stop();
    void on_quit(OnQuit answer, std::chrono::milliseconds close_after = {});
    int quit_requests() const;

    std::optional<pid_t> find(const std::filesystem::path& program) const override;
    bool runs_program(pid_t pid, const std::filesystem::path& program) const override;
    std::uint64_t elapsed_seconds(pid_t pid) const override;
    platform::QuitAnswer ask_to_quit(pid_t pid, const std::filesystem::path& program) override;

  private:
    const FakeClock& m_clock;
    mutable std::mutex m_mutex;
    std::optional<pid_t> m_pid;
    std::optional<std::uint64_t> m_elapsed;
    std::chrono::steady_clock::time_point m_started{};
    OnQuit m_on_quit = OnQuit::quits;
    std::chrono::milliseconds m_close_after{};
    std::optional<std::chrono::steady_clock::time_point> m_closes_at;
    int m_quit_requests = 0;
};

// Records what it is asked to open; Lightroom's process may start as it opens.
class RecordingLauncher final : public platform::AppLauncher {
  public:
    struct Call {
        std::string bundle_id;
        platform::LaunchRequest request;
    };

    bool is_installed = true;
    std::optional<std::string> failure;
    // Started (and stopped nowhere) by each successful opening, when set.
    FakeLightroomProcess* starts = nullptr;
    // Called inside each opening before it answers, when set.
    std::function<void()> on_open;

    bool installed(std::string_view bundle_id) const override;
    util::Status open(std::string_view bundle_id, const platform::LaunchRequest& request) override;
    std::vector<Call> calls() const;

  private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

// Records what it is asked to show or open, and answers as told.
class RecordingOpener final : public platform::DesktopOpener {
  public:
    platform::OpenOutcome outcome = platform::OpenOutcome::opened;
    // Set: the opener "cannot be started", with this description.
    std::optional<std::string> failure;

    util::Result<platform::OpenOutcome> reveal(const std::filesystem::path& path) override;
    util::Result<platform::OpenOutcome> open(std::string_view target) override;
    // "reveal PATH" and "open TARGET", in order.
    std::vector<std::string> calls() const;

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// The desktop's word on who is at it, as the test sets it; no display answers until then.
class FakeDesktopActivity final : public platform::DesktopActivity {
  public:
    // None: no display answers.
    void set(std::optional<platform::UserActivity> activity);
    // The window with the focus is the process's, the user idle for `idle`.
    void focus(pid_t pid, std::chrono::milliseconds idle);
    int calls() const;

    std::optional<platform::UserActivity> current() override;

  private:
    mutable std::mutex m_mutex;
    std::optional<platform::UserActivity> m_activity;
    int m_calls = 0;
};

// Puts the four stand-ins into the App's desktop tools, with a sleep that moves the clock.
struct DesktopStandIns {
    explicit DesktopStandIns(TestApp& app);
    FakeLightroomProcess& lightroom;
    RecordingLauncher& launcher;
    RecordingOpener& opener;
    FakeDesktopActivity& activity;
};

} // namespace testing_support
