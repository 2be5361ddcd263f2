/*
 * Checks the in-house queue from file text to running order. Jobs are built in memory, turned into
 * JSON text, written under a TestApp's app data folder and loaded back, so most tests cover
 * writer, parser and sorter together. The remaining tests feed the parser handwritten JSON, or go
 * through queue_in_house_jobs and then look at the file, the loaded order and the events sent to
 * the shell.
 */
#include "services/app/app.hpp"
#include "services/jobs/in_house_records.hpp"
#include "support/test_app.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
namespace qc = services::photo_qc;
using qc::InHouseJob;
using testing_support::read_text;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

fs::path queue_file(TestApp& t)
{
    return *t->paths().app_data / "in-house-queue.json";
}

// The default time is 09:00 UTC. Jobs that take both defaults tie on priority and time, so their
// loaded order is the order they were queued in.
InHouseJob queued(std::string folder, std::int16_t priority = 0, std::string at = "2024-05-01T10:00:00+01:00")
{
    InHouseJob job;
    job.raw_folder = std::move(folder);
    job.collection = "Coll";
    job.shoot = "Shoot";
    job.queued_at = std::move(at);
    job.priority = priority;
    return job;
}

// Keeps the order of the jobs, so one comparison checks both which jobs are present and their
// sequence.
std::vector<std::string> folders(const std::vector<InHouseJob>& jobs)
{
    std::vector<std::string> out;
    for (const auto& job : jobs) {
        out.push_back(job.raw_folder);
    }
    return out;
}

using Folders = std::vector<std::string>;

TEST(InHouseQueue, TheQueueIsTakenByPriorityThenByTimeOfQueueing)
{
    TestApp t;
    std::vector<InHouseJob> jobs = {
        queued("late-0", 0, "2024-05-01T11:00:00+01:00"),
        queued("low", -3, "2024-05-01T08:00:00Z"),
        queued("same-second-a", 0, "2024-05-01T09:00:00.900Z"),
        queued("same-second-b", 0, "2024-05-01t09:00:00.100Z"),
        queued("not-a-date", 0, "soon"),
        queued("high", 5, "2024-06-01T00:00:00Z"),
        queued("early-0", 0, "2024-05-01 07:00:00Z"),
        queued("also-not-a-date", 0, "2024-05-01T10:00:00"),
        queued("lowest", -32768, "2024-05-01T08:00:00Z"),
        queued("highest", 32767, "2024-05-01T08:00:00Z"),
    };
    // Higher priority goes first, then the earlier instant with offsets applied: late-0 is 10:00
    // UTC, after the 09:00 pair. Fractions of a second don't count, so .900 stays ahead of .100 as
    // in the file. A time that can't be read, including one without an offset, goes ahead of the
    // dated jobs of its priority.
    write_text(queue_file(t), qc::in_house_queue_file_text(jobs));
    EXPECT_EQ(folders(qc::load_in_house_queue(*t)),
              (Folders{"highest", "high", "not-a-date", "also-not-a-date", "early-0", "same-second-a",
                       "same-second-b", "late-0", "low", "lowest"}));
}

TEST(InHouseQueue, TheFileHoldsEveryKeyInThePrettyForm)
{
    InHouseJob job = queued("/Dropbox/A/RAW", 1);
    job.booking_id = "bk";
    job.categories = {"interior", "exterior"};
    job.resume = true;
    EXPECT_EQ(qc::in_house_queue_file_text({job}), R"([
  {
    "rawFolder": "/Dropbox/A/RAW",
    "collection": "Coll",
    "shoot": "Shoot",
    "queuedAt": "2024-05-01T10:00:00+01:00",
    "priority": 1,
    "jobId": null,
    "bookingId": "bk",
    "categories": [
      "interior",
      "exterior"
    ],
    "resume": true
  }
])");
    EXPECT_EQ(qc::in_house_queue_file_text({}), "[]");
    // Unknown keys are ignored and absent optional keys take defaults. The time "t" is accepted
    // here because parsing doesn't check that it is a date.
    auto minimal = qc::parse_in_house_queue_file(
        R"([{"rawFolder":"/r","collection":"c","shoot":"s","queuedAt":"t","extra":1}])");
    ASSERT_TRUE(minimal);
    ASSERT_EQ(minimal->records.size(), 1u);
    EXPECT_EQ(minimal->records[0].priority, 0);
    EXPECT_FALSE(minimal->records[0].resume || minimal->records[0].job_id);
    EXPECT_TRUE(minimal->records[0].categories.empty());
}

