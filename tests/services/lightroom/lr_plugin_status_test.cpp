#include "services/jobs/jobs.hpp"
#include "services/jobs/qc_runs.hpp"
#include "services/lightroom/lightroom_desktop.hpp"
#include "services/lightroom/lr_plugin_install.hpp"
#include "services/lightroom/lr_plugin_status.hpp"
#include "support/desktop_stand_ins.hpp"
#include "support/fake_lightroom.hpp"
#include "support/lightroom_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
namespace lr = services::lr_plugin_install;
using namespace std::chrono_literals;
using testing_support::DesktopStandIns;
using testing_support::FakeLightroomProcess;
using testing_support::ship_plugin;
using testing_support::TestApp;

namespace {

// The tests compare these texts in full, so a change of wording in the application has to be made
// here too.
constexpr const char* k_slow = "Lightroom hasn't closed. It may be asking you something, so take a look. "
                               "Palomex reopens it once it closes.";
constexpr const char* k_not_allowed =
    "Palomex isn't allowed to quit Lightroom. Quit it yourself and Palomex reopens it.";
constexpr const char* k_could_not_ask =
    "Couldn't ask Lightroom to quit. Quit it yourself and Palomex reopens it.";

// "restart" and "restartError" of every status sent, in order.
std::vector<std::pair<std::string, std::string>> phases(const TestApp& app)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& event : app.shell.events_named("lr-plugin:update")) {
        // A null becomes "-", so a pair of two dashes stands for a status with no restart under
        // way and no error.
        auto text = [](const util::Json& v) { return v.is_null() ? std::string("-") : v.get<std::string>(); };
        out.emplace_back(text(event.payload["restart"]), text(event.payload["restartError"]));
    }
    return out;
}

class PluginStatus : public ::testing::Test {
  protected:
    TestApp app;
    DesktopStandIns desktop{app};
    fs::path target = lr::adobe_support_dirs(app.home).modules / "Levelora.lrplugin";

    // Puts the shipped plug-in where the application looks for it; an installation run then has a
    // source to copy from.
    PluginStatus() { ship_plugin(app); }
};

TEST_F(PluginStatus, BeforeAnyRunTheStatusIsBlankWithEveryKeyInOrder)
{
    EXPECT_EQ(
        lr::to_json(lr::plugin_status(*app)).dump(),
        R"({"state":"","path":null,"conflictKind":null,"version":null,"error":null,"disabled":false,)"
        R"("lightroomInstalled":false,"lightroomRunning":false,"alive":false,"restartNeeded":false,)"
        R"("updatePending":false,"updatedAt":null,"restart":null,"restartError":null,"presetsMissing":[]})");
}

TEST_F(PluginStatus, AnInstallationRunStoresItsOutcomeAndSendsIt)
{
    auto status = lr::install_plugin(*app, true);
    EXPECT_EQ(status.state, "installed");
    EXPECT_EQ(status.path, target.string());
    EXPECT_TRUE(status.lightroom_installed);
    EXPECT_TRUE(status.presets_missing.empty());
    EXPECT_TRUE(fs::is_regular_file(target / "Info.lua"));
    auto sent = app.shell.events_named("lr-plugin:update");
    ASSERT_EQ(sent.size(), 1u);
    // The event, the returned status and the stored one must agree, so a listener and a later
    // reader see the same thing.
    EXPECT_EQ(sent[0].payload, lr::to_json(status));
    EXPECT_EQ(lr::plugin_status(*app), status);
}

TEST_F(PluginStatus, LightroomRemovedAfterTheCopyWentInIsToldAsGone)
{
    ASSERT_TRUE(lr::install_plugin(*app, true).lightroom_installed);
    // Whether Lightroom is installed is asked again at each reading of the status, while the state
    // of the copy stays as the last run stored it.
    desktop.launcher.is_installed = false;
    auto status = lr::plugin_status(*app);
    EXPECT_EQ(status.state, "installed");
    EXPECT_FALSE(status.lightroom_installed);
    desktop.launcher.is_installed = true;
    EXPECT_TRUE(lr::plugin_status(*app).lightroom_installed);
}

