/*
 * Exercises the job list from its JSON text up to the update events it sends. The record tests
 * call the parser and the writers directly on text. The others build a TestApp, change its jobs
 * through the `jobs::` functions, and then look at up to three results: the list in memory,
 * `jobs.json` on disk, and the `jobs:update` events that the test shell recorded. In tests that
 * start from a saved file, the file must be written before `load_jobs` runs. The last tests cover
 * the waiting list and the in-house mirror, which announce a change only when particular fields
 * differ.
 */
#include "services/app/app.hpp"
#include "services/jobs/job_list.hpp"
#include "services/jobs/jobs.hpp"
#include "support/golden.hpp"
#include "support/test_app.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
namespace jobs = services::jobs;
using services::Job;
using services::JobKind;
using services::JobStatus;
using testing_support::golden_text;
using testing_support::read_text;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

fs::path jobs_file(TestApp& t)
{
    return *t->paths().app_data / "jobs.json";
}

// A running total since the TestApp was made, so a test with earlier changes takes the count first
// and checks the difference.
std::size_t updates(TestApp& t)
{
    return t.shell.events_named("jobs:update").size();
}

// Returned by value, so a list taken before a later change keeps what it held.
std::vector<Job> stored(TestApp& t)
{
    return t->jobs_state().stored.snapshot();
}

// Goes straight into the stored list in the pruning test, so it needs just an id and a status that
// counts as ended.
Job finished_job(std::string id)
{
    Job job;
    job.id = std::move(id);
    job.shoot = "s";
    job.status = JobStatus::done;
    return job;
}

TEST(JobRecords, TheJobsFileMatchesItsGoldenFileAndReadsBack)
{
    auto file = jobs::parse_jobs_file(golden_text("jobs.json"));
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(file->records.size(), 2u);
    EXPECT_TRUE(file->skipped.empty());
    EXPECT_EQ(file->records[0].progress, 0.3f);
    EXPECT_EQ(file->records[1].queue_place, 3u);
    // Text equality pins key order, indentation and number form as well as the values.
    EXPECT_EQ(jobs::jobs_file_text(file->records), golden_text("jobs.json"));
    // Parsing and dumping the golden text strips its layout, which leaves the compact form to
    // compare with.
    EXPECT_EQ(jobs::serialize_job_list(file->records), util::Json::parse(golden_text("jobs.json")).dump());
    EXPECT_EQ(jobs::jobs_file_text({}), "[]");
}

TEST(JobRecords, ProgressIsWrittenInItsShortestFloatForm)
{
    struct Case {
        std::optional<float> progress;
        const char* text;
    };
    // The value must be printed as a float. Widened to double, 0.3f would come out as
    // 0.30000001192092896 and 1/3 as 0.3333333432674408. Whole numbers keep a ".0", and NaN and
    // infinity become null because JSON has no number for them.
    const Case cases[] = {
        {0.3f, "0.3"},
        {1.0f / 3.0f, "0.33333334"},
        {1.0f, "1.0"},
        {0.0f, "0.0"},
        {0.005f, "0.005"},
        {std::nullopt, "null"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jobs::progress_value(c.progress).dump(), c.text) << c.text;
        // The null rows have no number to read back, so the round trip leaves them out.
        if (c.progress && std::isfinite(*c.progress)) {
            // Read back it is the same 32-bit value.
            util::Json record = {{"progress", jobs::progress_value(c.progress)}};
            EXPECT_EQ(jobs::read_progress(record).value(), c.progress) << c.text;
        }
    }
}

