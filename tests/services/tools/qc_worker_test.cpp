// The warm QC worker: its command line and log, the keeper's back-off on the fake clock, and the
// stop that kills a worker which ignores SIGTERM.
#include "services/app/config_store.hpp"
#include "services/tools/qc_worker.hpp"
#include "support/editing_tools_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/lightroom_fixtures.hpp"
#include "support/scoped_process_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/process.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
namespace qw = services::qc_worker;
using namespace std::chrono_literals;
using testing_support::appears;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

TEST(WarmWorkerBackOff, DoublesUpToFiveMinutesAndStartsOverAfterALongRun)
{
    std::vector<int> quick;
    std::chrono::seconds b = 5s;
    // Each result is the next call's input: from 5 the values double to 160, and the next would be
    // 320, which the limit cuts to 300.
    for (int i = 0; i < 7; ++i) {
        b = qw::next_back_off(b, 30s);
        quick.push_back(static_cast<int>(b.count()));
    }
    EXPECT_EQ(quick, (std::vector<int>{10, 20, 40, 80, 160, 300, 300}));
    // A run counts as long only above two minutes: 120s still doubles 20 to 40, while 121s goes
    // back to 5 even from the top of the range.
    EXPECT_EQ(qw::next_back_off(60s, 10s), 120s);
    EXPECT_EQ(qw::next_back_off(300s, 121s), 5s);
    EXPECT_EQ(qw::next_back_off(20s, 120s), 40s);
}

// A keeper over a ready private Python and a scripts folder holding a stand-in worker.
struct WarmWorker : ::testing::Test {
    TestApp t;
    // Away from the source tree, whose scripts folder ships a qc_worker.py of its own.
    testing_support::ScopedWorkingFolder away{t.root.path()};
    // The scripts and the record of their runs are kept in separate folders, so the folder the
    // keeper starts from holds only the worker. record is built from runs and data from t, so both
    // must be declared after them.
    TempDir scripts;
    TempDir runs;
    fs::path record = runs / "worker.jsonl";
    fs::path data = *t->paths().app_data;

    // The variable belongs to the whole process, so TearDown has to remove it or later tests would
    // look for scripts in a folder that is gone.
    void SetUp() override { ::setenv("PALOMEX_QC_SCRIPTS", scripts.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("PALOMEX_QC_SCRIPTS"); }

    void worker(util::Json scenario)
    {
        scenario["record"] = record.string();
        testing_support::put_fake_script(scripts.path(), "qc_worker.py", scenario);
    }

    // Counted from what the workers wrote themselves, so a start shows here only once the script
    // has really run.
    std::size_t starts() const { return testing_support::recorded_runs(record).size(); }
};

// Waits as the keeper asks, on the fake clock: every start is seen to run `ran` before its worker
// is found ended; the keeper ends after `back_offs` back-offs.
struct ScriptedWaits {
    TestApp& t;
    std::chrono::seconds ran;
    std::size_t back_offs;
    std::vector<std::pair<qw::Wait, std::chrono::seconds>> asked;
    bool first_watch = true;

    explicit ScriptedWaits(TestApp& app, std::chrono::seconds run = 30s, std::size_t ends = 6)
        : t(app), ran(run), back_offs(ends)
    {
    }

    qw::KeeperHooks hooks()
    {
        return {[this](qw::Wait kind, std::chrono::seconds wait) {
            asked.emplace_back(kind, wait);
            if (kind == qw::Wait::watch) {
                // Only the first watch after a start moves the clock. However many watches the
                // real process needs before it is seen to end, its run measures exactly `ran`.
                t.clock.advance(first_watch ? ran : 0s);
                first_watch = false;
                // A real pause, because the worker is a real process and needs real time to end.
                std::this_thread::sleep_for(20ms);
                return true;
            }
            t.clock.advance(wait);
            // After a back-off the next watch belongs to a new worker. Without this only the first
            // worker would seem to have run for any time.
            first_watch = true;
            // The count includes the back-off just asked for, so with six allowed the sixth
            // returns false and the keeper ends before a seventh start. Waits for the tools are
            // not counted.
            return std::count_if(asked.begin(), asked.end(), [](const auto& a) {
                       return a.first == qw::Wait::back_off;
                   }) < static_cast<std::ptrdiff_t>(back_offs);
        }};
    }

