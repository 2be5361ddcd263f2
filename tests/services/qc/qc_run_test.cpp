// A QC run through the scripted stand-in of run-qc.py: the start's checks, the command line,
// every way a run ends, stopping it, one run at a time (also during the cloud wait), and the
// output a script that prints without end leaves behind.
#include "services/app/config_store.hpp"
#include "services/jobs/qc_runs.hpp"
#include "services/qc/qc_retry.hpp"
#include "services/qc/qc_run.hpp"
#include "services/qc/run_hooks.hpp"
#include "services/tools/editing_tools.hpp"
#include "services/tools/photo_qc.hpp"
#include "support/dropbox_stand_in.hpp"
#include "support/editing_tools_fixtures.hpp"
#include "support/lightroom_fixtures.hpp"
#include "support/qc_run_fixtures.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fmt/core.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>

namespace fs = std::filesystem;
namespace qc = services::photo_qc;
using services::QcRun;
using services::QcRunStatus;
using testing_support::eventually;
using testing_support::read_text;
using testing_support::write_text;

namespace {

// Starts runs of the scripted run-qc.py on one shoot folder and reads back what they leave: the
// record, the log file and the lines sent to the page. The tests hold a run open with a script
// that waits for a file, and let it end by writing that file.
class QcRunStart : public testing::Test, protected testing_support::QcRunFixture {
  protected:
    // A second later than the last start, so that each run has an id of its own; the plug-in
    // answering then.
    util::Result<std::string> start(bool dry_run = false, std::optional<std::string> booking = std::nullopt,
                                    std::optional<std::string> collection = std::nullopt)
    {
        // Only the step of the clock is under the lock, not the start itself, so starts from
        // several threads still race each other for the single slot.
        next_second();
        return qc::start_qc_run(*t, shoot.string(), booking, collection, dry_run);
    }

    // Moves the clock and renews the plug-in's heartbeat in one locked step, so that threads
    // starting at the same time do not mix their steps. The heartbeat is renewed each time because
    // a real run is refused once it is stale.
    void next_second()
    {
        std::lock_guard lock(m_clock_mutex);
        t.clock.advance(std::chrono::seconds(1));
        testing_support::beat(t);
    }

    std::mutex m_clock_mutex;

