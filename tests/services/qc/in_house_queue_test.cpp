#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/jobs/jobs.hpp"
#include "services/qc/in_house_queue.hpp"
#include "support/fake_service.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace qc = services::photo_qc;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::TestApp;

namespace {

TEST(InHouseService, EnqueueingSendsTheShootsWithSortedKeys)
{
    FakeService fake;
    TestApp t(fake.origin());
    qc::InHouseEnqueueItem item{"Shoots/A/RAW", "A Coll", "A", {"interior"}, std::nullopt, 1};
    // An empty list succeeds before the API key is looked at, which is why it gives true while the
    // same call with one item fails. Neither call sends a request.
    EXPECT_EQ(qc::enqueue_in_house_job(*t, {}), true);
    EXPECT_EQ(qc::enqueue_in_house_job(*t, {item}).error(), "no API key on this computer");
    EXPECT_TRUE(fake.requests().empty());

    services::config_store::set_api_key(*t, "key-1");
    fake.keep_in_house_queue(util::Json::array());
    EXPECT_EQ(qc::enqueue_in_house_job(*t, {item}), true);
    auto sent = fake.requests_to("POST", "/api/desktop/in-house-queue");
    ASSERT_EQ(sent.size(), 1u);
    // The body is compared as text, so key order counts as well as content. The missing booking id
    // must go out as null; leaving the key out would fail here.
    EXPECT_EQ(
        sent[0].body,
        R"({"jobs":[{"booking_id":null,"categories":["interior"],"collection":"A Coll","priority":1,"raw_path":"Shoots/A/RAW","shoot":"A"}]})");
    EXPECT_EQ(sent[0].header("x-api-key"), "key-1");

    // A 404 gives false instead of an error, which lets a caller tell a service without the queue
    // from one that failed. A 500 is an error carrying the status line.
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
    // The first job came without a status and is read as "ready", while the second keeps its
    // "running" into the copy.
    EXPECT_EQ((*fetched)[0].status, "ready");
    EXPECT_EQ((*fetched)[0].progress, 0.5f);
    auto mirror = t->jobs_state().in_house.snapshot();
    ASSERT_EQ(mirror.size(), 2u);
    EXPECT_EQ(mirror[1].state, services::InHouseMirrorEntry::State::running);
    EXPECT_EQ(t.shell.events_named("jobs:update").size(), 1u);
    // The same reply again changes nothing in the copy, so the event count stays at 1.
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
    // After the two HTTP failures come a job with only its id, a body naming `jobs` twice, and a
    // job whose text fields are complete but whose priority of 40000 is refused. The copy holds
    // one entry beforehand, so wrongly emptying it would show.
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
    // The check above folds failures into an empty result; the fetch beneath it keeps the reason.
    EXPECT_EQ(qc::fetch_in_house_queue(*t, "key-1").error(),
              "in-house queue returned 500 Internal Server Error");
}

TEST(InHouseService, JobIdsCannotLeaveTheirPathSegment)
{
    struct Case {
        const char* id;
        std::optional<std::string> segment;
    };
    // ASCII letters, digits and hyphens stay and the rest is dropped, so "ab_12/.." becomes
    // "ab12". Percent signs go without being decoded, and an id with nothing left gives no
    // segment.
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
    // Here a 404 is handed back as an ordinary reply with its status, unlike in enqueueing.
    auto done = qc::post_in_house_done(*t, "key", "gone", {{"error", nullptr}, {"ok", true}});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 404);
    // The id "../" cleans to nothing, so the call must fail before a request goes out and the
    // count stays the same.
    std::size_t sent = fake.requests().size();
    EXPECT_FALSE(qc::post_in_house_done(*t, "key", "../", {{"ok", true}}));
    EXPECT_EQ(fake.requests().size(), sent);
}

} // namespace