TEST(JobRecords, ARecordIsReadStrictly)
{
    // Holds the five required members without braces, so that a case can append another member
    // before closing the object.
    const std::string whole = R"("id":"j","shoot":"s","kind":"import","status":"done","retryable":false)";
    struct Case {
        std::string text;
        bool readable;
    };
    // An unknown key and a null optional value are accepted. A record is refused for a missing
    // required key, an unknown kind or status, a repeated key, a value of the wrong type or a
    // negative queue place.
    const Case cases[] = {
        {"{" + whole + "}", true},
        {"{" + whole + R"(,"future":{"a":1},"progress":null,"queuePlace":7})", true},
        {R"({"id":"j","shoot":"s","kind":"import","status":"done"})", false},
        {R"({"shoot":"s","kind":"import","status":"done","retryable":false})", false},
        {R"({"id":"j","shoot":"s","kind":"importing","status":"done","retryable":false})", false},
        {R"({"id":"j","shoot":"s","kind":"import","status":"queued","retryable":false})", false},
        {"{" + whole + R"(,"id":"again"})", false},
        {"{" + whole + R"(,"caption":3})", false},
        {"{" + whole + R"(,"queuePlace":-1})", false},
        {"{" + whole + R"(,"progress":"half"})", false},
        {R"({"id":"j","shoot":"s","kind":"import","status":"done","retryable":"no"})", false},
    };
    for (const auto& c : cases) {
        auto file = jobs::parse_jobs_file("[" + c.text + "]");
        // A bad record does not fail the document: the parse succeeds and the record is left out
        // of `records`.
        ASSERT_TRUE(file) << c.text;
        EXPECT_EQ(file->records.size(), c.readable ? 1u : 0u) << c.text;
    }
    // These fail as a whole: the top level is not an array, text follows the array, or the JSON is
    // malformed.
    for (const char* document : {"{}", "[] x", "not json", "[{}}", "null"}) {
        EXPECT_FALSE(jobs::parse_jobs_file(document)) << document;
    }
    // Whitespace after the array is allowed, unlike the "x" above.
    EXPECT_TRUE(jobs::parse_jobs_file("[]\n\n \t\r\n"));
}

TEST(JobsFile, StartUpFailsJobsThatWereRunningAndSavesOnlyThen)
{
    TestApp t;
    // One running job and one waiting job: the first cannot still be going after a restart, while
    // the second has lost nothing.
    write_text(jobs_file(t), R"([
      {"id":"a","shoot":"A","kind":"import","status":"running","progress":0.5,"caption":"copying","summary":"kept","retryable":false},
      {"id":"b","shoot":"B","kind":"skies","status":"waiting","caption":"queued","retryable":false}])");
    jobs::load_jobs(*t);
    auto list = stored(t);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].status, JobStatus::failed);
    EXPECT_EQ(list[0].error, "The app quit before this finished");
    EXPECT_TRUE(list[0].finished_at.has_value());
    // Progress and caption describe work under way, so they are cleared on failure, while the
    // summary stays.
    EXPECT_FALSE(list[0].progress || list[0].caption);
    EXPECT_EQ(list[0].summary, "kept");
    EXPECT_EQ(list[1].caption, "queued");
    // Equality with the list in memory shows that loading also saved the corrected status.
    EXPECT_EQ(jobs::parse_jobs_file(read_text(jobs_file(t)))->records, list);
    EXPECT_EQ(updates(t), 0u);

    TestApp quiet;
    // Nothing here needs correcting. The two closing newlines make a rewrite visible, so unchanged
    // text means that loading did not save.
    const std::string text = R"([{"id":"a","shoot":"A","kind":"import","status":"done","retryable":false}])"
                             "\n\n";
    write_text(jobs_file(quiet), text);
    jobs::load_jobs(*quiet);
    EXPECT_EQ(stored(quiet).size(), 1u);
    EXPECT_EQ(read_text(jobs_file(quiet)), text);
}

TEST(JobsFile, OneUnreadableJobLosesNothing)
{
    TestApp t;
    const std::string text = R"([
      {"id":"good","shoot":"G","kind":"import","status":"done","retryable":false},
      {"id":"bad","shoot":"B","kind":"import","status":"done"},
      {"id":"also-good","shoot":"H","kind":"editing","status":"failed","retryable":true}])";
    write_text(jobs_file(t), text);
    jobs::load_jobs(*t);
    auto list = stored(t);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "good");
    EXPECT_EQ(list[1].id, "also-good");
    // Loading alone leaves the file untouched, so the bad record is still on disk at this point.
    EXPECT_EQ(read_text(jobs_file(t)), text);

    // The first save keeps a copy of the file as it was, then writes the readable jobs.
    jobs::add_job(*t, "new", "N", JobKind::import, std::nullopt);
    // `+=` appends to the file name without a separator, giving `jobs.json.unreadable` beside the
    // original.
    EXPECT_EQ(read_text(fs::path(jobs_file(t)) += ".unreadable"), text);
    // Two readable jobs plus the new one; the bad record now lives on in the copy alone.
    EXPECT_EQ(jobs::parse_jobs_file(read_text(jobs_file(t)))->records.size(), 3u);
    jobs::add_job(*t, "newer", "N", JobKind::import, std::nullopt);
    // By the second save the file holds readable records, so no further copy is made.
    EXPECT_FALSE(fs::exists(fs::path(jobs_file(t)) += ".unreadable.2"));
}

