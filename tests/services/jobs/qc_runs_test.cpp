/*
 * Checks Photo QC runs: their saved records, the list held by the app, the notices about them, the
 * child process behind a run, and the progress and log files on disk. Record tests work on text
 * alone, while state tests record runs in a TestApp and read back snapshots, files and events. The
 * process tests start a real child, register it, and then reap it through `wait_for_run_child`,
 * which must forget the pid before it can be reused. Several expected texts depend on the shoot
 * name that the shared run helper sets.
 */
#include "platform/notifications.hpp"
#include "services/app/app.hpp"
#include "services/jobs/qc_runs.hpp"
#include "services/records/shoot_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <csignal>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program; it lets the spawned child inherit the environment
// of the test.
extern char** environ;

namespace fs = std::filesystem;
namespace qc = services::photo_qc;
using services::QcRun;
using services::QcRunStatus;
using testing_support::read_text;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

fs::path runs_file(TestApp& t)
{
    return *t->paths().app_data / "qc-runs.json";
}

// The shoot name holds both a comma and " - ", so a notice that shortens it reads "12 Elm Road".
// The optional fields stay unset for the tests to fill.
QcRun stored_run(std::string id, QcRunStatus status = QcRunStatus::done)
{
    QcRun r;
    r.id = std::move(id);
    r.shoot = "12 Elm Road, Hove - Client 7";
    r.folder = "/f";
    r.status = status;
    r.started_at = "2024-05-01T10:00:00+01:00";
    r.log_path = "/logs/x.log";
    return r;
}

// The seven required keys and nothing else; other tests build their variants by editing this text.
const char* k_minimal =
    R"({"id":"r","shoot":"s","folder":"/f","dryRun":false,"status":"done","startedAt":"t","logPath":"/l"})";

// The child sleeps for a minute, long enough to be alive when a test signals it. The caller has to
// reap it, which these tests do through `wait_for_run_child`.
pid_t spawn_sleeper()
{
    pid_t pid = -1;
    // Writable arrays, because `posix_spawn` takes its arguments as pointers to non-const char.
    char program[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {program, seconds, nullptr};
    EXPECT_EQ(::posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
    return pid;
}

TEST(QcRunRecords, AllTwentyKeysAreWrittenInOrderAndReadBack)
{
    auto parsed = qc::parse_qc_runs_file(std::string("[") + k_minimal + "]");
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->records.size(), 1u);
    EXPECT_FALSE(parsed->records[0].last_line || parsed->records[0].progress || parsed->records[0].kind);
    // Seven keys were read but twenty are written: an unset optional value becomes null instead of
    // being left out.
    EXPECT_EQ(
        util::dump_json(qc::qc_run_json(parsed->records[0])),
        R"({"id":"r","shoot":"s","folder":"/f","bookingId":null,"jobId":null,"dryRun":false,"status":"done",)"
        R"("startedAt":"t","finishedAt":null,"photos":null,"needCorrection":null,"corrected":null,)"
        R"("reverted":null,"collection":null,"error":null,"logPath":"/l","lastLine":null,"progress":null,)"
        R"("caption":null,"kind":null})");

    QcRun full = stored_run("20240501-100000123", QcRunStatus::failed);
    full.booking_id = "bk";
    full.job_id = "ih-1";
    // The largest 32-bit unsigned value, which must survive the round trip without turning
    // negative or being cut.
    full.photos = 4294967295u;
    full.need_correction = 3;
    full.corrected = 2;
    full.reverted = 1;
    full.collection = "Coll";
    full.error = "boom";
    // An empty line is different from no line, so it has to come back as an empty string and not
    // as unset.
    full.last_line = "";
    full.progress = 0.75f;
    full.caption = "Straightening";
    full.kind = "in_house";
    auto text = qc::qc_runs_file_text({full, parsed->records[0]});
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"20240501-100000123\",\n")) << text;
    auto back = qc::parse_qc_runs_file(text);
    ASSERT_TRUE(back);
    // Compares whole records, so a field lost by either the writer or the reader would show here.
    EXPECT_EQ(back->records, (std::vector<QcRun>{full, parsed->records[0]}));
    EXPECT_EQ(qc::qc_runs_file_text({}), "[]");
}