    // The log's lines, empty ones kept.
    std::vector<std::string> log_lines(const QcRun& run) const
    {
        std::vector<std::string> lines;
        // A run that never wrote a log gives no lines, the same as an empty log.
        std::string text = fs::exists(run.log_path) ? read_text(run.log_path) : std::string();
        // Splits at each line feed: "a\n\nb\n" gives "a", "" and "b". The last line feed does not
        // add an empty line, and a last line without one is still kept, since substr stops at the
        // end of the text.
        for (std::size_t at = 0; at < text.size();) {
            auto end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

    std::vector<std::string> progress_lines(const std::string& run_id) const
    {
        std::vector<std::string> lines;
        for (const auto& event : t.shell.events_named("qc:progress")) {
            // The shell keeps the events of all the test's runs, so the lines are picked by run
            // id.
            if (event.payload["runId"] == run_id) {
                lines.push_back(event.payload["line"].get<std::string>());
            }
        }
        return lines;
    }

    // Waits until the stand-in has started and registered as the running child.
    pid_t running_child()
    {
        std::optional<services::QcChild> child;
        // The lambda stores the snapshot as it tests it, so the child returned is the one that was
        // seen. If none registers in time, the expectation fails and -1 is returned.
        EXPECT_TRUE(eventually([&] { return (child = t->qc_state().running_child.snapshot()).has_value(); }));
        return child ? child->pid : -1;
    }
};

TEST_F(QcRunStart, EachCheckRefusesWithItsSentenceAndRecordsNothing)
{
    fs::path probe_python = t.root / "probing-python3";
    // Reports two packages as missing when asked by the check and passes any other call on to the
    // real python3, so only the check for packages can fail.
    write_text(probe_python, "#!/bin/sh\ncase \"$1 $2 $3\" in\n  \"-I -c import importlib.util, sys\"*) echo "
                             "torch,rawpy; exit 0;;\n"
                             "esac\nexec /usr/bin/python3 \"$@\"\n");
    fs::permissions(probe_python, fs::perms::owner_all);
    fs::path private_python = *t->paths().app_data / "python" / "bin" / "python3";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        // Puts back what arrange changed, so that each case meets one obstacle alone.
        std::function<void()> undo;
        bool dry_run;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"no editing tools",
         [&] {
             // Both Pythons have to go, the private one and the system's, because either of them
             // alone would serve.
             fs::rename(private_python, t.root / "py");
             testing_support::without_system_python(t);
         },
         [&] {
             fs::rename(t.root / "py", private_python);
             qc::set_system_editing_tools(*t, {});
         },
         true,
         "The editing tools need python3, python3-opencv, python3-numpy and python3-pil, which aren't "
         "installed on this computer. To install them: sudo apt-get install python3 python3-opencv "
         "python3-numpy python3-pil"},
        {"a Python without the packages", [&] { ::setenv("PALOMEX_QC_PYTHON", probe_python.c_str(), 1); },
         [] { ::unsetenv("PALOMEX_QC_PYTHON"); }, true, probe_python.string() + " can't import torch, rawpy"},
        {"no run-qc.py", [&] { fs::rename(scripts / "run-qc.py", t.root / "s.py"); },
         [&] { fs::rename(t.root / "s.py", scripts / "run-qc.py"); }, true,
         "Couldn't find the photo QC scripts (run-qc.py)"},
        {"no JPEG files",
         [&] {
             // The shoot is replaced by an empty one that has an empty Photos folder. Both places
             // are without JPEGs, and the sentence names the shoot folder, not Photos.
             fs::rename(shoot, t.root / "away");
             fs::create_directories(shoot / "Photos");
         },
         [&] {
             fs::remove_all(shoot);
             fs::rename(t.root / "away", shoot);
         },
         true, "No JPEGs in " + shoot.string()},
        {"the plug-in silent for a real run where Lightroom is found",
         [&] {
             // Lightroom has to be found before the plug-in's silence can stop a run, and only a
             // real run minds it. This is why the case is the one in the table that is no test
             // run.
             testing_support::install_lightroom_folder(t);
             testing_support::write_plugin_file(t, "lr_heartbeat.txt", std::chrono::seconds(180));
         },
         [&] { testing_support::beat(t); }, false, "Open Lightroom with Levelora enabled, then try again"},
        {"a Python that cannot be started", [&] { fs::permissions(private_python, fs::perms::owner_read); },
         [&] { fs::permissions(private_python, fs::perms::owner_all); }, true,
         "Couldn't start Python: Permission denied"},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto started = qc::start_qc_run(*t, shoot.string(), std::nullopt, std::nullopt, c.dry_run);
        // Undone before the assertions, since a failing ASSERT leaves the test at once.
        c.undo();
        ASSERT_FALSE(started) << c.what;
        EXPECT_EQ(started.error(), c.sentence) << c.what;
        EXPECT_TRUE(qc::qc_runs_snapshot(*t).empty()) << c.what;
        // A refused start has to give the slot back. Otherwise the next case would be told that a
        // run is going on instead of getting its own sentence.
        EXPECT_FALSE(qc::qc_run_active(*t)) << c.what;
    }
    // The file was never written, so a refused run was not put on record and taken off again.
    EXPECT_FALSE(fs::exists(*t->paths().app_data / "qc-runs.json"));
    EXPECT_TRUE(testing_support::recorded_runs(record).empty());
}

TEST_F(QcRunStart, ARunIsStartedWithItsCommandLineRecordedAndFinishedWithTheCountsItPrinted)
{
    // The output comes over both streams, four lines and one. The number needing correction is
    // read from the "1 of 3 need correction" line, the other counts and the collection from the
    // JSON line.
    script({{"stdout",
             {"[qc] scanned: 3 photos", "[qc] IMG_0001.jpg: tilted 2.0°, straightened",
              "[qc] 1 of 3 need correction",
              R"({"photos": 3, "corrected": 1, "upright_reverted": 0, "collection": "Elm Road"})"}},
            {"stderr", {"[qc] a warning"}}});
    // The blanks around the collection are trimmed before it becomes an argument and the shoot's
    // name.
    auto id = start(false, "bk-1", "  Elm Road  ");
    ASSERT_TRUE(id) << id.error();
    QcRun run = finished(*id);

    auto runs = testing_support::recorded_runs(record);
    ASSERT_EQ(runs.size(), 1u);
    fs::path progress = *t->paths().app_data / "qc-progress" / (*id + ".txt");
    std::vector<std::string> argv = runs[0]["argv"];
    // The whole command line is compared, so a stray "--dry-run" on a real run would show.
    EXPECT_EQ(argv, (std::vector<std::string>{(scripts / "run-qc.py").string(), shoot.string(), "--progress",
                                              progress.string(), "--collection", "Elm Road"}));
    // Python holds back output written to a pipe until a buffer is full; with this set, each line
    // reaches the log and the page as it is printed.
    EXPECT_EQ(runs[0]["env"]["PYTHONUNBUFFERED"], "1");
    EXPECT_TRUE(runs[0]["sheltered"]);

    EXPECT_EQ(run.status, QcRunStatus::done);
    EXPECT_EQ(run.shoot, "Elm Road");
    EXPECT_EQ(run.folder, shoot.string());
    EXPECT_EQ(run.booking_id, "bk-1");
    EXPECT_FALSE(run.dry_run);
    EXPECT_EQ(run.photos, 3u);
    EXPECT_EQ(run.need_correction, 1u);
    EXPECT_EQ(run.corrected, 1u);
    EXPECT_EQ(run.reverted, 0u);
    EXPECT_EQ(run.collection, "Elm Road");
    EXPECT_FALSE(run.error);
    EXPECT_TRUE(run.finished_at);
    EXPECT_EQ(log_lines(run).size(), 5u);
    EXPECT_EQ(progress_lines(*id).size(), 5u);
    EXPECT_EQ(run.log_path, (*t->paths().app_data / "qc-logs" / (*id + ".log")).string());
    // The log may be read and written by its owner alone.
    EXPECT_EQ(fs::status(run.log_path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // The end goes to the queue under the booking id, and the user is told.
    ASSERT_TRUE(
        service.wait_for_requests("POST", "/api/desktop/qc-queue/bk-1/done", std::chrono::seconds(10)));
    auto done = service.requests_to("POST", "/api/desktop/qc-queue/bk-1/done")[0];
    // The queue is told the outcome and two counts only; the number of photos and the number
    // needing correction stay in the record.
    EXPECT_EQ(done.body, R"({"corrected":1,"error":null,"ok":true,"reverted":0})");
    EXPECT_EQ(done.header("x-api-key"), "key-1");
    EXPECT_TRUE(eventually([&] { return !notices().empty(); }));
    EXPECT_EQ(notices()[0],
              (std::pair<std::string, std::string>{"Photos straightened", "Elm Road: 1 of 3 corrected"}));
    // The page heard the start and the end; the file holds the finished record.
    auto updates = t.shell.events_named("qc:update");
    ASSERT_GE(updates.size(), 2u);
    EXPECT_EQ(updates.front().payload["status"], "running");
    EXPECT_EQ(updates.back().payload["status"], "done");
    auto file = qc::parse_qc_runs_file(read_text(*t->paths().app_data / "qc-runs.json"));
    ASSERT_TRUE(file);
    // Comparing the parsed file with the record in memory shows that every field compared survives
    // being written and read back.
    EXPECT_EQ(file->records.at(0), run);
}

TEST_F(QcRunStart, EveryWayARunEndsIsRecorded)
{
    struct Case {
        const char* what;
        util::Json scenario;
        bool dry_run;
        QcRunStatus status;
        // For a failed run this is its last line that is not empty, without the "[qc] " in front.
        // A run killed by a signal gives its last words, "working", in the same way, and a run
        // without output gives no error at all.
        std::optional<std::string> error;
        std::optional<std::uint32_t> need_correction;
        // What both the log and the page have to hold, empty lines included.
        std::vector<std::string> lines;
        // Title and text of the single notice. For a failure without an error the text falls back
        // to "the run failed".
        std::pair<std::string, std::string> notice;
    };
    const std::vector<Case> cases = {
        {"an exit status that is not 0",
         {{"stderr", {"[qc] scanned: 2 photos", "[qc] Couldn't read IMG_0002.JPG", ""}}, {"exit", 1}},
         false,
         QcRunStatus::failed,
         "Couldn't read IMG_0002.JPG",
         std::nullopt,
         {"[qc] scanned: 2 photos", "[qc] Couldn't read IMG_0002.JPG", ""},
         {"Photo QC needs attention", "12 Elm Road: Couldn't read IMG_0002.JPG"}},
        {"output on standard error only",
         {{"stderr", {"[qc] one", "[qc] 2 of 2 need correction"}}},
         true,
         QcRunStatus::done,
         std::nullopt,
         2,
         {"[qc] one", "[qc] 2 of 2 need correction"},
         {"Photo QC test finished", "12 Elm Road: 2 of 2 need straightening"}},
        {"bytes that are not UTF-8, and lines after them",
         {{"stdout", {"[qc] start"}},
          {"stdout_hex",
           "5b71635d20436166e92e6a70670a5b71635d2031206f662032206e65656420636f7272656374696f6e0a"}},
         true,
         QcRunStatus::done,
         std::nullopt,
         1,
         {"[qc] start", "[qc] Caf\xEF\xBF\xBD.jpg", "[qc] 1 of 2 need correction"},
         {"Photo QC test finished", "12 Elm Road: 1 of 2 need straightening"}},
        {"a child killed by a signal",
         {{"stdout", {"[qc] working"}}, {"signal_self", SIGKILL}},
         false,
         QcRunStatus::failed,
         "working",
         std::nullopt,
         {"[qc] working"},
         {"Photo QC needs attention", "12 Elm Road: working"}},
        {"a failure without a word",
         {{"exit", 2}},
         false,
         QcRunStatus::failed,
         std::nullopt,
         std::nullopt,
         {},
         {"Photo QC needs attention", "12 Elm Road: the run failed"}},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        script(c.scenario);
        auto id = start(c.dry_run);
        ASSERT_TRUE(id) << c.what << ": " << id.error();
        QcRun run = finished(*id);
        EXPECT_EQ(run.status, c.status) << c.what;
        EXPECT_EQ(run.error, c.error) << c.what;
        // The count is read from either stream, and also from a line that follows bytes which are
        // not UTF-8.
        EXPECT_EQ(run.need_correction, c.need_correction) << c.what;
        EXPECT_EQ(run.dry_run, c.dry_run) << c.what;
        // An unreadable byte appears as the replacement character U+FFFD in the log and on the
        // page alike; the rest of its line is kept.
        EXPECT_EQ(log_lines(run), c.lines) << c.what;
        EXPECT_EQ(progress_lines(*id), c.lines) << c.what;
        // The notice may come a moment after the record is finished, so it is waited for. "seen"
        // counts the notices of the earlier rounds, one for each run.
        ASSERT_TRUE(eventually([&] { return notices().size() > seen; })) << c.what;
        EXPECT_EQ(notices()[seen++], c.notice) << c.what;
        // A run without a booking id reports to no queue.
        EXPECT_TRUE(service.requests().empty()) << c.what;
    }
}

TEST_F(QcRunStart, ARunStoppedPartWayIsRecordedAsSwitchedOffAndReportedNotOk)
{
    fs::path go = t.root / "go";
    struct Case {
        const char* what;
        util::Json scenario;
        std::string booking;
        QcRunStatus status;
        // Follows the status the run ended with; the error names the switch-off in both cases.
        bool ok;
    };
    const std::vector<Case> cases = {
        {"a script that ends on SIGTERM",
         {{"stdout", {"[qc] scanned: 2 photos"}}, {"sleep_ms", -1}},
         "bk-7",
         QcRunStatus::failed,
         false},
        // One that goes on regardless finishes by itself; it was still stopped part way.
        {"a script that ignores SIGTERM",
         {{"ignore_sigterm", true}, {"wait_for", go.string()}},
         "bk-8",
         QcRunStatus::done,
         true},
    };
    std::size_t runs = 0;
    for (const auto& c : cases) {
        // The round before leaves the file behind, and a script that waits for it would end at
        // once instead of being there to be stopped.
        fs::remove(go);
        script(c.scenario);
        auto id = start(false, c.booking);
        ASSERT_TRUE(id) << c.what << ": " << id.error();
        // A stop acts on the registered child, so it must not be tried before there is one.
        running_child();
        // The script has set up its handling of SIGTERM once it has noted its start.
        ++runs;
        ASSERT_TRUE(eventually([&] { return testing_support::recorded_runs(record).size() == runs; }))
            << c.what;
        EXPECT_EQ(qc::stop_running_child(*t), "12 Elm Road") << c.what;
        // Written only after the stop, so a script that ignores SIGTERM cannot have finished
        // before it was told to end.
        write_text(go, "");
        QcRun run = finished(*id);
        EXPECT_EQ(run.status, c.status) << c.what;
        // The error is the switch-off and not the script's last line, "scanned: 2 photos", which a
        // failure would otherwise take.
        EXPECT_EQ(run.error, qc::k_switched_off_error) << c.what;
        // The mark of the stop goes with the run, so that nothing of it is left for the run of the
        // next round.
        EXPECT_FALSE(t->qc_state().stopped_run.snapshot()) << c.what;
        EXPECT_FALSE(t->qc_state().running_child.snapshot()) << c.what;
        std::string done = "/api/desktop/qc-queue/" + c.booking + "/done";
        ASSERT_TRUE(service.wait_for_requests("POST", done, std::chrono::seconds(10))) << c.what;
        auto body = service.requests_to("POST", done)[0].json();
        EXPECT_EQ(body["ok"], c.ok) << c.what;
        EXPECT_EQ(body["error"], qc::k_switched_off_error) << c.what;
    }
}

TEST_F(QcRunStart, OnlyOneRunStartsAtATimeAlsoWhileTheFirstWaitsForTheCloud)
{
    fs::path go = t.root / "go";
    script({{"wait_for", go.string()}});
    // Fake time runs fast here; the wait must outlast the test's own steps.
    auto hooks = qc::run_hooks(*t);
    // A year of fake time; with the ordinary limit of twenty minutes the first start could give up
    // before the others have been tried.
    hooks.cloud_limit = std::chrono::hours(24 * 365);
    qc::set_run_hooks(*t, hooks);
    set_online_only(shoot / "IMG_0002.JPG", true);
    // A test run: the plug-in's heartbeat goes stale while fake time runs.
    auto first = std::async(std::launch::async, [&] { return start(true); });
    // Two sleeps prove that the first start is inside its wait and holds the slot, although it has
    // no record and no child yet.
    ASSERT_TRUE(wait_for_cloud_sleeps(2, std::chrono::seconds(30)));
    // While the first waits for its file, every other start is turned away.
    EXPECT_TRUE(qc::qc_run_active(*t));
    // The slot is one for both kinds of run: a real run is turned away by a waiting test run as
    // well.
    for (bool dry_run : {true, false}) {
        auto second = start(dry_run);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), qc::k_run_going);
    }
    // The file is down now, so the first start leaves its wait at the next look and goes on to the
    // script.
    set_online_only(shoot / "IMG_0002.JPG", false);
    auto id = first.get();
    ASSERT_TRUE(id) << id.error();
    // While it runs, too; eight at once all meet the running run.
    std::vector<std::future<util::Result<std::string>>> others;
    for (int i = 0; i < 8; ++i) {
        others.push_back(std::async(std::launch::async, [&] { return start(true); }));
    }
    for (auto& other : others) {
        auto refused = other.get();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), qc::k_run_going);
    }
    write_text(go, "");
    EXPECT_EQ(finished(*id).status, QcRunStatus::done);
    // Eleven starts were tried so far, the first, two during its wait and eight during its run,
    // and the script ran once.
    EXPECT_EQ(testing_support::recorded_runs(record).size(), 1u);

    // Eight at once with nothing running: one starts.
    fs::remove(go);
    std::vector<std::future<util::Result<std::string>>> racing;
    for (int i = 0; i < 8; ++i) {
        racing.push_back(std::async(std::launch::async, [&] { return start(true); }));
    }
    std::vector<std::string> started;
    for (auto& one : racing) {
        // Every loser must have met the running run; any other error would mean that it failed for
        // a reason of its own.
        if (auto got = one.get()) {
            started.push_back(*got);
        } else {
            EXPECT_EQ(got.error(), qc::k_run_going);
        }
    }
    ASSERT_EQ(started.size(), 1u);
    write_text(go, "");
    finished(started[0]);
}