TEST(JobsFile, DocumentsThatDoNotReadStartEmptyAndAreKeptAside)
{
    // The second document is a valid array whose one record is unreadable; the rest are refused
    // whole. All of them must end in an empty list with the original text preserved.
    const std::string documents[] = {
        R"([{"id":"j","shoot":"s","kind":"import","status":"done","retryable":false}] x)",
        R"([{"id":"j","shoot":"s","kind":"import","status":"done"}])",
        R"({"jobs":[]})",
        // Nested past the reader's depth, even where nothing reads it.
        R"([{"id":"j","shoot":"s","kind":"import","status":"done","retryable":false,"x":)" +
            std::string(200, '[') + std::string(200, ']') + "}]",
    };
    for (const auto& document : documents) {
        TestApp t;
        write_text(jobs_file(t), document);
        jobs::load_jobs(*t);
        EXPECT_TRUE(stored(t).empty()) << document;
        EXPECT_EQ(read_text(jobs_file(t)), document);
        // Removing an id that is not in the list still saves, and that save is what sets the old
        // file aside.
        jobs::remove_job(*t, "nothing");
        EXPECT_EQ(read_text(fs::path(jobs_file(t)) += ".unreadable"), document);
        EXPECT_EQ(read_text(jobs_file(t)), "[]");
    }
}

TEST(JobOperations, AddingAJobReplacesOneWithTheSameIdInPlace)
{
    TestApp t;
    jobs::add_job(*t, "a", "A", JobKind::import, "bk-a");
    jobs::add_job(*t, "b", "B", JobKind::skies, std::nullopt);
    jobs::update_job(*t, "a", [](Job& job) { job.progress = 0.5f; });
    // Giving both a summary and an error fills the fields that the second add must clear.
    jobs::finish_job(*t, "a", "12 photos", "copy failed");
    jobs::add_job(*t, "a", "A again", JobKind::editing, std::nullopt);
    auto list = stored(t);
    ASSERT_EQ(list.size(), 2u);
    // New jobs go to the front, so the order was b, a. The replaced job stays second instead of
    // moving to the front.
    EXPECT_EQ(list[0].id, "b");
    EXPECT_EQ(list[1].id, "a");
    EXPECT_EQ(list[1].shoot, "A again");
    EXPECT_EQ(list[1].status, JobStatus::running);
    // The new record replaces the old one whole; nothing is carried over, not even the booking id.
    EXPECT_FALSE(list[1].summary || list[1].error || list[1].progress || list[1].booking_id);
    EXPECT_TRUE(list[1].started_at.has_value());
    // Three adds, one update and one finish, each sending one event.
    EXPECT_EQ(updates(t), 5u);
}

TEST(JobOperations, OnlyTheSixtyNewestFinishedJobsAreKept)
{
    TestApp t;
    {
        // Fills the list directly, without saves or events. The inner block releases the lock
        // before `add_job` has to change the same list.
        auto held = t->jobs_state().stored.lock();
        Job running = finished_job("running-at-the-end");
        running.status = JobStatus::running;
        for (int i = 0; i < 60; ++i) {
            held->push_back(finished_job("done-" + std::to_string(i)));
        }
        held->push_back(running);
    }
    jobs::add_job(*t, "new", "N", JobKind::import, std::nullopt);
    // Sixty finished and two running: running jobs do not count towards the limit, so nothing is
    // dropped.
    EXPECT_EQ(stored(t).size(), 62u);
    jobs::finish_job(*t, "new", std::nullopt, std::nullopt);
    jobs::add_job(*t, "newer", "N", JobKind::import, std::nullopt);
    auto list = stored(t);
    // Finishing "new" makes 61 finished jobs, so the oldest, done-59, goes. That leaves 60
    // finished and 2 running. With "newer" at 0, "new" at 1 and done-0 at 2, done-58 lands at
    // index 60. The running job survives although it is last.
    ASSERT_EQ(list.size(), 62u);
    EXPECT_EQ(list[0].id, "newer");
    EXPECT_EQ(list[1].id, "new");
    EXPECT_EQ(list[60].id, "done-58");
    EXPECT_EQ(list.back().id, "running-at-the-end");
}