TEST(QcRunRecords, ARunIsReadStrictly)
{
    std::string base(k_minimal);
    // Drops the closing brace so that each case can append a member and close the object itself.
    base.pop_back();
    struct Case {
        std::string text;
        bool readable;
    };
    // 4294967296 is one past the largest 32-bit unsigned value, so it is refused, not wrapped to
    // 0. Negative and fractional counts, a repeated key, an unknown status and a missing `dryRun`
    // or `logPath` are refused too, while an unknown key is let through.
    const Case cases[] = {
        {base + R"(,"future":1})", true},
        {base + R"(,"photos":4294967296})", false},
        {base + R"(,"photos":-1})", false},
        {base + R"(,"photos":1.5})", false},
        {base + R"(,"id":"again"})", false},
        {R"({"id":"r","shoot":"s","folder":"/f","dryRun":false,"status":"queued","startedAt":"t","logPath":"/l"})",
         false},
        {R"({"id":"r","shoot":"s","folder":"/f","status":"done","startedAt":"t","logPath":"/l"})", false},
        {R"({"id":"r","shoot":"s","folder":"/f","dryRun":false,"status":"done","startedAt":"t"})", false},
    };
    for (const auto& c : cases) {
        auto file = qc::parse_qc_runs_file("[" + c.text + "]");
        // The document itself still parses; an unreadable run is merely missing from its records.
        ASSERT_TRUE(file) << c.text;
        EXPECT_EQ(file->records.size(), c.readable ? 1u : 0u) << c.text;
    }
}

TEST(QcRunsFile, StartUpFailsRunningRunsAndKeepsEveryReadableOne)
{
    TestApp t;
    std::string bad = R"({"id":"bad","status":"running"})";
    std::string running(k_minimal);
    // The lengths include the quotes: `"done"` is 6 characters and `"r"` is 3. Searching with the
    // quotes keeps the match to whole values, not letters inside other words.
    running.replace(running.find("\"done\""), 6, "\"running\"");
    running.replace(running.find("\"r\""), 3, "\"run\"");
    const std::string text = "[" + running + "," + bad + "," + k_minimal + "]";
    write_text(runs_file(t), text);
    auto runs = qc::load_qc_runs(*t);
    // The bad record between the two good ones is skipped without stopping the read, and the order
    // of the others is kept.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].status, QcRunStatus::failed);
    EXPECT_EQ(runs[0].error, "The app quit before this run finished");
    EXPECT_TRUE(runs[0].finished_at.has_value());
    EXPECT_EQ(runs[1].id, "r");
    // The save that marked the run kept the file as it was first.
    EXPECT_EQ(read_text(fs::path(runs_file(t)) += ".unreadable"), text);
    // The file now equals the returned list, so the failed status is on disk as well.
    EXPECT_EQ(qc::parse_qc_runs_file(read_text(runs_file(t)))->records, runs);

    TestApp only_bad;
    write_text(runs_file(only_bad), "[" + bad + "]");
    EXPECT_TRUE(qc::load_qc_runs(*only_bad).empty());
}

TEST(QcRunsFile, InterruptedInHouseRunsAreFoundByTheirError)
{
    std::vector<QcRun> runs;
    // The first as this version writes it, the second as earlier versions wrote it.
    for (const char* error : {"Editing on this computer was switched off part way through this run",
                              "Editing on this Mac was switched off part way through this run",
                              "Automation was switched off part way through this run",
                              "The app quit before this run finished", "Something else"}) {
        // The error text doubles as the id, so a result tells which message was matched.
        QcRun r = stored_run(error, QcRunStatus::failed);
        r.error = error;
        r.kind = "in_house";
        runs.push_back(r);
    }
    QcRun plain = stored_run("plain", QcRunStatus::failed);
    // A matching error is not enough: this run has no kind, so it must not be found.
    plain.error = "The app quit before this run finished";
    runs.push_back(plain);
    auto found = qc::find_interrupted_in_house_runs(runs);
    // The first four messages match, "Something else" does not, and the input order is kept.
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[3].id, "The app quit before this run finished");
}