TEST_F(QcRunStart, TheCloudWaitEndsAfterTwentyMinutesAndFreesTheSlot)
{
    set_online_only(shoot / "IMG_0001.jpg", true);
    // The sleeps are the fixture's and run on fake time, so the twenty minutes pass without the
    // test waiting for them.
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "1 of 2 files are still in the cloud after 20 minutes. Dropbox may be paused, "
                               "or set to keep this folder online-only.");
    // 1,200 s in polls of 5 s.
    EXPECT_EQ(cloud_sleeps(), 240);
    EXPECT_FALSE(qc::qc_run_active(*t));
    // With the file down, a second start has to go through, which it could not do if the first had
    // kept the slot.
    set_online_only(shoot / "IMG_0001.jpg", false);
    // Twenty minutes on, the plug-in's heartbeat has to be fresh again.
    auto again = start();
    ASSERT_TRUE(again) << again.error();
    finished(*again);
}

TEST_F(QcRunStart, ACloudWaitCutShortByTheAppQuittingSaysSoAndFreesTheSlot)
{
    set_online_only(shoot / "IMG_0002.JPG", true);
    auto hooks = qc::run_hooks(*t);
    // The hook is copied into the application's state, so it shares the counter through a pointer
    // and the test reads the same number.
    auto sleeps = std::make_shared<std::atomic<int>>(0);
    // The third sleep is cut short: the application is going away.
    hooks.sleep = [sleeps](std::chrono::milliseconds) { return ++*sleeps < 3; };
    qc::set_run_hooks(*t, hooks);
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), qc::k_quit_before_start);
    // After the sleep that was cut short the start does not sleep again, but returns at once.
    EXPECT_EQ(sleeps->load(), 3);
    EXPECT_FALSE(qc::qc_run_active(*t));
    EXPECT_TRUE(qc::qc_runs_snapshot(*t).empty());
    EXPECT_TRUE(testing_support::recorded_runs(record).empty());
}

