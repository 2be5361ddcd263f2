// The sky queue's reply read strictly, the id rule, and the queue read and step requests against
// the fake service.
#include "services/queues/sky_queue.hpp"
#include "support/fake_service.hpp"
#include "support/fake_sky_queue.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace sky = services::sky_queue;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::TestApp;

namespace {

// Values pass through the reader untouched, because an id or a path changed here would no longer
// match what the service or the disk knows.
TEST(SkyQueueReply, ReadsTheThreeListsWithTheirStringsAsSent)
{
    // The keys "extra" and "unknown" are there to be skipped: a service that adds fields doesn't
    // break an older reader.
    auto queue = sky::read_sky_queue(R"({
        "render": [{"item_id": " r 1 ", "photo_path": "Shoots/12 Main St/Photos/IMG_0042.JPG",
                    "sky_preset": "Blue Hour ", "output_folder": "Shoots/12 Main St/Edited", "extra": 1}],
        "analyze": [{"booking_id": "B-12/3", "photos_folder": "Shoots/12 Main St/Photos"}],
        "watch": [{"booking_id": "w1", "photos_folder": "A/Photos"},
                  {"booking_id": "w2", "photos_folder": "B/Photos", "analyzed_at": null},
                  {"booking_id": "w3", "photos_folder": "C/Photos", "analyzed_at": "2025-01-14T09:30:00+01:00"}],
        "unknown": {"ignored": true}
    })");
    ASSERT_TRUE(queue) << queue.error();
    ASSERT_EQ(queue->render.size(), 1U);
    // The outer spaces of " r 1 " and "Blue Hour " survive. Making an id fit for a request path is
    // left to safe_id().
    EXPECT_EQ(queue->render[0], (sky::RenderJob{" r 1 ", "Shoots/12 Main St/Photos/IMG_0042.JPG",
                                                "Blue Hour ", "Shoots/12 Main St/Edited"}));
    EXPECT_EQ(queue->analyze, (std::vector<sky::AnalyzeJob>{{"B-12/3", "Shoots/12 Main St/Photos"}}));
    ASSERT_EQ(queue->watch.size(), 3U);
    // A missing `analyzed_at` and one that is null mean the same: not analyzed yet.
    EXPECT_EQ(queue->watch[0].analyzed_at, std::nullopt);
    EXPECT_EQ(queue->watch[1].analyzed_at, std::nullopt);
    // Kept as text with its offset; it isn't turned into a point in time.
    EXPECT_EQ(queue->watch[2].analyzed_at, "2025-01-14T09:30:00+01:00");
}

TEST(SkyQueueReply, AbsentListsAreEmptyButOneBadPartMakesTheWholeReplyUnreadable)
{
    // A list that is absent is fine, but the null in the first case below is not: a list that is
    // present must be an array.
    EXPECT_EQ(sky::read_sky_queue("{}"), sky::SkyQueue{});
    EXPECT_EQ(sky::read_sky_queue(" {\"render\": []}\n"), sky::SkyQueue{});

    // One fault in each text: a list of the wrong type, a missing, null or numeric field, an entry
    // that is no object, a repeated key, a second document, a top level that is no object, and no
    // text at all. Accepting the readable rest would hide that part of the queue was lost.
    const char* unreadable[] = {
        R"({"render": null})",
        R"({"analyze": {}})",
        R"({"watch": "none"})",
        R"({"render": [{"item_id": "a", "photo_path": "p", "output_folder": "o"}]})",
        R"({"render": [{"item_id": "a", "photo_path": "p", "sky_preset": null, "output_folder": "o"}]})",
        R"({"analyze": [{"booking_id": 12, "photos_folder": "f"}]})",
        R"({"analyze": [{"booking_id": "b", "photos_folder": "f"}, 7]})",
        R"({"watch": [{"booking_id": "b", "photos_folder": "f", "analyzed_at": 5}]})",
        R"({"watch": [], "watch": []})",
        R"({"analyze": [{"booking_id": "b", "booking_id": "c", "photos_folder": "f"}]})",
        R"({} {})",
        R"([])",
        "",
    };
    for (const char* text : unreadable) {
        EXPECT_FALSE(sky::read_sky_queue(text)) << text;
    }
}