TEST_F(PluginStatus, WithoutForceOrEditingOnThisMacNothingIsInstalledWhereNoCopyIs)
{
    auto status = lr::install_plugin(*app, false);
    EXPECT_EQ(status.state, "missing");
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(PluginStatus, AChangeWhileLightroomRunsNeedsARestartUntilThatLightroomIsGone)
{
    desktop.lightroom.start(100);
    // Lightroom had been running for 100 s when the copy went in, so it cannot have loaded it.
    EXPECT_TRUE(lr::install_plugin(*app, true).restart_needed);
    app.clock.advance(30s);
    EXPECT_TRUE(lr::plugin_status(*app).restart_needed);
    desktop.lightroom.stop();
    EXPECT_FALSE(lr::plugin_status(*app).restart_needed);
    // A running time of 1,000 s would place this start long before the change of 30 s ago. The
    // answer is still no, because the reading made while Lightroom was closed has already cleared
    // the need.
    desktop.lightroom.start(1000);
    EXPECT_FALSE(lr::plugin_status(*app).restart_needed);
}

TEST_F(PluginStatus, ALightroomStartedAfterTheChangeHasLoadedIt)
{
    desktop.lightroom.start(100);
    lr::install_plugin(*app, true);
    app.clock.advance(20s);
    // Seen 20 s after the change and running for 5 s, this process started 15 s after the change
    // and so has loaded the new copy.
    desktop.lightroom.start(5, 5151);
    EXPECT_FALSE(lr::plugin_status(*app).restart_needed);
    // Cleared for good: the same process is not asked again.
    app.clock.advance(1s);
    EXPECT_FALSE(lr::plugin_status(*app).restart_needed);
}

TEST_F(PluginStatus, ALightroomWhoseRunningTimeCannotBeReadCountsAsJustStarted)
{
    desktop.lightroom.start(std::nullopt);
    auto status = lr::install_plugin(*app, true);
    EXPECT_TRUE(status.lightroom_running);
    EXPECT_TRUE(status.restart_needed);
    // With no running time the start is taken as the moment of asking. At the moment of the change
    // the two are equal and a restart is needed; 1 ms later the start falls after the change and
    // it is not.
    app.clock.advance(1ms);
    status = lr::plugin_status(*app);
    EXPECT_TRUE(status.lightroom_running);
    EXPECT_FALSE(status.restart_needed);
}

TEST_F(PluginStatus, AnUpdateReplacingACopySetsUpdatedAt)
{
    lr::install_plugin(*app, true);
    // The first installation replaces nothing, so it leaves no update time.
    EXPECT_EQ(lr::plugin_status(*app).updated_at, std::nullopt);
    testing_support::write_text(target / "Core.lua", "-- changed by hand\n");
    // Without force nothing would be installed where no copy is, but a copy in place is still
    // brought up to date. Its version equals the shipped one, so it is the differing contents that
    // lead to the replacement.
    auto status = lr::install_plugin(*app, false);
    ASSERT_TRUE(status.updated_at);
    EXPECT_EQ(util::parse_datetime(*status.updated_at), app.clock.now_ms());
}

class Restart : public PluginStatus {
  protected:
    std::size_t opened() const { return desktop.launcher.calls().size(); }
};

TEST_F(Restart, WithLightroomClosedItIsOnlyOpened)
{
    lr::restart_lightroom(*app);
    EXPECT_EQ(phases(app), (std::vector<std::pair<std::string, std::string>>{{"opening", "-"}, {"-", "-"}}));
    ASSERT_EQ(opened(), 1u);
    EXPECT_EQ(desktop.launcher.calls()[0].bundle_id, "com.adobe.LightroomClassicCC7");
    // The restart does not install where no copy exists; with Lightroom closed it goes straight to
    // opening.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(desktop.lightroom.quit_requests(), 0);
}

TEST_F(Restart, LightroomIsQuitTheCopyUpdatedAndLightroomOpenedAgain)
{
    lr::install_plugin(*app, true);
    testing_support::write_text(target / "Core.lua", "-- stale\n");
    // Drops the status the first installation sent, so that the four counted below come from the
    // restart alone.
    app.shell.clear_events();
    desktop.lightroom.start(300);
    const auto before = app.clock.steady_now();
    lr::restart_lightroom(*app);
    auto seen = phases(app);
    // The installation sends its own status between "opening" and the end.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"quitting", "-"}));
    EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"opening", "-"}));
    EXPECT_EQ(seen[3], (std::pair<std::string, std::string>{"-", "-"}));
    EXPECT_EQ(
        testing_support::read_text(target / "Core.lua"),
        testing_support::read_text(fs::path(PALOMEX_SOURCE_DIR) / "scripts/photo-qc/lrplugin/Core.lua"));
    EXPECT_EQ(opened(), 1u);
    // Measured on the test clock, which the replaced sleep moves on, so this pins the sum of the
    // waits and not real time.
    EXPECT_EQ(app.clock.steady_now() - before, 7s);
}

