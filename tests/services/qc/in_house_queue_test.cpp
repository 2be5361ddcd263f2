#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/jobs/jobs.hpp"
#include "services/qc/in_house_queue.hpp"
#include "support/fake_service.hpp"
#include "support/test_app.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
namespace qc = services::photo_qc;
using qc::InHouseJob;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::read_text;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

fs::path queue_file(TestApp& t)
{
    return *t->paths().app_data / "in-house-queue.json";
}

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
        auto file = qc::parse_in_house_queue_file("[" + c.entry + "]");
        ASSERT_TRUE(file) << c.entry;
        EXPECT_EQ(file->records.size(), c.readable ? 1u : 0u) << c.entry;
    }

    const std::string text = "[" + cases[0].entry + ",\n" + R"({"rawFolder":"/kept",)" + base + "}]";
    write_text(queue_file(t), text);
    EXPECT_EQ(folders(qc::load_in_house_queue(*t)), Folders{"/kept"});
    EXPECT_EQ(read_text(queue_file(t)), text);
    qc::queue_in_house_jobs(*t, {queued("/new", 0, "2024-06-01T00:00:00Z")});
    EXPECT_EQ(read_text(fs::path(queue_file(t)) += ".unreadable"), text);
    EXPECT_EQ(folders(qc::load_in_house_queue(*t)), (Folders{"/kept", "/new"}));

    // A file whose only entry is bad reads as empty; the next queueing holds only the new jobs.
    TestApp only_bad;
    write_text(queue_file(only_bad), R"([{"rawFolder":"/r","collection":"c","shoot":"s"}])");
    EXPECT_TRUE(qc::load_in_house_queue(*only_bad).empty());
    qc::queue_in_house_jobs(*only_bad, {queued("/new")});
    EXPECT_EQ(folders(qc::load_in_house_queue(*only_bad)), Folders{"/new"});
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
    qc::queue_in_house_jobs(*t, {queued("/a/RAW"), queued("/a/RAW", 9), queued("/a/RAW/")});
    qc::queue_in_house_jobs(*t, {queued("/a/RAW"), queued("/b/RAW", 2)});
    EXPECT_EQ(folders(qc::load_in_house_queue(*t)), (Folders{"/b/RAW", "/a/RAW", "/a/RAW/"}));
    EXPECT_EQ(qc::load_in_house_queue(*t)[1].priority, 0);
    // The job list shows the queue, so each queueing that added a folder sends it; one that
    // added nothing sends nothing.
    auto sent = t.shell.events_named("jobs:update");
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
    EXPECT_EQ(queue.size(), static_cast<std::size_t>(k_threads * k_each));
    std::set<std::string> distinct;
    for (const auto& job : queue) {
        distinct.insert(job.raw_folder);
    }
    EXPECT_EQ(distinct.size(), queue.size());
}

TEST(InHouseService, EnqueueingSendsTheShootsWithSortedKeys)
{
    FakeService fake;
    TestApp t(fake.origin());
    qc::InHouseEnqueueItem item{"Shoots/A/RAW", "A Coll", "A", {"interior"}, std::nullopt, 1};
    EXPECT_EQ(qc::enqueue_in_house_job(*t, {}), true);
    EXPECT_EQ(qc::enqueue_in_house_job(*t, {item}).error(), "no API key on this Mac");
    EXPECT_TRUE(fake.requests().empty());

    services::config_store::set_api_key(*t, "key-1");
    fake.keep_in_house_queue(util::Json::array());
    EXPECT_EQ(qc::enqueue_in_house_job(*t, {item}), true);
    auto sent = fake.requests_to("POST", "/api/desktop/in-house-queue");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(
        sent[0].body,
        R"({"jobs":[{"booking_id":null,"categories":["interior"],"collection":"A Coll","priority":1,"raw_path":"Shoots/A/RAW","shoot":"A"}]})");
    EXPECT_EQ(sent[0].header("x-api-key"), "key-1");

    fake.answer("POST", "/api/desktop/in-house-queue", FakeAnswer::json(404, {}));
    EXPECT_EQ(qc::enqueue_in_house_job(*t, {item}), false);
    fake.answer("POST", "/api/desktop/in-house-queue", FakeAnswer::text(500, "oops"));
    EXPECT_EQ(qc::enqueue_in_house_job(*t, {item}).error(),
              "in-house queue returned 500 Internal Server Error");
}