TEST_F(QcRunStart, TheDropboxClientIsAskedOfEachFileAndOneItStillSyncsIsWaitedFor)
{
    // The stand-in client uploads each file 3 s after it first sees it: long enough that the
    // run's first look finds them syncing even on a slow machine.
    constexpr std::chrono::milliseconds upload_after(3000);
    testing_support::DropboxStandIn client(t.home, upload_after);
    ASSERT_EQ(client.folder(), dropbox);
    auto hooks = qc::default_run_hooks(*t);
    // A short poll keeps the real wait close to the client's own 3 s.
    hooks.cloud_poll = std::chrono::milliseconds(20);
    hooks.heartbeat_tick = std::chrono::milliseconds(10);
    qc::set_run_hooks(*t, hooks);
    testing::internal::CaptureStderr();
    auto began = std::chrono::steady_clock::now();
    auto id = start(true);
    auto waited = std::chrono::steady_clock::now() - began;
    std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(id) << id.error();
    // Half of the 3 s is asked for and not all of it, because the client counts from when it first
    // saw the files, which may be before this clock was started.
    EXPECT_GE(waited, upload_after / 2);
    EXPECT_NE(said.find("[qc] 2 of 2 files are online-only; asking Dropbox for them"), std::string::npos)
        << said;
    EXPECT_NE(said.find("[qc] all 2 files are down"), std::string::npos) << said;
    finished(*id);
}