TEST(QcRunState, RecordingKeepsFiftyNewestFirstAndTellsThePage)
{
    TestApp t;
    std::vector<std::pair<std::string, std::string>> notices;
    platform::set_notification_sink(
        [&](std::string_view a, std::string_view b) { notices.emplace_back(a, b); });
    for (int i = 0; i < 50; ++i) {
        qc::record_qc_run(*t, stored_run("r" + std::to_string(i)));
    }
    qc::record_qc_run(*t, stored_run("newest", QcRunStatus::failed));
    // The sink refers to the local list of notices, so it is removed before that list goes away.
    platform::set_notification_sink({});
    auto runs = qc::qc_runs_snapshot(*t);
    ASSERT_EQ(runs.size(), 50u);
    EXPECT_EQ(runs[0].id, "newest");
    // 51 runs were recorded, so the oldest, r0, fell off and r1 is now last.
    EXPECT_EQ(runs[49].id, "r1");
    EXPECT_EQ(qc::parse_qc_runs_file(read_text(runs_file(t)))->records.size(), 50u);
    // One event of each name per recorded run, including the one that pushed r0 out.
    EXPECT_EQ(t.shell.events_named("qc:update").size(), 51u);
    EXPECT_EQ(t.shell.events_named("jobs:update").size(), 51u);
    // The fifty finished runs gave no notice. The failed one did, and with no error text to quote
    // it says "the run failed".
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, std::string>>{
                           {"Photo QC needs attention", "12 Elm Road: the run failed"}}));
    EXPECT_TRUE(qc::qc_run_active(*t) == false);

    // With the tag removed nothing is left, and the empty text is stored instead of being ignored.
    qc::set_last_line(*t, "newest", "[qc] ");
    EXPECT_EQ(qc::qc_runs_snapshot(*t)[0].last_line, "");
    qc::set_last_line(*t, "newest", "[brackets] 2 of 2 brackets fused");
    // A line of JSON is not shown to the user, so the message before it stays.
    qc::set_last_line(*t, "newest", R"({"collection": "12 Elm Road", "fused": 2, "singles": 5})");
    EXPECT_EQ(qc::qc_runs_snapshot(*t)[0].last_line, "2 of 2 brackets fused");
    qc::remove_qc_run(*t, "newest");
    qc::remove_qc_run(*t, "nobody");
    // One of the 50 was removed; the unknown id changed nothing.
    EXPECT_EQ(qc::qc_runs_snapshot(*t).size(), 49u);
}

TEST(QcRunState, MessageTextsAndShortNames)
{
    // A tag counts only at the start and when a space follows its bracket. One tag is removed, so
    // "[a] [b] c" keeps "[b]", and the rest is trimmed.
    const std::pair<const char*, const char*> lines[] = {
        {"[qc] 12 photos", "12 photos"},
        {"[qc]12 photos", "[qc]12 photos"},
        {"[qc] ", ""},
        {"  plain line \t", "plain line"},
        {"[a] [b] c", "[b] c"},
        {"no [tag] here", "no [tag] here"},
    };
    for (const auto& [line, text] : lines) {
        EXPECT_EQ(qc::message_text(line), text) << line;
    }
    // The name ends at whichever comes first, a comma or " - ", and is then trimmed: "A - B, C"
    // gives "A", and "4 Oak Lane , Leeds" loses the space before its comma.
    const std::pair<const char*, const char*> names[] = {
        {"12 Elm Road, Hove - Client 7", "12 Elm Road"},
        {"4 Oak Lane , Leeds", "4 Oak Lane"},
        {"  Plain  ", "Plain"},
        {"A - B, C", "A"},
    };
    for (const auto& [shoot, short_name] : names) {
        EXPECT_EQ(services::shoot_folder::short_name(shoot), short_name) << shoot;
    }
}

