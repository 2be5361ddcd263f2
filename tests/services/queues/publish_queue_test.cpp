// The publish queue's client: its records read strictly, the queue read, the actions under one
// path segment of their item's id, the claim, and the bodies as the service reads them.
#include "services/app/config_store.hpp"
#include "services/lightroom/automation_device.hpp"
#include "services/queues/publish_queue.hpp"
#include "support/fake_publish_queue.hpp"
#include "support/fake_service.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

using services::publish_queue::PublishJob;
using services::publish_queue::PublishQueue;
using testing_support::FakeAnswer;
using testing_support::TestApp;

namespace services::publish_queue {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// PublishQueue. A failed comparison then shows the jobs as text instead of raw bytes, and an empty
// queue prints nothing.
void PrintTo(const PublishQueue& queue, std::ostream* out)
{
    // The stars are cast to int because an 8-bit value would stream as a character. The two flags
    // print side by side as digits, so a job with only the required fields reads "r-1 - 12 Oak St
    // 2 01 measure; ", where "-" stands for no booking.
    for (const auto& job : queue.jobs) {
        *out << job.request_id << " " << job.booking_id.value_or("-") << " " << job.collection << " "
             << int(job.min_stars) << " " << job.deliver << job.require_payment << " " << job.phase << "; ";
    }
}
} // namespace services::publish_queue