TEST_F(QcRunStart, AFolderWithItsPhotosInAPhotosFolderRunsOnThat)
{
    fs::path photos = shoot / "Photos";
    for (const auto& name : {"IMG_0001.jpg", "IMG_0002.JPG"}) {
        // The shoot's own photos are moved away, since the Photos folder is used only when the
        // folder itself has none.
        fs::rename(shoot / name, t.root / name);
    }
    write_text(photos / "a.jpeg", "jpeg");
    // A name that is only ".jpg" has no extension for std::filesystem. Were it counted as a photo,
    // the run would stay on the shoot folder.
    write_text(shoot / ".jpg", "not a photo");
    // A collection of blanks counts as none: no "--collection" is passed, and the shoot is named
    // by its folder.
    auto id = start(true, std::nullopt, "   ");
    ASSERT_TRUE(id) << id.error();
    QcRun run = finished(*id);
    EXPECT_EQ(run.folder, photos.string());
    // The name comes from the shoot folder although the run works one level below it; "Photos"
    // would say nothing to the user.
    EXPECT_EQ(run.shoot, "12 Elm Road");
    std::vector<std::string> argv = testing_support::recorded_runs(record).at(0)["argv"];
    EXPECT_EQ(argv.at(1), photos.string());
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--collection"), 0);
    EXPECT_EQ(argv.back(), "--dry-run");
}