TEST(QcRunState, TheFinishNotificationFollowsItsTable)
{
    // A null title marks a row that must give no notice at all.
    struct Case {
        std::optional<std::string> kind;
        QcRunStatus status;
        bool dry_run;
        std::optional<std::uint32_t> photos, need, corrected;
        std::optional<std::string> error;
        const char* title;
        const char* body;
        // Without Lightroom the shipped scripts did the work, and the words say so.
        bool with_lightroom = true;
    };
    // A running in-house run gives no notice, while a running run without a kind is reported as
    // failed. A count that is not known shows as "?". A dry run reports how many need work, a real
    // one how many were corrected: 4 of 20 gives "Photos straightened", and no corrected count
    // gives "nothing needed straightening".
    const Case cases[] = {
        {"in_house", QcRunStatus::running, false, {}, {}, {}, {}, nullptr, nullptr},
        {"in_house",
         QcRunStatus::failed,
         false,
         {},
         {},
         {},
         "Lightroom closed",
         "In-house shoot needs attention",
         "12 Elm Road: Lightroom closed"},
        {"in_house",
         QcRunStatus::done,
         false,
         40,
         {},
         {},
         {},
         "Shoot ready in Lightroom",
         "12 Elm Road: 40 images to review"},
        {"in_house",
         QcRunStatus::done,
         false,
         {},
         {},
         {},
         {},
         "Shoot ready in Lightroom",
         "12 Elm Road: ? images to review"},
        {{},
         QcRunStatus::running,
         false,
         {},
         {},
         {},
         {},
         "Photo QC needs attention",
         "12 Elm Road: the run failed"},
        {{},
         QcRunStatus::done,
         true,
         20,
         5,
         {},
         {},
         "Photo QC test finished",
         "12 Elm Road: 5 of 20 need straightening"},
        {{},
         QcRunStatus::done,
         true,
         20,
         {},
         {},
         {},
         "Photo QC test finished",
         "12 Elm Road: ? of 20 need straightening"},
        {{},
         QcRunStatus::done,
         false,
         20,
         5,
         4,
         {},
         "Photos straightened",
         "12 Elm Road: 4 of 20 corrected, ready in Lightroom"},
        {{},
         QcRunStatus::done,
         false,
         20,
         5,
         {},
         {},
         "Photo QC finished",
         "12 Elm Road: nothing needed straightening"},
        {"in_house",
         QcRunStatus::done,
         false,
         40,
         {},
         {},
         {},
         "Shoot edited",
         "12 Elm Road: 40 images to review",
         false},
        {{},
         QcRunStatus::done,
         false,
         20,
         5,
         4,
         {},
         "Photos straightened",
         "12 Elm Road: 4 of 20 corrected",
         false},
    };
    for (const auto& c : cases) {
        QcRun r = stored_run("r", c.status);
        r.kind = c.kind;
        r.dry_run = c.dry_run;
        r.photos = c.photos;
        r.need_correction = c.need;
        r.corrected = c.corrected;
        r.error = c.error;
        auto notice = qc::run_finished_notice(r, c.with_lightroom);
        if (c.title == nullptr) {
            EXPECT_FALSE(notice);
            // There is no text to compare in this row, and the checks below read the notice.
            continue;
        }
        ASSERT_TRUE(notice) << c.title;
        EXPECT_EQ(notice->first, c.title);
        EXPECT_EQ(notice->second, c.body);
    }
}

TEST(QcRunState, StoppingTheRunningChildSignalsOnlyAChildStillOnRecord)
{
    TestApp t;
    // With no child registered the call returns nothing and must not mark a run as stopped.
    EXPECT_FALSE(qc::stop_running_child(*t));
    EXPECT_FALSE(t->qc_state().stopped_run.snapshot());

    // A child whose run is on record: stopped, noted, and its shoot answered.
    qc::record_qc_run(*t, stored_run("r1", QcRunStatus::running));
    pid_t pid = spawn_sleeper();
    qc::set_running_child(*t, "r1", pid);
    // The return value is the shoot of the stopped run, looked up by the id given with the pid.
    EXPECT_EQ(qc::stop_running_child(*t), "12 Elm Road, Hove - Client 7");
    EXPECT_EQ(t->qc_state().stopped_run.snapshot(), "r1");
    auto status = qc::wait_for_run_child(*t, pid);
    ASSERT_TRUE(status);
    // The signal number means something only if a signal ended the child, so that is tested first.
    // SIGTERM shows that the stop did it, not the end of the sleep.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    // Forgotten before it was reaped: a later stop has nothing to signal.
    EXPECT_FALSE(t->qc_state().running_child.snapshot());
    EXPECT_FALSE(qc::stop_running_child(*t));

    // A child whose run is not on record is still stopped.
    pid_t other = spawn_sleeper();
    qc::set_running_child(*t, "not-on-record", other);
    // An empty result here does not mean that nothing was signalled: there is simply no run to
    // take a shoot name from. The stopped id is noted all the same, replacing r1.
    EXPECT_FALSE(qc::stop_running_child(*t));
    EXPECT_EQ(t->qc_state().stopped_run.snapshot(), "not-on-record");
    status = qc::wait_for_run_child(*t, other);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
}