namespace {

constexpr const char* k_publish_queue_path = "/api/desktop/publish-queue";

// Fills the job by position, so the order here must follow the fields of PublishJob. The two flags
// are neighbours of the same type: swapping deliver and pay would still compile and quietly change
// what the tests expect.
PublishJob publish_job(std::string id, std::optional<std::string> booking, std::string collection,
                       std::uint8_t stars, bool deliver, bool pay, std::string phase)
{
    return PublishJob{std::move(id), std::move(booking), std::move(collection), stars, deliver,
                      pay,           std::move(phase)};
}

// Each reply is parsed and compared whole with the expected queue, and nullopt marks a reply that
// must fail. Reading is all or nothing: a valid item ahead of a bad one is not returned on its
// own.
TEST(PublishQueueRecords, ItemsReadWithTheirDefaultsAndOneBadItemFailsTheWholeQueue)
{
    // Leaves out each optional field, so it shows the defaults: no booking, 2 stars, no delivery,
    // payment required. It also serves as the good item placed before the one with 256 stars.
    const std::string minimal = R"({"request_id":"r-1","collection":"12 Oak St","phase":"measure"})";
    struct Case {
        const char* name;
        std::string reply;
        std::optional<PublishQueue> expected;
    };
    // The limits are tried on both sides: 0 and 255 stars read, while -1 and 256 fail. Null and
    // absent are not the same everywhere: a null booking counts as none, but null stars or null
    // jobs fail, although leaving either key out is fine.
    const Case cases[] = {
        {"an empty object", "{}", PublishQueue{}},
        {"an empty list", R"({"jobs":[]})", PublishQueue{}},
        {"only what is required", R"({"jobs":[)" + minimal + "]}",
         PublishQueue{{publish_job("r-1", std::nullopt, "12 Oak St", 2, false, true, "measure")}}},
        {"every field, and keys it does not know",
         R"({"jobs":[{"request_id":"r-2","booking_id":"b-2","collection":"9 Bay Rd","min_stars":0,)"
         R"("deliver":true,"require_payment":false,"phase":"publish","priority":3}],"next":null})",
         PublishQueue{{publish_job("r-2", "b-2", "9 Bay Rd", 0, true, false, "publish")}}},
        {"a null booking",
         R"({"jobs":[{"request_id":"r","booking_id":null,"collection":"c","phase":"publish"}]})",
         PublishQueue{{publish_job("r", std::nullopt, "c", 2, false, true, "publish")}}},
        {"a phase the worker refuses still reads",
         R"({"jobs":[{"request_id":"r","collection":"c","phase":"review","min_stars":255}]})",
         PublishQueue{{publish_job("r", std::nullopt, "c", 255, false, true, "review")}}},
        {"stars past 8 bits",
         R"({"jobs":[)" + minimal + R"(,{"request_id":"r","collection":"c","phase":"p","min_stars":256}]})",
         std::nullopt},
        {"negative stars", R"({"jobs":[{"request_id":"r","collection":"c","phase":"p","min_stars":-1}]})",
         std::nullopt},
        {"fractional stars", R"({"jobs":[{"request_id":"r","collection":"c","phase":"p","min_stars":2.5}]})",
         std::nullopt},
        {"null stars", R"({"jobs":[{"request_id":"r","collection":"c","phase":"p","min_stars":null}]})",
         std::nullopt},
        {"a flag that is no boolean",
         R"({"jobs":[{"request_id":"r","collection":"c","phase":"p","deliver":1}]})", std::nullopt},
        {"no phase", R"({"jobs":[{"request_id":"r","collection":"c"}]})", std::nullopt},
        {"no id", R"({"jobs":[{"collection":"c","phase":"p"}]})", std::nullopt},
        {"a key given twice",
         R"({"jobs":[{"request_id":"r","request_id":"s","collection":"c","phase":"p"}]})", std::nullopt},
        {"text after the object", "{}x", std::nullopt},
        {"jobs that are no list", R"({"jobs":{}})", std::nullopt},
        {"jobs that are null", R"({"jobs":null})", std::nullopt},
        {"a list for a reply", "[]", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = services::publish_queue::read_publish_queue(c.reply);
        // This has to be an ASSERT: once both sides agree on having a value, the dereferences
        // below are valid in the success branch, and error() is only asked of a failed read.
        ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.name << ": " << (read ? "" : read.error());
        if (read) {
            EXPECT_EQ(*read, *c.expected) << c.name;
        } else {
            // Only the presence of an explanation is required, so the parser's wording can change
            // without breaking the test.
            EXPECT_FALSE(read.error().empty()) << c.name;
        }
    }
}

// GoogleTest builds a new fixture for each test, so recorded requests and held ids do not carry
// over and the exact request counts below hold in whatever order the tests run.
class PublishQueueClient : public testing::Test {
  protected:
    void SetUp() override { services::config_store::set_api_key(*t, "key-1"); }

    testing_support::FakeService fake;
    // Must stay declared after the fake service: members are built in declaration order and this
    // one needs the fake's origin. They are destroyed in reverse, so the app goes before the
    // service it talks to.
    TestApp t{fake.origin()};
};

// The result has three outcomes: 404 is a success holding nullopt, 200 with an empty list is a
// success holding an empty queue, and other error statuses are failures whose text carries the
// code and its phrase.
TEST_F(PublishQueueClient, TheQueueReadTellsNoQueueFromAnEmptyOneAndFailsWithTheStatus)
{
    using Read = util::Result<std::optional<PublishQueue>>;
    struct Case {
        const char* name;
        FakeAnswer answer;
        Read expected;
    };
    const Case cases[] = {
        {"no queue", FakeAnswer::json(404, {{"error", "not found"}}), std::optional<PublishQueue>()},
        {"an empty queue", FakeAnswer::json(200, {{"jobs", util::Json::array()}}),
         std::optional<PublishQueue>(PublishQueue{})},
        {"an error status", FakeAnswer::text(503, "down"),
         util::fail("publish queue returned 503 Service Unavailable")},
        {"a status without a phrase", FakeAnswer::text(599, ""),
         util::fail("publish queue returned 599 <unknown status code>")},
    };
    // The same path is answered anew on each pass, so every read must go out to the service again;
    // a remembered reply would fail the next case.
    for (const auto& c : cases) {
        fake.answer("GET", k_publish_queue_path, c.answer);
        EXPECT_EQ(services::publish_queue::fetch_publish_queue(*t, "key-1"), c.expected) << c.name;
    }
    // A 200 whose body is not JSON must be a failure and must not pass for a missing or empty
    // queue. It stands outside the table because its exact error text is not fixed.
    fake.answer("GET", k_publish_queue_path, FakeAnswer::text(200, "<html>", "text/html"));
    auto garbled = services::publish_queue::fetch_publish_queue(*t, "key-1");
    ASSERT_FALSE(garbled);
    EXPECT_FALSE(garbled.error().empty());

    auto sent = fake.requests_to("GET", k_publish_queue_path);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].header("x-api-key"), "key-1");
}