// A bound on each list keeps an oversized reply from filling memory, while the count still tells
// how much was dropped.
TEST(SkyQueueReply, EachListHoldsItsFirstEntriesAndCountsTheRest)
{
    util::Json render = util::Json::array();
    // Thirty good entries beyond the bound, numbered so that the test can tell which ones were
    // kept.
    for (std::size_t i = 0; i < sky::k_max_queue_items + 30; ++i) {
        render.push_back({{"item_id", "r" + std::to_string(i)},
                          {"photo_path", "p"},
                          {"sky_preset", "blue"},
                          {"output_folder", "o"}});
    }
    // Past the bound an entry is only counted: its fields are never read.
    render.push_back({{"item_id", 7}});
    // A full render list doesn't use up the room of the others; each is bounded on its own.
    util::Json analyze = util::Json::array({{{"booking_id", "b"}, {"photos_folder", "f"}}});
    auto queue = sky::read_sky_queue(util::dump_json({{"render", render}, {"analyze", analyze}}));
    ASSERT_TRUE(queue) << queue.error();
    ASSERT_EQ(queue->render.size(), sky::k_max_queue_items);
    EXPECT_EQ(queue->render.front().item_id, "r0");
    // Numbering starts at 0, so the last one kept is one below the bound: the first entries stay
    // and the tail goes.
    EXPECT_EQ(queue->render.back().item_id, "r" + std::to_string(sky::k_max_queue_items - 1));
    EXPECT_EQ(queue->analyze.size(), 1U);
    // The 30 good entries past the bound and the malformed one after them.
    EXPECT_EQ(queue->left_out, 31U);
}

TEST(SkyQueueIds, KeepOnlyAsciiLettersDigitsAndHyphens)
{
    // Other characters are dropped, not replaced, so "B-12/3" becomes "B-123", and both bytes of a
    // UTF-8 letter go. An id made up of nothing else comes out empty.
    const std::pair<const char*, const char*> cases[] = {
        {"ab_12/..", "ab12"}, {"Zo\xC3\xAB-7", "Zo-7"},
        {"B-12/3", "B-123"},  {"a b.c", "abc"},
        {"_/. ", ""},         {"", ""},
    };
    for (const auto& [id, safe] : cases) {
        EXPECT_EQ(sky::safe_id(id), safe) << id;
    }
    // An empty id isn't refused at this point; it leaves an empty part in the path.
    EXPECT_EQ(sky::render_step("", "ack"), "render//ack");
    EXPECT_EQ(sky::analyze_step("B-123", "done"), "analyze/B-123/done");
}

// The service comes first because the application needs its origin, and it is destroyed last. Each
// test gets a new pair, so no answer or recorded request carries over.
struct SkyQueueCalls : ::testing::Test {
    FakeService fake;
    TestApp t{fake.origin()};
};

TEST_F(SkyQueueCalls, TheQueueReadSendsTheKeyAndTellsNotOfferedFromFailures)
{
    testing_support::keep_sky_queue(
        fake, {{"analyze", {{{"booking_id", "b1"}, {"photos_folder", "Shoots/A/Photos"}}}}});
    // The result has two layers: the outer one fails with a text, and the inner one is empty when
    // the service doesn't offer the queue. That is why both are checked before the lists are read.
    auto read = sky::fetch_sky_queue(*t, "key-1");
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->analyze, (std::vector<sky::AnalyzeJob>{{"b1", "Shoots/A/Photos"}}));
    auto asked = fake.requests_to("GET", "/api/desktop/sky-queue");
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0].header("x-api-key"), "key-1");

    struct Case {
        const char* name;
        FakeAnswer answer;
        // Empty when the read is expected to succeed without a queue.
        std::optional<std::string> failure;
    };
    // A 404 counts as "not offered" whatever its body says. The other statuses are failures,
    // including 599, for which there is no standard phrase.
    const Case cases[] = {
        {"404 with a body is not offered", FakeAnswer::json(404, {{"error", "no sky queue here"}}),
         std::nullopt},
        {"503", FakeAnswer::text(503, "down"), "sky queue returned 503 Service Unavailable"},
        {"a code without a phrase", FakeAnswer::text(599, ""),
         "sky queue returned 599 <unknown status code>"},
        {"a 401", FakeAnswer::text(401, ""), "sky queue returned 401 Unauthorized"},
    };
    for (const auto& c : cases) {
        // Replaces the answer of the previous turn for the same path.
        fake.answer("GET", "/api/desktop/sky-queue", c.answer);
        auto answer = sky::fetch_sky_queue(*t, "key-1");
        if (c.failure) {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error(), *c.failure) << c.name;
        } else {
            ASSERT_TRUE(answer) << c.name << ": " << answer.error();
            EXPECT_FALSE(*answer) << c.name;
        }
    }
}