TEST(QcRunState, AChildThatEndedByItselfIsForgottenBeforeItIsReaped)
{
    TestApp t;
    pid_t pid = spawn_sleeper();
    qc::set_running_child(*t, "r", pid);
    ::kill(pid, SIGKILL);
    // The child was killed directly, not through `stop_running_child`, so the app learns of its
    // end here.
    auto status = qc::wait_for_run_child(*t, pid);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    // The pid is free for reuse now; nothing may signal it.
    EXPECT_FALSE(t->qc_state().running_child.snapshot());
    EXPECT_FALSE(qc::stop_running_child(*t));
    // A run that ended in another way must not look as if it had been stopped on request.
    EXPECT_FALSE(t->qc_state().stopped_run.snapshot());
}

TEST(QcFolder, ProgressFilesLiveInTheirFolder)
{
    TestApp t;
    fs::path path = qc::progress_file_path(*t, "20240501-100000123");
    EXPECT_EQ(path, *t->paths().app_data / "qc-progress" / "20240501-100000123.txt");
    // Asking for the path also creates the folder, so a caller can write to it at once.
    EXPECT_TRUE(fs::is_directory(path.parent_path()));

    // An ordinary file stands where a folder would be needed, so nothing can be created below it.
    // The path must be returned even so.
    write_text(t.root / "blocked", "");
    platform::SystemPaths paths = TestApp::default_paths(t.root.path() / "other");
    paths.app_data = t.root / "blocked" / "data";
    TestApp blocked(paths);
    EXPECT_EQ(qc::progress_file_path(*blocked, "x"), t.root / "blocked" / "data" / "qc-progress" / "x.txt");
}

TEST(QcFolder, ANewRunsLogPushesOutTheOldestLogsPastTheKeptNumber)
{
    TestApp t;
    fs::path logs = *t->paths().app_data / "qc-logs";
    fs::create_directories(logs);
    // More logs than are kept, each written a minute after the one before; names do not follow
    // that order, so that only the time decides.
    auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
    const std::size_t planted = qc::k_kept_run_logs + 5;
    for (std::size_t i = 0; i < planted; ++i) {
        // Multiplying by 7 scrambles the names against the times. It gives each log its own name
        // as long as `planted` is not a multiple of 7; otherwise two logs would share a file.
        fs::path log = logs / fmt::format("{:03}.log", (i * 7) % planted);
        write_text(log, "old output\n");
        fs::last_write_time(log, base + std::chrono::minutes(i));
    }
    // What is no run's log stays, and so does what a link leads to.
    write_text(logs / "notes.txt", "kept");
    testing_support::TempDir outside;
    write_text(outside / "elsewhere.log", "not ours");
    fs::create_symlink(outside / "elsewhere.log", logs / "link.log");

    // Old logs are removed while the path is being worked out, before a new log exists, so room is
    // made for one more.
    fs::path fresh = qc::run_log_path(*t, "20240501-100000123");
    EXPECT_EQ(fresh, logs / "20240501-100000123.log");
    std::size_t left = 0;
    for (std::size_t i = 0; i < planted; ++i) {
        bool kept = fs::exists(logs / fmt::format("{:03}.log", (i * 7) % planted));
        // The six written first went: one more than the overflow, for the new log's place.
        EXPECT_EQ(kept, i >= 6) << i;
        left += kept ? 1 : 0;
    }
    // The kept number plus 5, less the 6 removed, is one short of the limit, and the new log fills
    // that place. The link and the text file take up none.
    EXPECT_EQ(left + 1, qc::k_kept_run_logs);
    EXPECT_TRUE(fs::exists(logs / "notes.txt"));
    EXPECT_TRUE(fs::is_symlink(logs / "link.log"));
    EXPECT_EQ(read_text(outside / "elsewhere.log"), "not ours");
}

TEST(QcFolder, RunIdsAreTheLocalTimeToTheMillisecond)
{
    TestApp t;
    ::setenv("TZ", "UTC", 1);
    // The id is built from local time, so the expected hour holds only with the zone set to UTC
    // above. The last three digits, 042, are the milliseconds and appear in both forms.
    t.clock.set_now_ms(1'714'564'800'042);
    EXPECT_EQ(qc::new_run_id(*t), "20240501-120000042");
    EXPECT_EQ(qc::now_rfc3339(*t), "2024-05-01T12:00:00.042+00:00");
}

} // namespace