TEST(PublishQueueTransport, AServiceThatCannotBeReachedFailsWithTheClientsExplanation)
{
    // Relies on nothing listening on port 9 of the loopback address, so the connection fails
    // without any HTTP status.
    TestApp nowhere("http://127.0.0.1:9");
    auto read = services::publish_queue::fetch_publish_queue(*nowhere, "key-1");
    ASSERT_FALSE(read);
    // That prefix belongs to replies that carry a status. Here there was none, so the error has to
    // be the HTTP client's own text.
    EXPECT_EQ(read.error().find("publish queue returned"), std::string::npos) << read.error();
    EXPECT_FALSE(read.error().empty());
}

// The id is percent-encoded as UTF-8 bytes: "Zoë 7" becomes "Zo%C3%AB%207", the ë giving two bytes
// and the space %20 rather than a plus. Dots are encoded in "." and "..", while the hyphen in
// "r-1" stays as it is.
TEST_F(PublishQueueClient, AnActionGoesUnderOneSegmentOfItsItemsId)
{
    struct Case {
        const char* id;
        const char* path;
    };
    // A "/" or "?" could add a segment or a query, and "." or ".." could climb out of the item.
    const Case cases[] = {
        {"r-1", "/api/desktop/publish-queue/r-1/hold"},
        {"a/b", "/api/desktop/publish-queue/a%2Fb/hold"},
        {"x?y=1#z", "/api/desktop/publish-queue/x%3Fy%3D1%23z/hold"},
        {"..", "/api/desktop/publish-queue/%2E%2E/hold"},
        {"../../qc-queue", "/api/desktop/publish-queue/%2E%2E%2F%2E%2E%2Fqc-queue/hold"},
        {".", "/api/desktop/publish-queue/%2E/hold"},
        {"Zoë 7", "/api/desktop/publish-queue/Zo%C3%AB%207/hold"},
    };
    for (const auto& c : cases) {
        fake.answer("POST", c.path, FakeAnswer::json(200, util::Json::object()));
        auto posted = services::publish_queue::post_publish_action(*t, "key-1", c.id, "hold",
                                                                   services::publish_queue::hold_body());
        EXPECT_TRUE(posted) << c.id << ": " << (posted ? "" : posted.error().sentence());
        auto sent = fake.requests_to("POST", c.path);
        // Stops the test before sent[0] is read if nothing arrived at the encoded path.
        ASSERT_EQ(sent.size(), 1U) << c.id;
        EXPECT_EQ(sent[0].body, R"({"reason":"Someone is working in Lightroom"})");
        EXPECT_EQ(sent[0].header("content-type"), "application/json");
        EXPECT_EQ(sent[0].header("x-api-key"), "key-1");
    }
    // One request per case in total, which shows that nothing was also sent to some other path.
    EXPECT_EQ(fake.requests().size(), std::size(cases));

    // An id with nothing in it would post to the queue's own address.
    auto refused =
        services::publish_queue::post_publish_action(*t, "key-1", "", "hold", util::Json::object());
    ASSERT_FALSE(refused);
    // The count has not moved, so the empty id was refused before anything was sent.
    EXPECT_EQ(fake.requests().size(), std::size(cases));
}

// The message is built from the action's name and the status; the error text in the service's
// reply does not appear in it. The status is also available as a number, so a caller need not
// parse the sentence.
TEST_F(PublishQueueClient, AnActionTheServiceRefusesFailsWithTheActionAndTheStatus)
{
    fake.answer("POST", "/api/desktop/publish-queue/r-1/done", FakeAnswer::json(500, {{"error", "x"}}));
    auto posted =
        services::publish_queue::post_publish_action(*t, "key-1", "r-1", "done", util::Json::object());
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().sentence(), "done returned 500 Internal Server Error");
    EXPECT_EQ(posted.error().status(), 500);
}