TEST_F(Restart, AQuitThatCannotBeAskedIsShownAtOnceAndTheSlowNoticeNeverFollows)
{
    struct Case {
        FakeLightroomProcess::OnQuit on_quit;
        const char* message;
    };
    for (const auto& c : {Case{FakeLightroomProcess::OnQuit::not_allowed, k_not_allowed},
                          Case{FakeLightroomProcess::OnQuit::fails, k_could_not_ask}}) {
        app.shell.clear_events();
        desktop.lightroom.start(300);
        desktop.lightroom.on_quit(c.on_quit);
        lr::restart_lightroom(*app);
        // Lightroom stays open here, so the wait runs on past the time of the slow notice. The
        // list ends without one: the message already shown is more exact and must stay.
        EXPECT_EQ(phases(app), (std::vector<std::pair<std::string, std::string>>{
                                   {"quitting", "-"}, {"waiting", c.message}, {"-", "-"}}))
            << c.message;
        EXPECT_EQ(opened(), 0u) << c.message;
    }
}

TEST_F(Restart, ALightroomThatStaysOpenGetsTheSlowNoticeOnceAndIsLeftAfterTenMinutes)
{
    desktop.lightroom.start(300);
    desktop.lightroom.on_quit(FakeLightroomProcess::OnQuit::ignores);
    const auto before = app.clock.steady_now();
    lr::restart_lightroom(*app);
    EXPECT_EQ(phases(app), (std::vector<std::pair<std::string, std::string>>{
                               {"quitting", "-"}, {"waiting", k_slow}, {"-", "-"}}));
    // Ten minutes of looking once a second, plus one second for the last look.
    EXPECT_EQ(app.clock.steady_now() - before, 601s);
    EXPECT_EQ(opened(), 0u);
    EXPECT_TRUE(desktop.lightroom.find({}));
}