TEST(JobOperations, FinishingGivesDoneOrFailedAndSavesEvenForAnUnknownId)
{
    TestApp t;
    jobs::add_job(*t, "a", "A", JobKind::import, std::nullopt);
    jobs::add_job(*t, "b", "B", JobKind::import, std::nullopt);
    jobs::update_job(*t, "a", [](Job& job) { job.caption = "copying"; });
    jobs::finish_job(*t, "a", "12 photos, 3 clips", std::nullopt);
    jobs::finish_job(*t, "b", std::nullopt, "Copy failed: disk full");
    auto list = stored(t);
    // The newest job comes first, so "a" is at index 1 and "b" at index 0.
    EXPECT_EQ(list[1].status, JobStatus::done);
    EXPECT_EQ(list[1].summary, "12 photos, 3 clips");
    EXPECT_FALSE(list[1].caption);
    EXPECT_EQ(list[0].status, JobStatus::failed);
    EXPECT_EQ(list[0].error, "Copy failed: disk full");

    std::size_t before = updates(t);
    // With the file gone, its return can only come from a save made by the next call.
    fs::remove(jobs_file(t));
    jobs::finish_job(*t, "nobody", std::nullopt, std::nullopt);
    EXPECT_EQ(updates(t), before + 1);
    EXPECT_TRUE(fs::exists(jobs_file(t)));
    // Unlike finishing, updating an unknown id sends no event.
    jobs::update_job(*t, "nobody", [](Job& job) { job.caption = "x"; });
    EXPECT_EQ(updates(t), before + 1);
}

TEST(JobOperations, CopyProgressMovesOnlyWithTheWholePercentAndIsNotSaved)
{
    TestApp t;
    jobs::add_job(*t, "import-1", "A", JobKind::import, std::nullopt);
    std::string saved = read_text(jobs_file(t));
    std::size_t before = updates(t);
    // Carries the last reported percent from call to call; it starts empty so that the first call
    // reports even at 0 percent.
    std::optional<std::uint64_t> last;
    // A total of zero must count as 0 percent, not lead to a division by zero.
    jobs::update_copy_progress(*t, "import-1", 0, 0, "a.CR3", last);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(stored(t)[0].progress, 0.0f);
    EXPECT_EQ(stored(t)[0].caption, "copying a.CR3 (0 of 0)");
    // 1 of 300 is 0.33 percent, still 0 when cut to a whole number, so even the caption stays as
    // it was.
    jobs::update_copy_progress(*t, "import-1", 1, 300, "b.CR3", last);
    EXPECT_EQ(stored(t)[0].caption, "copying a.CR3 (0 of 0)");
    // 3 of 300 is exactly 1 percent, a new whole number, so caption, progress and `last` all move.
    jobs::update_copy_progress(*t, "import-1", 3, 300, "c.CR3", last);
    EXPECT_EQ(last, 1u);
    EXPECT_EQ(stored(t)[0].caption, "copying c.CR3 (3 of 300)");
    EXPECT_EQ(stored(t)[0].progress, 0.01f);
    EXPECT_EQ(updates(t), before + 2);
    EXPECT_EQ(read_text(jobs_file(t)), saved);
}

TEST(JobOperations, FailingImportsAndRemovingJobs)
{
    TestApp t;
    jobs::add_job(*t, "import-a", "A", JobKind::import, std::nullopt);
    jobs::add_job(*t, "sky", "S", JobKind::skies, std::nullopt);
    jobs::add_job(*t, "import-done", "D", JobKind::import, std::nullopt);
    jobs::finish_job(*t, "import-done", std::nullopt, std::nullopt);
    // Newest first, the list is import-done, sky, import-a. Just the last is both an import and
    // still running, so the other two must keep their status.
    jobs::fail_running_imports(*t, "The card was removed");
    auto list = stored(t);
    EXPECT_EQ(list[2].status, JobStatus::failed);
    EXPECT_EQ(list[2].error, "The card was removed");
    EXPECT_EQ(list[1].status, JobStatus::running);
    EXPECT_EQ(list[0].status, JobStatus::done);
    EXPECT_TRUE(jobs::is_job_running(*t, "sky"));
    EXPECT_FALSE(jobs::is_job_running(*t, "import-a"));
    jobs::remove_job(*t, "sky");
    EXPECT_FALSE(jobs::is_job_running(*t, "sky"));
    EXPECT_EQ(jobs::parse_jobs_file(read_text(jobs_file(t)))->records.size(), 2u);
}