// The job's own phase is "publish" but the call passes "measure", and the body must carry
// "measure": the phase sent is the argument, not the job's field.
TEST_F(PublishQueueClient, AClaimSendsThisMacAndThePhaseAndOnlyAnotherMacsClaimIsSilent)
{
    const PublishJob job = publish_job("r-1", "b-1", "12 Oak St", 2, false, true, "publish");
    const std::string ack = "/api/desktop/publish-queue/r-1/ack";
    // A reference into the app's shared state, the same set that the claim clears, so its effect
    // can be seen from here.
    auto& held = t->state<services::publish_queue::HeldPublishRequests>().ids;
    struct Case {
        const char* name;
        int status;
        bool claimed;
        std::string logged;
    };
    // A 409 is an ordinary outcome when several Macs share the queue, so it returns false without
    // a log line, while a 500 returns false and logs. The successful case comes last, which makes
    // sent[2] its request.
    const Case cases[] = {
        {"taken by another Mac", 409, false, ""},
        {"a service failure", 500, false,
         "[publish] could not claim r-1: ack returned 500 Internal Server Error\n"},
        {"claimed", 200, true, ""},
    };
    for (const auto& c : cases) {
        // Refilled on each pass so that every case starts with held ids, including ones that do
        // not belong to the claimed job.
        held.replace({"r-0", "r-1", "r-9"});
        fake.answer("POST", ack, FakeAnswer::json(c.status, util::Json::object()));
        // The capture has to begin before the claim, and reading it back ends it, so each case
        // sees only its own output.
        testing::internal::CaptureStderr();
        EXPECT_EQ(services::publish_queue::claim_publish_job(*t, "key-1", job, "measure"), c.claimed)
            << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged) << c.name;
        // Only a successful claim forgets the items reported on hold, any item's.
        EXPECT_EQ(held.lock()->empty(), c.claimed) << c.name;
    }
    auto sent = fake.requests_to("POST", ack);
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(sent[2].json(),
              (util::Json{{"device_id", services::automation_device::device_id(*t)}, {"phase", "measure"}}));
    EXPECT_EQ(sent[2].body_keys(), (std::vector<std::string>{"device_id", "phase"}));
}

TEST(PublishQueueBodies, EachIsWrittenWithItsKeysInByteOrderAndNullsForWhatTheExportLeftOut)
{
    using services::photo_qc::ExportResult;
    namespace pq = services::publish_queue;
    // Filled by position: collection, eligible, total, destination, exported, message. The
    // destination is set here although the preview body leaves it out, and the total is empty so
    // that it must appear as null.
    const ExportResult counted{"12 Oak St", 45, std::nullopt, "/srv/Photos", std::nullopt, "dry run"};
    const ExportResult exported{std::nullopt,  std::nullopt, std::nullopt,
                                "/srv/Photos", 12,           "12 photos to /srv"};
    // Typed as a Result so that the preview and done bodies can both be given a failure, which
    // reduces them to the error and a false ok.
    const util::Result<ExportResult> failed = util::fail("Lightroom is busy");
    struct Case {
        util::Json body;
        const char* wire;
    };
    const Case cases[] = {
        {pq::preview_body(counted),
         R"({"collection":"12 Oak St","eligible":45,"message":"dry run","ok":true,"total":null})"},
        {pq::preview_body(failed), R"({"error":"Lightroom is busy","ok":false})"},
        {pq::done_body(exported),
         R"({"destination":"/srv/Photos","exported":12,"message":"12 photos to /srv","ok":true})"},
        {pq::done_body(ExportResult{}), R"({"destination":null,"exported":null,"message":"","ok":true})"},
        {pq::done_body(failed), R"({"error":"Lightroom is busy","ok":false})"},
        {pq::delivered_body(true), R"({"aryeo":true,"ok":true})"},
        {pq::failed_body("Not paid"), R"({"error":"Not paid","ok":false})"},
    };
    for (const auto& c : cases) {
        // Compares the serialized text, not parsed values, so key order, spacing and an explicit
        // null instead of a missing key all count. An empty ExportResult gives null for its
        // optional fields but "" for its message.
        EXPECT_EQ(c.body.dump(), c.wire);
    }
}

} // namespace