TEST(InHouseQueue, AnUnreadableEntryIsSkippedAndTheFileKeptAside)
{
    TestApp t;
    const std::string base = R"("collection":"c","shoot":"s","queuedAt":"2024-05-01T10:00:00Z")";
    struct Case {
        std::string entry;
        bool readable;
    };
    // Priority must be a whole number from -32768 to 32767, so one step past either end rejects
    // the entry. A wrong type, a repeated key or a missing queuedAt does the same.
    const Case cases[] = {
        {R"({"rawFolder":"/bad",)" + base + R"(,"priority":32768})", false},
        {R"({"rawFolder":"/bad",)" + base + R"(,"priority":-32769})", false},
        {R"({"rawFolder":"/bad",)" + base + R"(,"priority":1.5})", false},
        {R"({"rawFolder":"/bad",)" + base + R"(,"categories":"interior"})", false},
        {R"({"rawFolder":"/bad",)" + base + R"(,"rawFolder":"/again"})", false},
        {R"({"rawFolder":"/bad","collection":"c","shoot":"s"})", false},
        {R"({"rawFolder":"/ok",)" + base + R"(,"priority":-32768})", true},
    };
    for (const auto& c : cases) {
        // The parse itself succeeds when an entry is bad; the entry is just absent from the
        // records.
        auto file = qc::parse_in_house_queue_file("[" + c.entry + "]");
        ASSERT_TRUE(file) << c.entry;
        EXPECT_EQ(file->records.size(), c.readable ? 1u : 0u) << c.entry;
    }

    const std::string text = "[" + cases[0].entry + ",\n" + R"({"rawFolder":"/kept",)" + base + "}]";
    write_text(queue_file(t), text);
    EXPECT_EQ(folders(qc::load_in_house_queue(*t)), Folders{"/kept"});
    // Loading must leave the file untouched, or the skipped entry would be lost before a copy
    // exists.
    EXPECT_EQ(read_text(queue_file(t)), text);
    // Queueing rewrites the file without the bad entry, so the old text has to be kept under the
    // added .unreadable suffix first.
    qc::queue_in_house_jobs(*t, {queued("/new", 0, "2024-06-01T00:00:00Z")});
    EXPECT_EQ(read_text(fs::path(queue_file(t)) += ".unreadable"), text);
    EXPECT_EQ(folders(qc::load_in_house_queue(*t)), (Folders{"/kept", "/new"}));

    // A file whose only entry is bad reads as empty; the next queueing holds only the new jobs.
    TestApp only_bad;
    write_text(queue_file(only_bad), R"([{"rawFolder":"/r","collection":"c","shoot":"s"}])");
    EXPECT_TRUE(qc::load_in_house_queue(*only_bad).empty());
    qc::queue_in_house_jobs(*only_bad, {queued("/new")});
    EXPECT_EQ(folders(qc::load_in_house_queue(*only_bad)), Folders{"/new"});
    // Text that isn't one well-formed JSON array fails as a whole, unlike an array holding a bad
    // entry.
    for (const char* document : {"{}", "[] x", "[{]"}) {
        auto file = qc::parse_in_house_queue_file(document);
        EXPECT_FALSE(file) << document;
    }
}

TEST(InHouseQueue, QueueingAddsOnlyFoldersNotQueuedYet)
{
    TestApp t;
    qc::queue_in_house_jobs(*t, {});
    EXPECT_FALSE(fs::exists(queue_file(t)));
    // Folders are compared as exact text, so the trailing slash makes a separate job. The repeat
    // with priority 9 is dropped and doesn't raise the first one's priority.
    qc::queue_in_house_jobs(*t, {queued("/a/RAW"), queued("/a/RAW", 9), queued("/a/RAW/")});
    qc::queue_in_house_jobs(*t, {queued("/a/RAW"), queued("/b/RAW", 2)});
    EXPECT_EQ(folders(qc::load_in_house_queue(*t)), (Folders{"/b/RAW", "/a/RAW", "/a/RAW/"}));
    EXPECT_EQ(qc::load_in_house_queue(*t)[1].priority, 0);
    // The job list shows the queue, so each queueing that added a folder sends it; one that
    // added nothing sends nothing.
    auto sent = t.shell.events_named("jobs:update");
    // One event for each of the two calls that added folders; the empty call at the start sent
    // none.
    ASSERT_EQ(sent.size(), 2u);
    std::vector<std::string> shown;
    for (const auto& job : sent.back().payload) {
        shown.push_back(job.at("folder").get<std::string>());
    }
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (Folders{"/a/RAW", "/a/RAW/", "/b/RAW"}));
    qc::queue_in_house_jobs(*t, {queued("/b/RAW")});
    EXPECT_EQ(t.shell.events_named("jobs:update").size(), 2u);
}

TEST(InHouseQueue, QueueingFromSeveralThreadsAtOnceLosesNothing)
{
    TestApp t;
    constexpr int k_threads = 8;
    constexpr int k_each = 25;
    std::vector<std::thread> threads;
    for (int n = 0; n < k_threads; ++n) {
        // The thread number is captured by value because the loop changes it while threads run.
        // The app is shared by reference and outlives them, as they are joined below.
        threads.emplace_back([&t, n] {
            for (int i = 0; i < k_each; ++i) {
                qc::queue_in_house_jobs(*t, {queued("/t" + std::to_string(n) + "/" + std::to_string(i))});
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto queue = qc::load_in_house_queue(*t);
    // 8 threads with 25 folders each give 200. If two calls read the same old file before writing,
    // one would overwrite the other's job and the count would fall short.
    EXPECT_EQ(queue.size(), static_cast<std::size_t>(k_threads * k_each));
    std::set<std::string> distinct;
    for (const auto& job : queue) {
        distinct.insert(job.raw_folder);
    }
    EXPECT_EQ(distinct.size(), queue.size());
}

} // namespace