TEST(InHouseService, TheQueueCheckKeepsTheJobListsCopyInStep)
{
    FakeService fake;
    TestApp t(fake.origin());
    EXPECT_FALSE(qc::check_in_house_queue(*t));
    EXPECT_TRUE(fake.requests().empty());

    services::config_store::set_api_key(*t, "key-1");
    fake.keep_in_house_queue(util::Json::array({
        {{"job_id", "ih-7"}, {"collection", "A"}, {"shoot", "A"}, {"raw_path", "A/RAW"}, {"progress", 0.5}},
        {{"job_id", "ih-8"},
         {"collection", "B"},
         {"shoot", "B"},
         {"raw_path", "B/RAW"},
         {"status", "running"}},
    }));
    auto fetched = qc::check_in_house_queue(*t);
    ASSERT_TRUE(fetched);
    ASSERT_EQ(fetched->size(), 2u);
    EXPECT_EQ((*fetched)[0].status, "ready");
    EXPECT_EQ((*fetched)[0].progress, 0.5f);
    auto mirror = t->jobs_state().in_house.snapshot();
    ASSERT_EQ(mirror.size(), 2u);
    EXPECT_EQ(mirror[1].state, services::InHouseMirrorEntry::State::running);
    EXPECT_EQ(t.shell.events_named("jobs:update").size(), 1u);
    qc::check_in_house_queue(*t);
    EXPECT_EQ(t.shell.events_named("jobs:update").size(), 1u);

    // A reply without `jobs` empties the copy once.
    fake.answer("GET", "/api/desktop/in-house-queue", FakeAnswer::json(200, util::Json::object()));
    EXPECT_EQ(qc::check_in_house_queue(*t)->size(), 0u);
    EXPECT_TRUE(t->jobs_state().in_house.snapshot().empty());
    qc::check_in_house_queue(*t);
    EXPECT_EQ(t.shell.events_named("jobs:update").size(), 2u);

    // Failures, unreadable replies and a service without the queue leave the copy alone.
    t->jobs_state().in_house.replace({services::jobs::mirror_entry((*fetched)[0])});
    for (const auto& answer : {FakeAnswer::json(404, {}), FakeAnswer::text(503, "busy"),
                               FakeAnswer::json(200, {{"jobs", {{{"job_id", "x"}}}}}),
                               FakeAnswer::text(200, R"({"jobs":[],"jobs":[]})", "application/json"),
                               FakeAnswer::json(200, {{"jobs",
                                                       {{{"job_id", "x"},
                                                         {"collection", "c"},
                                                         {"shoot", "s"},
                                                         {"raw_path", "r"},
                                                         {"priority", 40000}}}}})}) {
        fake.answer("GET", "/api/desktop/in-house-queue", answer);
        EXPECT_FALSE(qc::check_in_house_queue(*t)) << answer.body;
        EXPECT_EQ(t->jobs_state().in_house.snapshot().size(), 1u) << answer.body;
    }
    fake.answer("GET", "/api/desktop/in-house-queue", FakeAnswer::text(500, "x"));
    EXPECT_EQ(qc::fetch_in_house_queue(*t, "key-1").error(),
              "in-house queue returned 500 Internal Server Error");
}

TEST(InHouseService, JobIdsCannotLeaveTheirPathSegment)
{
    struct Case {
        const char* id;
        std::optional<std::string> segment;
    };
    const Case cases[] = {
        {"ih-7", "ih-7"},        {"ab_12/..", "ab12"}, {"Zo\xC3\xAB-7", "Zo-7"}, {"B-12/3", "B-123"},
        {"../..", std::nullopt}, {"", std::nullopt},   {"%2e%2e", "2e2e"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(services::service::queue_id_segment(c.id), c.segment) << c.id;
    }

    FakeService fake;
    TestApp t(fake.origin());
    fake.keep_in_house_queue(util::Json::array({{{"job_id", "ih-7"},
                                                 {"collection", "A"},
                                                 {"shoot", "A"},
                                                 {"raw_path", "A/RAW"},
                                                 {"status", "running"}}}));
    auto released = qc::release_in_house_job(*t, "key", "ih-7/../..", {{"device_id", "dev"}});
    ASSERT_TRUE(released);
    EXPECT_EQ(released->status, 200);
    ASSERT_EQ(fake.requests_to("POST", "/api/desktop/in-house-queue/ih-7/release").size(), 1u);
    EXPECT_EQ(fake.requests_to("POST", "/api/desktop/in-house-queue/ih-7/release")[0].body,
              R"({"device_id":"dev"})");
    auto done = qc::post_in_house_done(*t, "key", "gone", {{"error", nullptr}, {"ok", true}});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 404);
    std::size_t sent = fake.requests().size();
    EXPECT_FALSE(qc::post_in_house_done(*t, "key", "../", {{"ok", true}}));
    EXPECT_EQ(fake.requests().size(), sent);
}

} // namespace