TEST_F(Restart, ARestartStillWaitingForLightroomEndsWhenTheApplicationGoes)
{
    desktop.lightroom.start(300);
    desktop.lightroom.on_quit(FakeLightroomProcess::OnQuit::ignores);
    // The application's own waits; the test clock stands still, so only the App's going away
    // can end this one.
    services::App& handle = *app;
    // The lambda keeps a reference to the App itself, because the pointer in the TestApp is
    // emptied below while the restart may still be inside this call.
    app->state<services::jobs::DesktopTools>().sleep = [&handle](std::chrono::milliseconds how_long) {
        return handle.sleep_for(how_long);
    };
    ASSERT_TRUE(lr::request_restart(*app));
    // The restart runs on another thread, so the test gives it up to 400 times 25 ms, 10 s, to
    // reach the quit request. Ending the App earlier would not test a restart that is waiting.
    for (int i = 0; i < 400 && desktop.lightroom.quit_requests() == 0; ++i) {
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_EQ(desktop.lightroom.quit_requests(), 1);

    const auto before = std::chrono::steady_clock::now();
    // Destroying the App has to wake the sleeping restart and bring it to its end. Real time is
    // measured, since the test clock does not move; 30 s is far below the ten minutes of the full
    // wait.
    app.app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    // It ends without reopening anything.
    EXPECT_EQ(phases(app), (std::vector<std::pair<std::string, std::string>>{{"quitting", "-"}, {"-", "-"}}));
}

TEST_F(Restart, ALightroomThatClosesWithinTheWaitIsReopenedButNotOneThatClosesAfterIt)
{
    struct Case {
        std::chrono::milliseconds closes_after;
        bool reopened;
        bool slow_notice;
    };
    // The wait looks once a second; Lightroom that closes after ten minutes and one second
    // is found still open at the last look.
    const Case cases[] = {
        {10s, true, false}, {30s, true, true}, {599s, true, true}, {601'500ms, false, true}};
    for (const auto& c : cases) {
        app.shell.clear_events();
        desktop.lightroom.start(300);
        desktop.lightroom.on_quit(FakeLightroomProcess::OnQuit::quits_later, c.closes_after);
        // The launcher's calls add up over the cases, so the case is judged by the difference.
        const auto calls_before = opened();
        lr::restart_lightroom(*app);
        EXPECT_EQ(opened() - calls_before, c.reopened ? 1u : 0u) << c.closes_after.count();
        auto seen = phases(app);
        bool noticed = std::find(seen.begin(), seen.end(),
                                 std::pair<std::string, std::string>{"waiting", k_slow}) != seen.end();
        EXPECT_EQ(noticed, c.slow_notice) << c.closes_after.count();
        EXPECT_EQ(seen.back(), (std::pair<std::string, std::string>{"-", "-"}));
    }
}

TEST_F(Restart, ARestartIsRefusedWhileLightroomWorksOnAShoot)
{
    struct Case {
        const char* name;
        std::function<void(TestApp&)> work;
        bool refused;
    };
    // Returns a function that adds a job of the given kind, so the table can hold work to be done
    // later on the application made for its case.
    auto job_of = [](services::JobKind kind) {
        return [kind](TestApp& subject) {
            services::jobs::add_job(*subject, "job-1", "12 Elm Road", kind, std::nullopt);
        };
    };
    const Case cases[] = {
        {"editing", job_of(services::JobKind::editing), true},
        {"straightening", job_of(services::JobKind::straightening), true},
        {"publishing", job_of(services::JobKind::publishing), true},
        {"import", job_of(services::JobKind::import), false},
        {"skies", job_of(services::JobKind::skies), false},
        {"a QC run",
         [](TestApp& subject) { testing_support::record_run(subject, services::QcRunStatus::running); },
         true},
        {"a finished QC run",
         [](TestApp& subject) { testing_support::record_run(subject, services::QcRunStatus::done); }, false},
    };
    for (const auto& c : cases) {
        // A new application for each case keeps one case's job or run from refusing the next.
        TestApp fresh;
        DesktopStandIns stand_ins(fresh);
        c.work(fresh);
        fresh.shell.clear_events();
        auto answer = lr::request_restart(*fresh);
        if (c.refused) {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error(), "Lightroom is working on a shoot. Restart it once that finishes.");
            // A refusal must leave no trace of a restart in the status, or the next request would
            // find one under way.
            EXPECT_EQ(lr::plugin_status(*fresh).restart, std::nullopt);
            EXPECT_TRUE(stand_ins.launcher.calls().empty()) << c.name;
        } else {
            ASSERT_TRUE(answer) << c.name;
            // No Lightroom runs, so a restart sends two events, opening and the end. Waiting for
            // both also lets the background work finish before the application is destroyed.
            ASSERT_TRUE(fresh.shell.wait_for_event("lr-plugin:update", 10s, 2)) << c.name;
            EXPECT_EQ(stand_ins.launcher.calls().size(), 1u) << c.name;
        }
    }
}

TEST_F(Restart, TwoQuickRequestsRestartLightroomOnce)
{
    std::promise<void> release;
    auto held = release.get_future().share();
    // Holds the first restart inside the opening step, so the second request is sure to meet one
    // under way. The future is shared because the stored function has to be copyable.
    desktop.launcher.on_open = [held] { held.wait(); };
    auto first = lr::request_restart(*app);
    auto second = lr::request_restart(*app);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->restart, "opening");
    EXPECT_EQ(second->restart, "opening");
    release.set_value();
    // The second event marks the end of the restart. Counting the calls before it could miss a
    // second opening.
    ASSERT_TRUE(app.shell.wait_for_event("lr-plugin:update", 10s, 2));
    EXPECT_EQ(opened(), 1u);
    // Once that restart has ended, the next request starts one.
    auto third = lr::request_restart(*app);
    ASSERT_TRUE(third);
    ASSERT_TRUE(app.shell.wait_for_event("lr-plugin:update", 10s, 4));
    EXPECT_EQ(opened(), 2u);
}

TEST_F(PluginStatus, RevealingTheCopyShowsOnlyALeveloraCopy)
{
    EXPECT_EQ(lr::reveal_copy(*app).error(), "nothing to show");
    lr::install_plugin(*app, true);
    ASSERT_TRUE(lr::reveal_copy(*app));
    EXPECT_EQ(desktop.opener.calls(), (std::vector<std::string>{"reveal " + target.string()}));

    desktop.opener.failure = "xdg-open: No such file or directory";
    // The opener's own message reaches the caller unchanged.
    EXPECT_EQ(lr::reveal_copy(*app).error(), "xdg-open: No such file or directory");
    desktop.opener.failure.reset();

    // The path now holds another plug-in.
    fs::path other = app.root / "Other.lrplugin";
    testing_support::write_text(other / "Info.lua", "return { LrToolkitIdentifier = 'com.example.other' }");
    // The lock is a temporary that ends with this statement, so it is free again when reveal_copy
    // reads the store. Changing the stored path shows that the copy is identified anew when it is
    // revealed.
    lr::status_store(*app).lock()->record.path = other.string();
    EXPECT_EQ(lr::reveal_copy(*app).error(), "not a copy of Palomex");
}

TEST_F(PluginStatus, TheProductPageOpensWhateverTheOpenerAnswers)
{
    desktop.opener.failure = "xdg-open: No such file or directory";
    // The opener fails, and the call still counts as done; the recorded call shows that the page
    // was asked for.
    EXPECT_TRUE(lr::open_download(*app));
    ASSERT_EQ(desktop.opener.calls().size(), 1u);
    EXPECT_TRUE(desktop.opener.calls()[0].starts_with("open https://")) << desktop.opener.calls()[0];
}

} // namespace

