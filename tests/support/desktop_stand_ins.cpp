/*
 * Replaces the application's process control, launcher, opener and activity probe with fakes that
 * a test scripts and then questions. DesktopStandIns moves the fakes into the App's desktop tools
 * and keeps references to them. The fake process takes its time from the test's clock, and the
 * installed sleep advances that same clock, so waiting code runs through its delays without real
 * waiting. Mutexes guard the recorded calls and the scripted process and activity state.
 */
#include "support/desktop_stand_ins.hpp"

#include "services/lightroom/lightroom_desktop.hpp"
#include "support/fake_lightroom.hpp"

namespace testing_support {

void FakeLightroomProcess::start(std::optional<std::uint64_t> elapsed, pid_t pid)
{
    std::lock_guard lock(m_mutex);
    m_pid = pid;
    m_elapsed = elapsed;
    m_started = m_clock.steady_now();
    // A close planned by an earlier quits_later would otherwise make find() report the new process
    // as gone.
    m_closes_at.reset();
}

void FakeLightroomProcess::stop()
{
    std::lock_guard lock(m_mutex);
    m_pid.reset();
}

void FakeLightroomProcess::on_quit(OnQuit answer, std::chrono::milliseconds close_after)
{
    std::lock_guard lock(m_mutex);
    m_on_quit = answer;
    m_close_after = close_after;
}

int FakeLightroomProcess::quit_requests() const
{
    std::lock_guard lock(m_mutex);
    return m_quit_requests;
}

std::optional<pid_t> FakeLightroomProcess::find(const std::filesystem::path&) const
{
    std::lock_guard lock(m_mutex);
    // No timer ends the process; its closing is worked out at each look-up. With a close_after of
    // 3 s, find() still gives the pid 2 s after the request and none from 3 s on.
    if (m_closes_at && m_clock.steady_now() >= *m_closes_at) {
        return std::nullopt;
    }
    return m_pid;
}

bool FakeLightroomProcess::runs_program(pid_t pid, const std::filesystem::path& program) const
{
    // No lock is taken here because find() takes the mutex itself and std::mutex is not recursive.
    // An empty result equals no pid, so a stopped process yields false.
    return find(program) == pid;
}

std::uint64_t FakeLightroomProcess::elapsed_seconds(pid_t) const
{
    std::lock_guard lock(m_mutex);
    if (!m_elapsed) {
        return 0;
    }
    // The cast drops fractions: started with 100 and the clock moved on by 2500 ms, the answer is
    // 102.
    auto since = std::chrono::duration_cast<std::chrono::seconds>(m_clock.steady_now() - m_started);
    return *m_elapsed + static_cast<std::uint64_t>(since.count());
}

platform::QuitAnswer FakeLightroomProcess::ask_to_quit(pid_t pid, const std::filesystem::path&)
{
    std::lock_guard lock(m_mutex);
    ++m_quit_requests;
    // A stopped process has no pid and so also counts as gone; the request has been counted by
    // then.
    if (m_pid != pid) {
        return {platform::QuitRequest::gone, {}};
    }
    switch (m_on_quit) {
    case OnQuit::quits:
        m_pid.reset();
        return {platform::QuitRequest::sent, {}};
    case OnQuit::not_allowed:
        return {platform::QuitRequest::not_allowed, "Operation not permitted"};
    case OnQuit::fails:
        return {platform::QuitRequest::failed, "No such process group"};
    case OnQuit::ignores:
        return {platform::QuitRequest::sent, {}};
    case OnQuit::quits_later:
        m_closes_at = m_clock.steady_now() + m_close_after;
        return {platform::QuitRequest::sent, {}};
    }
    return {platform::QuitRequest::failed, {}};
}

bool RecordingLauncher::installed(std::string_view) const
{
    return is_installed;
}

util::Status RecordingLauncher::open(std::string_view bundle_id, const platform::LaunchRequest& request)
{
    {
        // The lock covers just the recording, so that on_open can call calls() without a deadlock.
        std::lock_guard lock(m_mutex);
        m_calls.push_back({std::string(bundle_id), request});
    }
    if (on_open) {
        on_open();
    }
    // Read after the hook, so on_open can still decide whether this opening fails.
    if (failure) {
        return util::fail(*failure);
    }
    // A process already running keeps its pid and start time. The fake's find() ignores the path,
    // hence the empty one.
    if (starts != nullptr && !starts->find({})) {
        starts->start();
    }
    return {};
}

std::vector<RecordingLauncher::Call> RecordingLauncher::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

util::Result<platform::OpenOutcome> RecordingOpener::reveal(const std::filesystem::path& path)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back("reveal " + path.string());
    // The call is recorded before this check, so failed attempts show up in calls() too.
    if (failure) {
        return util::fail(*failure);
    }
    return outcome;
}

util::Result<platform::OpenOutcome> RecordingOpener::open(std::string_view target)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back("open " + std::string(target));
    if (failure) {
        return util::fail(*failure);
    }
    return outcome;
}

std::vector<std::string> RecordingOpener::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void FakeDesktopActivity::set(std::optional<platform::UserActivity> activity)
{
    std::lock_guard lock(m_mutex);
    m_activity = activity;
}

void FakeDesktopActivity::focus(pid_t pid, std::chrono::milliseconds idle)
{
    set(platform::UserActivity{pid, idle});
}

int FakeDesktopActivity::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::optional<platform::UserActivity> FakeDesktopActivity::current()
{
    std::lock_guard lock(m_mutex);
    ++m_calls;
    return m_activity;
}

namespace {

template <class T, class Base> T& install(std::unique_ptr<Base>& slot, std::unique_ptr<T> stand_in)
{
    // The reference is taken before the move and stays valid after it, since only ownership passes
    // to the slot. It lasts until the slot is replaced or destroyed.
    T& ref = *stand_in;
    slot = std::move(stand_in);
    return ref;
}

} // namespace

DesktopStandIns::DesktopStandIns(TestApp& app)
    : lightroom(install(app->state<services::jobs::DesktopTools>().processes,
                        std::make_unique<FakeLightroomProcess>(app.clock))),
      launcher(install(app->state<services::jobs::DesktopTools>().launcher,
                       std::make_unique<RecordingLauncher>())),
      opener(install(app->state<services::jobs::DesktopTools>().opener, std::make_unique<RecordingOpener>())),
      activity(install(app->state<services::jobs::DesktopTools>().activity,
                       std::make_unique<FakeDesktopActivity>()))
{
    auto& tools = app->state<services::jobs::DesktopTools>();
    tools.lightroom_executable = lightroom_executable(app.home);
    // The clock is captured by reference, so `app` must outlive any use of this sleep. Advancing
    // the clock is also what brings a quits_later close due.
    tools.sleep = [&clock = app.clock](std::chrono::milliseconds how_long) {
        clock.advance(how_long);
        return true;
    };
}

} // namespace testing_support