    std::vector<int> waits(qw::Wait kind) const
    {
        std::vector<int> out;
        for (const auto& [k, w] : asked) {
            if (k == kind) {
                out.push_back(static_cast<int>(w.count()));
            }
        }
        return out;
    }
};

TEST_F(WarmWorker, StartsTheWorkerOnTheToolsPythonAndRestartsItWithTheBackOff)
{
    fs::path python = testing_support::install_ready_python(*t);
    // This worker prints its line and ends with status 0. The keeper expects it to stay, so even a
    // clean end leads to a back-off.
    worker({{"stdout", {"worker says hello"}}});
    ScriptedWaits waits{t};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    qw::warm_helper_thread(*t, waits.hooks());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();

    // The back-off is doubled before it is waited, so the first wait is 10 and not the starting 5.
    EXPECT_EQ(waits.waits(qw::Wait::back_off), (std::vector<int>{10, 20, 40, 80, 160, 300}));
    EXPECT_TRUE(waits.waits(qw::Wait::tools).empty());
    auto ran = testing_support::recorded_runs(record);
    ASSERT_EQ(ran.size(), 6U);
    EXPECT_EQ(ran[0]["argv"], util::Json::array({(scripts / "qc_worker.py").string(), "--socket",
                                                 (data / "qc-worker.sock").string(), "--watch-parent"}));
    // A process sees its working folder with symbolic links resolved, so the expected path is
    // resolved too.
    EXPECT_EQ(ran[0]["cwd"], fs::canonical(scripts.path()).string());
    EXPECT_TRUE(ran[0]["sheltered"]);
    EXPECT_NE(out.find("[qc] warm helper started (pid "), std::string::npos) << out;
    EXPECT_NE(out.find(") from " + scripts.path().string() + "\n"), std::string::npos) << out;
    EXPECT_NE(err.find("[qc] warm helper stopped: exit status: 0\n"), std::string::npos) << err;
    // Every worker appends to the one log.
    std::string log = read_text(data / "qc-worker.log");
    // Six lines for six starts prove that a later worker doesn't empty the log of the earlier
    // ones.
    std::size_t hellos = 0;
    for (auto at = log.find("worker says hello"); at != std::string::npos;
         at = log.find("worker says hello", at + 1)) {
        ++hellos;
    }
    EXPECT_EQ(hellos, 6U);
    EXPECT_EQ(fs::status(data / "qc-worker.log").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(WarmWorker, TheWorkerIsGivenTheDropboxFolderAndStartedAnewWhenAnotherIsSet)
{
    testing_support::install_ready_python(*t);
    services::config_store::set_value(*t, "dropboxRoot", "/shared/Dropbox");
    worker({{"sleep_ms", -1}, {"env_keys", {"PALOMEX_DROPBOX_DIR"}}});
    std::vector<qw::Wait> asked;
    qw::warm_helper_thread(*t, {[&](qw::Wait kind, std::chrono::seconds) {
        asked.push_back(kind);
        // Each worker is watched twice. At the second watch, when asked holds 2 and then 4, one
        // and then two starts must have been recorded.
        if (asked.size() % 2 == 0) {
            // The worker has started and said what it was given.
            EXPECT_TRUE(testing_support::eventually([&] { return starts() == asked.size() / 2; }));
        }
        // The setting changes only after the first worker has recorded its environment, so that
        // record is sure to hold the old folder.
        if (asked.size() == 2) {
            services::config_store::set_value(*t, "dropboxRoot", "/shared/Dropbox 2");
        }
        std::this_thread::sleep_for(20ms);
        return asked.size() < 4;
    }});
    auto ran = testing_support::recorded_runs(record);
    ASSERT_EQ(ran.size(), 2U);
    EXPECT_EQ(ran[0]["env"]["PALOMEX_DROPBOX_DIR"], "/shared/Dropbox");
    EXPECT_EQ(ran[1]["env"]["PALOMEX_DROPBOX_DIR"], "/shared/Dropbox 2");
    // No back-off between the two: the first did not fail.
    EXPECT_EQ(asked,
              (std::vector<qw::Wait>{qw::Wait::watch, qw::Wait::watch, qw::Wait::watch, qw::Wait::watch}));
}

TEST_F(WarmWorker, AWorkerThatRanLongIsRestartedSoonAndTheBackOffStartsOver)
{
    testing_support::install_ready_python(*t);
    worker({{"exit", 1}});
    // 600s is above the two-minute line, so each back-off starts over at 5, even though the worker
    // ends with an error each time.
    ScriptedWaits waits{t, 600s, 3};
    testing::internal::CaptureStderr();
    qw::warm_helper_thread(*t, waits.hooks());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(waits.waits(qw::Wait::back_off), (std::vector<int>{5, 5, 5}));
    EXPECT_NE(err.find("[qc] warm helper stopped: exit status: 1\n"), std::string::npos) << err;
}

TEST_F(WarmWorker, WithoutTheToolsOrTheScriptItWaitsAMinuteAndThenBacksOffFromThere)
{
    testing_support::without_system_python(t);
    worker(util::Json::object());
    ScriptedWaits waits{t, 30s, 1};
    std::size_t tool_waits = 0;
    auto scripted = waits.hooks();
    qw::KeeperHooks hooks{[&](qw::Wait kind, std::chrono::seconds wait) {
        // The count goes up only for a tools wait, since the left side is tested first. The first
        // wait passes with no tools; during the second the tools arrive and the script goes;
        // during the third the script returns and the next round can start.
        if (kind == qw::Wait::tools && ++tool_waits == 2) {
            // The tools are set up now, but the script has gone: still a minute's wait.
            testing_support::install_ready_python(*t);
            fs::remove(scripts / "qc_worker.py");
        } else if (kind == qw::Wait::tools && tool_waits == 3) {
            worker(util::Json::object());
        }
        return scripted.sleep(kind, wait);
    }};
    qw::warm_helper_thread(*t, hooks);
    EXPECT_EQ(waits.waits(qw::Wait::tools), (std::vector<int>{60, 60, 60}));
    // The back-off went on from the minute spent waiting: 60 doubled is 120. From the usual 5 it
    // would have been 10.
    EXPECT_EQ(waits.waits(qw::Wait::back_off), (std::vector<int>{120}));
    EXPECT_EQ(starts(), 1U);
}

TEST_F(WarmWorker, ALogPastFiveMillionBytesIsMovedAsideBeforeAStart)
{
    testing_support::install_ready_python(*t);
    worker({{"stdout", {"fresh"}}});
    // The limit itself is still appended to, giving 5,000,006 bytes with the six of "fresh" and
    // its newline. One byte more moves the old log to .log.1, and the new one holds just those
    // six.
    for (std::size_t size : {std::size_t{5'000'000}, std::size_t{5'000'001}}) {
        fs::remove(data / "qc-worker.log.1");
        write_text(data / "qc-worker.log", std::string(size, 'o'));
        ScriptedWaits waits{t, 30s, 1};
        qw::warm_helper_thread(*t, waits.hooks());
        bool moved = size > 5'000'000;
        EXPECT_EQ(fs::exists(data / "qc-worker.log.1"), moved) << size;
        EXPECT_EQ(fs::file_size(data / "qc-worker.log"), (moved ? 0 : size) + std::string("fresh\n").size())
            << size;
        // A log left readable to others by an older version is this user's only from now on.
        EXPECT_EQ(fs::status(data / "qc-worker.log").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write)
            << size;
    }
}

// The keeper on its own thread with short real waits, for the stop.
struct RunningKeeper {
    TestApp& t;
    std::atomic<int> watches{0};
    std::thread thread;

    explicit RunningKeeper(TestApp& app) : t(app)
    {
        thread = std::thread([this] {
            qw::warm_helper_thread(*t, {[this](qw::Wait kind, std::chrono::seconds) {
                if (kind == qw::Wait::watch) {
                    ++watches;
                }
                std::this_thread::sleep_for(20ms);
                // The hook never ends the keeper by itself, so only a stop can, and that is what
                // the test needs to see.
                return true;
            }});
        });
    }
    ~RunningKeeper()
    {
        // Destroying a std::thread that can still be joined ends the process. A test that has
        // already joined it leaves nothing to do here.
        if (thread.joinable()) {
            thread.join();
        }
    }
};

TEST_F(WarmWorker, AStopAsksFirstAndKillsAWorkerThatIgnoresItOnceTheGraceHasPassed)
{
    testing_support::install_ready_python(*t);
    struct Case {
        const char* name;
        bool ignores;
        // None: the application's own grace.
        std::optional<std::chrono::milliseconds> grace;
        const char* ended;
        // The time from the stop to its return must be at least this and less than `under`. For a
        // worker that ignores the request the lower bound is the grace itself, which shows that it
        // was given its full time.
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds under;
    };
    const Case cases[] = {
        {"one that ends when asked", false, 500ms, "signal: 15 (SIGTERM)", 0ms, 500ms},
        {"one that ignores it", true, 500ms, "signal: 9 (SIGKILL)", 500ms, 3000ms},
        {"one that ignores it, given the app's grace", true, std::nullopt, "signal: 9 (SIGKILL)", 3000ms,
         5000ms},
    };
    for (const auto& c : cases) {
        // A socket left by the row before would satisfy the wait below before the new worker is
        // up, and its old record would spoil the count of starts.
        fs::remove(data / "qc-worker.sock");
        fs::remove(record);
        worker({{"listen", true}, {"sleep_ms", -1}, {"ignore_sigterm", c.ignores}});
        testing::internal::CaptureStdout();
        RunningKeeper keeper(t);
        // The stop is timed only once the worker is listening, so its start is not part of the
        // measured time.
        ASSERT_TRUE(appears(data / "qc-worker.sock")) << c.name;
        auto asked = std::chrono::steady_clock::now();
        // The stop returns the wait status of the worker it ended, which tells whether the request
        // was enough or the kill was needed.
        auto ended = c.grace ? qw::stop_warm_helper(*t, *c.grace) : qw::stop_warm_helper(*t);
        auto took = std::chrono::steady_clock::now() - asked;
        ASSERT_TRUE(ended) << c.name;
        EXPECT_EQ(util::wait_status_text(*ended), c.ended) << c.name;
        EXPECT_GE(took, c.at_least) << c.name;
        EXPECT_LT(took, c.under) << c.name;
        // The keeper ends at its next check and starts no other worker.
        keeper.thread.join();
        testing::internal::GetCapturedStdout();
        // Each row runs a new keeper on the same app and still gets its worker, so a stop ends the
        // keeper it met and doesn't bar a later one.
        EXPECT_EQ(starts(), 1U) << c.name;
    }
    // With no worker running a stop has nothing to do.
    EXPECT_EQ(qw::stop_warm_helper(*t), std::nullopt);
}

} // namespace