TEST_F(QcRunStart, AScriptThatPrintsWithoutEndKeepsEveryLineInItsLogAndSendsFewEvents)
{
    auto hooks = qc::run_hooks(*t);
    // The page gets at most one line in this time, while the log gets them all.
    hooks.watch.progress_gap = std::chrono::milliseconds(50);
    qc::set_run_hooks(*t, hooks);
    constexpr int k_lines = 20000;
    script({{"repeat", {{"text", "[qc] line {i}"}, {"count", k_lines}}}});
    auto began = std::chrono::steady_clock::now();
    auto id = start(true);
    ASSERT_TRUE(id) << id.error();
    QcRun run = finished(*id);
    auto took = std::chrono::steady_clock::now() - began;
    auto lines = log_lines(run);
    // Lines held back from the page must not be missing from the log.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(k_lines));
    EXPECT_EQ(lines.back(), "[qc] line 19999");
    EXPECT_EQ(run.last_line, "line 19999");
    auto sent = progress_lines(*id);
    ASSERT_FALSE(sent.empty());
    // The last line is sent even when it falls within the gap, or the page would be left showing
    // an older one.
    EXPECT_EQ(sent.back(), "[qc] line 19999");
    // At most one per 50 ms, and the last one.
    auto windows = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 50 + 2;
    EXPECT_LE(static_cast<long>(sent.size()), windows)
        << sent.size() << " events in " << windows << " windows";
}