namespace {

// The restart against this machine's processes: a fake Lightroom program at the path Lightroom's
// program has under the Lightroom home, found, asked to quit and started again for real. Only
// the waits are shortened: each second of the test clock is 5 ms.
class RestartOfAProcess : public ::testing::Test {
  protected:
    TestApp app;
    fs::path executable = testing_support::lightroom_executable(app.home);
    fs::path starts = app.root / "starts.log";
    fs::path target = lr::adobe_support_dirs(app.home).modules / "Levelora.lrplugin";

    RestartOfAProcess()
    {
        ship_plugin(app);
        // Moves the test clock by the full time and really sleeps a 200th of it, so that the other
        // process gets time to act. The 601 s of the longest wait take about 3 s. Returning true
        // tells the restart that the sleep ran its course.
        app->state<services::jobs::DesktopTools>().sleep = [this](std::chrono::milliseconds how_long) {
            app.clock.advance(how_long);
            std::this_thread::sleep_for(how_long / 200);
            return true;
        };
    }
    // A reopened Lightroom is no child of the test, so it would outlive it unless it is ended by
    // the path of its program.
    ~RestartOfAProcess() override { testing_support::kill_every(executable); }

    std::size_t start_count() const
    {
        // The log appears with the first start, so a missing file counts as no start. After that
        // there is one line for each start.
        if (!fs::exists(starts)) {
            return 0;
        }
        auto text = testing_support::read_text(starts);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST_F(RestartOfAProcess, LightroomIsAskedToQuitThenUpdatedAndStartedAgain)
{
    testing_support::install_fake_lightroom(executable, "log " + starts.string() + "\n");
    testing_support::FakeLightroom running(executable);
    ASSERT_EQ(lr::install_plugin(*app, true).state, "installed");
    testing_support::write_text(target / "Core.lua", "-- stale\n");
    app.shell.clear_events();

    lr::restart_lightroom(*app);

    // An exit status of 0 shows that the program left by itself after being asked and was not
    // killed.
    EXPECT_EQ(running.wait_exit(10s), 0);
    std::vector<std::string> seen;
    for (const auto& [phase, message] : phases(app)) {
        seen.push_back(phase);
    }
    // The installation sends its own status while the phase is "opening".
    EXPECT_EQ(seen, (std::vector<std::string>{"quitting", "opening", "opening", "-"}));
    EXPECT_EQ(
        testing_support::read_text(target / "Core.lua"),
        testing_support::read_text(fs::path(PALOMEX_SOURCE_DIR) / "scripts/photo-qc/lrplugin/Core.lua"));
    // The new Lightroom is a program of its own, not a child of this process.
    std::optional<pid_t> reopened;
    // The open request returns before the new process can be relied on to be there, so the test
    // looks for up to 10 s.
    for (int i = 0; i < 400 && !(reopened = services::jobs::running_lightroom(*app)); ++i) {
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(reopened);
    EXPECT_NE(*reopened, running.pid());
    // A process can be found before it has written its line, so the log gets a wait of its own.
    for (int i = 0; i < 400 && start_count() < 2; ++i) {
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(start_count(), 2u);
}

TEST_F(RestartOfAProcess, ALightroomThatIgnoresTheRequestIsLeftRunningAfterTenMinutes)
{
    testing_support::install_fake_lightroom(executable, "log " + starts.string() + "\nignore_term\n");
    testing_support::FakeLightroom stubborn(executable);

    lr::restart_lightroom(*app);

    EXPECT_EQ(phases(app), (std::vector<std::pair<std::string, std::string>>{
                               {"quitting", "-"}, {"waiting", k_slow}, {"-", "-"}}));
    // The same process number shows that Lightroom was left alone and not replaced by a new one.
    EXPECT_EQ(services::jobs::running_lightroom(*app), stubborn.pid());
    EXPECT_EQ(start_count(), 1u);
    // The copy is installed after Lightroom has closed, so a restart that gives up leaves the
    // folder without one.
    EXPECT_FALSE(fs::exists(target));
}

} // namespace