TEST_F(SkyQueueCalls, AReplyWithOneBadEntryFailsTheReadWithTheReadersText)
{
    // The entry given here is complete; it is the mode that makes the reply unreadable.
    testing_support::keep_sky_queue(fake, {{"mode", "unreadable"},
                                           {"render",
                                            {{{"item_id", "ok-1"},
                                              {"photo_path", "a/b/c.jpg"},
                                              {"sky_preset", "blue"},
                                              {"output_folder", "a/b/Edited"}}}}});
    auto read = sky::fetch_sky_queue(*t, "key-1");
    ASSERT_FALSE(read);
    // The field's name can only come from the reader, so its text has reached the caller instead
    // of a general failure.
    EXPECT_NE(read.error().find("sky_preset"), std::string::npos) << read.error();
}

TEST_F(SkyQueueCalls, AnUnansweredReadFailsWithTheClientsText)
{
    // The status says 200 but the body never arrives, so the good status alone must not pass for
    // an empty queue.
    FakeAnswer cut = FakeAnswer::json(200, {{"render", util::Json::array()}});
    cut.drop_body = true;
    fake.answer("GET", "/api/desktop/sky-queue", cut);
    auto read = sky::fetch_sky_queue(*t, "key-1");
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().empty());
    // The text may end up in a log or in front of a user, so it must not carry the server's
    // address.
    EXPECT_EQ(read.error().find("127.0.0.1"), std::string::npos) << read.error();
}

TEST_F(SkyQueueCalls, StepsPostTheirBodyAndNameTheStepWhenRefused)
{
    fake.answer("POST", "/api/desktop/sky-queue/render/ab12/done", FakeAnswer::json(200, {}));
    fake.answer("POST", "/api/desktop/sky-queue/render/ab12/ack",
                FakeAnswer::json(409, {{"error", "taken"}}));
    // The keys are already in alphabetical order, which is also how the compact body checked below
    // is written.
    util::Json report = {{"ok", true}, {"pending_result_path", "Shoots/X/Edited/IMG_SKY.jpg"}};
    EXPECT_TRUE(sky::post_sky_step(*t, "key-1", "render/ab12/done", report));
    auto posted = fake.requests_to("POST", "/api/desktop/sky-queue/render/ab12/done");
    ASSERT_EQ(posted.size(), 1U);
    EXPECT_EQ(posted[0].body, R"({"ok":true,"pending_result_path":"Shoots/X/Edited/IMG_SKY.jpg"})");
    EXPECT_EQ(posted[0].header("content-type"), "application/json");
    EXPECT_EQ(posted[0].header("x-api-key"), "key-1");

    auto refused = sky::post_sky_step(*t, "key-1", "render/ab12/ack", util::Json::object());
    ASSERT_FALSE(refused);
    // The text names the step and the status; the "taken" from the reply's body is left out.
    EXPECT_EQ(refused.error(), "render/ab12/ack returned 409 Conflict");
    // A step with nothing to say still sends an empty JSON object and not an empty body.
    EXPECT_EQ(fake.requests_to("POST", "/api/desktop/sky-queue/render/ab12/ack").at(0).body, "{}");
}

TEST_F(SkyQueueCalls, ThePreviewGoesAsJpegBytes)
{
    fake.answer("POST", "/api/desktop/sky-queue/render/r1/preview", FakeAnswer::json(200, {}));
    // The length is given because the data contains zero bytes: without it the string would end
    // after the first 4 of its 13 bytes, and the test would miss an upload cut short at a zero.
    std::string jpeg("\xFF\xD8\xFF\xE0\0\x10JFIF\0\xFF\xD9", 13);
    EXPECT_TRUE(sky::upload_sky_preview(*t, "key-1", "render/r1/preview", jpeg));
    auto sent = fake.requests_to("POST", "/api/desktop/sky-queue/render/r1/preview");
    ASSERT_EQ(sent.size(), 1U);
    // Compared as a whole, so the zero bytes and those above 127 must arrive unchanged.
    EXPECT_EQ(sent[0].body, jpeg);
    EXPECT_EQ(sent[0].header("content-type"), "image/jpeg");
    EXPECT_EQ(sent[0].header("x-api-key"), "key-1");

    fake.answer("POST", "/api/desktop/sky-queue/render/r1/preview", FakeAnswer::text(413, "too big"));
    auto refused = sky::upload_sky_preview(*t, "key-1", "render/r1/preview", jpeg);
    ASSERT_FALSE(refused);
    // The message speaks of the preview upload and not of the step's path, unlike a refused
    // post_sky_step().
    EXPECT_EQ(refused.error(), "preview upload returned 413 Payload Too Large");
}

} // namespace