TEST_F(QcRunStart, ARunsLogKeepsTheStartAndTheEndOfEndlessOutputAndSaysWhatWasCut)
{
    auto hooks = qc::run_hooks(*t);
    hooks.watch.log_head_bytes = 2000;
    hooks.watch.log_tail_bytes = 1000;
    qc::set_run_hooks(*t, hooks);
    constexpr std::size_t k_lines = 20000;
    auto output_line = [](std::size_t i) { return fmt::format("[qc] line {}", i); };
    script({{"repeat", {{"text", "[qc] line {i}"}, {"count", k_lines}}}});
    auto id = start(true);
    ASSERT_TRUE(id) << id.error();
    QcRun run = finished(*id);
    EXPECT_EQ(run.status, QcRunStatus::done);
    auto lines = log_lines(run);
    // The note is the one line that does not come from the script; its own prefix tells it from
    // the "[qc] " lines.
    auto note = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.starts_with("[palomex] "); });
    ASSERT_NE(note, lines.end()) << "no line says what was cut";
    std::size_t head = static_cast<std::size_t>(note - lines.begin());
    // The note itself belongs to neither part, hence the 1 taken off.
    std::size_t tail = lines.size() - head - 1;
    // The start and the end in order, each of whole lines up to its cap.
    std::size_t head_bytes = 0;
    for (std::size_t i = 0; i < head; ++i) {
        ASSERT_EQ(lines[i], output_line(i));
        head_bytes += lines[i].size() + 1;
    }
    EXPECT_LE(head_bytes, 2000U);
    // The first line left out would not have fitted, so the head is as full as whole lines allow.
    // The tail is held to the same rule below.
    EXPECT_GT(head_bytes + output_line(head).size() + 1, 2000U);
    std::size_t tail_bytes = 0;
    for (std::size_t i = 0; i < tail; ++i) {
        ASSERT_EQ(lines[head + 1 + i], output_line(k_lines - tail + i));
        tail_bytes += lines[head + 1 + i].size() + 1;
    }
    EXPECT_LE(tail_bytes, 1000U);
    EXPECT_GT(tail_bytes + output_line(k_lines - tail - 1).size() + 1, 1000U);
    // The note counts every line between them.
    std::uint64_t cut_bytes = 0;
    // Runs over exactly the lines between the two parts. With 150 kept at the start and 62 at the
    // end, that is 19,788 lines and 305,908 bytes.
    for (std::size_t i = head; i < k_lines - tail; ++i) {
        cut_bytes += output_line(i).size() + 1;
    }
    EXPECT_EQ(*note + "\n", qc::cut_note(k_lines - head - tail, cut_bytes));
    // The sentence is written out as well, since the check before it would pass with any wording
    // that cut_note gives.
    EXPECT_EQ(*note, "[palomex] " + std::to_string(k_lines - head - tail) + " lines (" +
                         std::to_string(cut_bytes) +
                         " bytes) of output were left out of this log here; it keeps the start and the "
                         "end of a run's output");
    // The finish read the whole output, not the log.
    EXPECT_EQ(run.last_line, "line 19999");
}