TEST(JobOperations, TwoChangesOnTwoThreadsLeaveTheLastUpdateEqualToTheList)
{
    TestApp t;
    // The first update is held inside the shell until a second one reaches the shell, or for a
    // moment when none can: a second change that sent its list meanwhile would be overtaken.
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    // Runs on the thread that sends the event, inside the job change, so blocking here holds that
    // change open.
    t.shell.set_before_emit([&](std::string_view event) {
        if (event != "jobs:update") {
            return;
        }
        std::unique_lock lock(mutex);
        int mine = ++arrived;
        changed.notify_all();
        if (mine == 1) {
            // The wait gives up the mutex, so a second sender can get in. If changing and sending
            // happen as one step, none can, and the wait ends after 300 ms.
            changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return arrived > 1; });
        }
    });
    std::thread first([&] { jobs::add_job(*t, "import-a", "A", JobKind::import, "a"); });
    {
        std::unique_lock lock(mutex);
        // Starting the second thread only after the first is inside the hook fixes which change
        // comes first.
        changed.wait(lock, [&] { return arrived == 1; });
    }
    std::thread second([&] { jobs::add_job(*t, "import-b", "B", JobKind::import, "b"); });
    first.join();
    second.join();
    // The hook refers to local variables that are destroyed before the TestApp, so it is removed
    // once both threads have ended.
    t.shell.set_before_emit(nullptr);

    auto sent = t.shell.events_named("jobs:update");
    ASSERT_EQ(sent.size(), 2u);
    // An overtaken first update would arrive last with one job, while the list holds two.
    EXPECT_EQ(sent.back().payload, jobs::jobs_json(jobs::build_job_list(*t)));
    EXPECT_EQ(sent.back().payload.size(), 2u) << sent.back().payload;
}

TEST(JobQueues, TheWaitingListChangesOnlyWithItsBookingIds)
{
    TestApp t;
    jobs::set_waiting_list(*t, {{"One", "b1"}, {"Two", std::nullopt}});
    EXPECT_EQ(updates(t), 1u);
    // The ids are still b1 and none in the same order, so the call is ignored and even the stored
    // names keep their old values.
    jobs::set_waiting_list(*t, {{"Renamed", "b1"}, {"Also renamed", std::nullopt}});
    EXPECT_EQ(updates(t), 1u);
    EXPECT_EQ(t->jobs_state().waiting.snapshot()[0].name, "One");
    // The same two ids in another order do count as a change.
    jobs::set_waiting_list(*t, {{"Two", std::nullopt}, {"One", "b1"}});
    EXPECT_EQ(updates(t), 2u);
}

TEST(JobQueues, TheInHouseMirrorChangesOnlyWithTheWorkItShows)
{
    TestApp t;
    services::photo_qc::InHouseQueued entry;
    entry.job_id = "j1";
    entry.shoot = "A";
    entry.collection = "A";
    entry.status = "failed";
    jobs::set_in_house_queue(*t, {entry});
    EXPECT_EQ(updates(t), 1u);
    EXPECT_EQ(t->jobs_state().in_house.snapshot()[0].state, services::InHouseMirrorEntry::State::waiting);
    // Held, but not offered to be claimed: it waits for no turn.
    EXPECT_FALSE(t->jobs_state().in_house.snapshot()[0].offered);

    auto renamed = entry;
    renamed.shoot = "A renamed";
    renamed.booking_id = "bk";
    // A new shoot name or booking id alone is not a change to the work shown, so no event follows.
    jobs::set_in_house_queue(*t, {renamed});
    EXPECT_EQ(updates(t), 1u);

    struct Change {
        const char* what;
        void (*apply)(services::photo_qc::InHouseQueued&);
    };
    // One field per row. Each lambda captures nothing, which lets it convert to the plain function
    // pointer in `Change`.
    const Change changes[] = {
        {"status", [](auto& e) { e.status = "running"; }},
        {"offered again", [](auto& e) { e.status = "ready"; }},
        {"priority", [](auto& e) { e.priority = 2; }},
        {"queue time", [](auto& e) { e.queued_at = "2024-05-01T09:00:00Z"; }},
        {"progress", [](auto& e) { e.progress = 0.5f; }},
        {"caption", [](auto& e) { e.caption = "Editing"; }},
        {"progress time", [](auto& e) { e.progress_at = "2024-05-01T10:00:00Z"; }},
        {"finish time", [](auto& e) { e.finished_at = "2024-05-01T11:00:00Z"; }},
        {"job id", [](auto& e) { e.job_id = "j2"; }},
    };
    for (const auto& change : changes) {
        auto changed = entry;
        change.apply(changed);
        std::size_t before = updates(t);
        jobs::set_in_house_queue(*t, {changed});
        EXPECT_EQ(updates(t), before + 1) << change.what;
        // Puts the base entry back, so the next row differs from the stored one by its own field
        // alone. This sends an event too, which is why the count is taken afresh in each round.
        jobs::set_in_house_queue(*t, {entry});
    }
    std::size_t before = updates(t);
    // A differing number of entries is a change even when the entries are equal.
    jobs::set_in_house_queue(*t, {entry, entry});
    EXPECT_EQ(updates(t), before + 1);
}

} // namespace