TEST_F(QcRunStart, ARetryStartsTheRunAgainForRealWithItsBookingId)
{
    EXPECT_EQ(qc::retry_qc_run(*t, "nobody").error(), qc::k_run_not_on_record);
    fs::path go = t.root / "go";
    script({{"wait_for", go.string()}});
    auto first = start(true, "bk-3");
    ASSERT_TRUE(first) << first.error();
    // The first run has to be under way before the retry is tried, so that the refusal is about a
    // run still going.
    running_child();
    EXPECT_EQ(qc::retry_qc_run(*t, *first).error(), qc::k_run_still_going);
    write_text(go, "");
    finished(*first);

    // A retry does not go through start(), so the clock and the heartbeat are moved on here. The
    // new run needs an id of its own, and as a real run it needs the plug-in answering.
    next_second();
    auto again = qc::retry_qc_run(*t, *first);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(*again, *first);
    QcRun run = finished(*again);
    // The first was a test run; its retry is real all the same.
    EXPECT_FALSE(run.dry_run);
    EXPECT_EQ(run.booking_id, "bk-3");
    EXPECT_EQ(run.folder, shoot.string());
    auto runs = testing_support::recorded_runs(record);
    ASSERT_EQ(runs.size(), 2u);
    // Only the first command line ends in "--dry-run", so the script too was told of the
    // difference.
    EXPECT_EQ(runs[0]["argv"].back(), "--dry-run");
    EXPECT_NE(runs[1]["argv"].back(), "--dry-run");
    // Both runs stay on record, the new one first.
    auto recorded = qc::qc_runs_snapshot(*t);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].id, *again);
}

TEST_F(QcRunStart, AFinishForARunNoLongerOnRecordDoesNothing)
{
    // The id is on no record. The finish then has nothing to change and must not send an event,
    // show a notice or write the file of runs.
    qc::finish_qc_run(*t, "20260101-000000000", true, {});
    EXPECT_TRUE(t.shell.events().empty());
    EXPECT_TRUE(notices().empty());
    EXPECT_FALSE(fs::exists(*t->paths().app_data / "qc-runs.json"));
}

TEST_F(QcRunStart, AnInHouseRunOfTheServiceReportsItsEndToTheInHouseQueue)
{
    QcRun run = testing_support::in_house_run("4 Oak Lane, Leeds", shoot);
    // The run gets a booking id besides its job id, to show that the job decides where the report
    // goes; the QC queue hears nothing.
    run.booking_id = "bk-1";
    qc::record_qc_run(*t, run);
    // The finish is called directly with output made up here. The error is the last line without
    // its "[in-house] ", and the line before it has no part in it.
    qc::finish_qc_run(*t, run.id, false,
                      qc::read_run_output({"[in-house] fused 3", "[in-house] enfuse failed"}));
    auto done = service.requests_to("POST", "/api/desktop/in-house-queue/ih7/done");
    ASSERT_EQ(done.size(), 1u);
    // The in-house queue gets the outcome and the error only, without the counts that the QC queue
    // is sent. The request is there as soon as the finish returns, so nothing is waited for.
    EXPECT_EQ(done[0].body, R"({"error":"enfuse failed","ok":false})");
    EXPECT_TRUE(service.requests_to("POST", "/api/desktop/qc-queue/bk-1/done").empty());
    // The notice leaves out everything from the comma on, so "4 Oak Lane, Leeds" becomes "4 Oak
    // Lane".
    EXPECT_EQ(notices().back(), (std::pair<std::string, std::string>{"In-house shoot needs attention",
                                                                     "4 Oak Lane: enfuse failed"}));
}

} // namespace
