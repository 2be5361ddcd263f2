// Publishing through the real program against the fake-service program, on a machine without
// Lightroom and with nothing set up by the test but the photos: a queued shoot is exported by the
// shipped export-shoot.py from the scripts' collections catalog with Debian's Python, reported,
// delivered, and listed as a job.
#include "services/queues/publish_queue.hpp"
#include "support/fake_service_process.hpp"
#include "support/palomex_process.hpp"
#include "support/photo_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
using testing_support::FakeServiceProcess;
using testing_support::PalomexProcess;
using testing_support::TempDir;

namespace {

std::vector<std::string> exported_jpegs(const fs::path& folder)
{
    // Gives bare file names from the folder itself, without going into subfolders. The extension
    // is compared by case, so "A.JPG" is left out. A folder that doesn't exist makes the iterator
    // throw, which fails the calling test.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".jpg") {
            names.push_back(entry.path().filename().string());
        }
    }
    // A directory is listed in no set order, so the names are sorted to be comparable with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PublishProgram, AQueuedShootIsExportedFromItsRatedPicksReportedDeliveredAndListedAsAJob)
{
    TempDir home;
    // Four fused photos of one shoot, rated 5, 3, 2 and not at all; the item asks for 3 stars.
    fs::path fused = home / "Dropbox" / "Shoots" / "12 Oak St" / "Fused";
    std::vector<testing_support::PhotoTags> ratings;
    util::Json members = util::Json::array();
    for (const auto& [name, stars] : std::vector<std::pair<std::string, int>>{
             {"IMG_0001.jpg", 5}, {"IMG_0002.jpg", 3}, {"IMG_0003.jpg", 2}, {"IMG_0004.jpg", 0}}) {
        testing_support::draw_jpeg(fused / name, testing_support::Picture::lawn_under_sky);
        ratings.push_back({fused / name, {"-XMP:Rating=" + std::to_string(stars)}});
        members.push_back((fused / name).string());
    }
    testing_support::write_tags(ratings);
    // The collection's key must equal the item's "collection" below, as that name is how the
    // export finds the photos.
    testing_support::write_text(home.path() / testing_support::k_home_data / "collections.json",
                                util::dump_json({{"collections", {{"12 Oak St - Smith", members}}}}, 2));

    // With "min_stars" at 3, the photos rated 5 and 3 are in and those with 2 and 0 are out: two
    // exported, the number that the later checks and the delivery answer agree on.
    const util::Json item = {
        {"request_id", "pub/12"}, {"booking_id", "b-12"}, {"collection", "12 Oak St - Smith"},
        {"min_stars", 3},         {"deliver", true},      {"phase", "publish"}};
    FakeServiceProcess fake(
        home.path(), {{"endpoints", util::Json::array({testing_support::endpoint(
                                        "POST", "/api/desktop/login", 200, {{"apiKey", "key-1"}})})},
                      {"automation_device", {{"mode", "normal"}, {"holder", nullptr}}},
                      {"publish_queue",
                       {{"jobs", util::Json::array({item})},
                        {"deliveries",
                         {{"b-12", {{{"status", 200}, {"json", {{"delivered", true}, {"photos", 2}}}}}}}}}}});
    // The first look at the queue waits 1.5 seconds, set here to keep the test short.
    PalomexProcess palomex(home.path(), {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                         {"PALOMEX_TEST_PUBLISH_FIRST_WAIT_MS", "1500"}});
    auto login = palomex.invoke("auth_login", {{"email", "ann@example.com"}, {"password", "pw"}});
    ASSERT_EQ(login.status, 200) << login.body;
    // Asked for without a takeover, which works because the fake service names no holder. The
    // reply is compared as text, so its key order counts too.
    auto enabled = palomex.invoke("automation_enable", {{"takeover", false}});
    ASSERT_EQ(util::dump_json(enabled.body), R"({"on":true,"heldBy":null})");

    // The id holds a "/", which stays inside its one path segment.
    const std::string actions = "/api/desktop/publish-queue/pub%2F12/";
    // This is the one long wait, up to 90 seconds for the real export. The report of the delivery
    // comes at the end of the chain, so the checks after it read the recorded requests without
    // waiting.
    auto delivered = fake.requests_once_sent("POST", actions + "delivered", std::chrono::seconds(90));
    ASSERT_EQ(delivered.size(), 1U) << palomex.stderr_text();
    EXPECT_EQ(delivered[0]["body"], R"({"aryeo":false,"ok":true})");

    fs::path photos = home / "Dropbox" / "Shoots" / "12 Oak St" / "Photos";
    // The limit is inclusive: the photo with exactly 3 stars is there, the one with 2 isn't.
    EXPECT_EQ(exported_jpegs(photos), (std::vector<std::string>{"IMG_0001.jpg", "IMG_0002.jpg"}));
    auto claims = fake.requests_to("POST", actions + "ack");
    // One claim and, below, one "done": the item was neither taken nor reported twice.
    ASSERT_EQ(claims.size(), 1U);
    EXPECT_EQ(util::Json::parse(claims[0]["body"].get<std::string>())["phase"], "publish");
    auto done = fake.requests_to("POST", actions + "done");
    ASSERT_EQ(done.size(), 1U);
    util::Json done_body = util::Json::parse(done[0]["body"].get<std::string>());
    EXPECT_EQ(done_body["ok"], true) << done_body;
    EXPECT_EQ(done_body["exported"], 2) << done_body;
    EXPECT_EQ(done_body["destination"], photos.string()) << done_body;
    auto asked = fake.requests_to("POST", "/api/desktop/bookings/b-12/deliver");
    ASSERT_EQ(asked.size(), 1U);
    // "expected" is the number of photos just exported, so the service can compare it with what it
    // finds.
    EXPECT_EQ(asked[0]["body"], R"({"expected":2,"requirePayment":true})");

    auto list = palomex.invoke("jobs_list");
    ASSERT_EQ(list.status, 200) << list.body;
    // The job's id is "publish-" and the request id as it was given, with a plain "/"; the %2F
    // form belongs to the URLs.
    auto job = std::find_if(list.body.begin(), list.body.end(),
                            [](const util::Json& entry) { return entry["id"] == "publish-pub/12"; });
    // Must stop here when the job isn't listed, because the lines below dereference the iterator.
    ASSERT_NE(job, list.body.end()) << list.body;
    EXPECT_EQ((*job)["kind"], "publishing");
    EXPECT_EQ((*job)["status"], "done");
    EXPECT_EQ((*job)["shoot"], "12 Oak St");
    EXPECT_EQ((*job)["bookingId"], "b-12");
    // Delivered, the export says so: what reached the client stays on record.
    EXPECT_EQ((*job)["summary"], "2 photos delivered to the client");
    EXPECT_EQ((*job)["folder"], photos.string());

    // No display answers here: nobody counts as working in Lightroom, said once.
    std::string log = palomex.stderr_text();
    const std::string said = "[publish] no X display answers";
    auto first = log.find(said);
    EXPECT_NE(first, std::string::npos) << log;
    // The second search starts one character after the first hit, so it finds a repeat and not the
    // same message again. Were there no first hit, npos + 1 wraps to 0 and the whole log is
    // searched, which is harmless.
    EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
}

TEST(FakeServiceProgram, ServesThePublishQueueAndItsFailures)
{
    TempDir folder;
    const util::Json item = {{"request_id", "r-1"}, {"collection", "12 Oak St"}, {"phase", "measure"}};
    struct Case {
        const char* mode;
        bool read;
        // Holds a value just when a queue came back. With `read` true and no value, the answer was
        // understood as "no queue here"; with `read` false the fetch itself failed.
        std::optional<std::size_t> items;
    };
    const Case cases[] = {
        {"normal", true, 1},
        {"missing", true, std::nullopt},
        {"broken", false, std::nullopt},
        {"garbled", false, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each mode gets a fresh process and an app pointed at its origin; both end with the pass,
        // so no state carries over.
        FakeServiceProcess fake(folder.path(),
                                {{"publish_queue", {{"mode", c.mode}, {"jobs", util::Json::array({item})}}}});
        testing_support::TestApp t(fake.origin());
        auto queue = services::publish_queue::fetch_publish_queue(*t, "key-1");
        ASSERT_EQ(queue.has_value(), c.read) << c.mode;
        if (queue) {
            // Two layers are unpacked: the outer one says whether the fetch worked, the inner one
            // whether there is a queue. "normal" gives 1 item, "missing" gives nullopt.
            EXPECT_EQ(queue->has_value() ? std::optional((*queue)->jobs.size()) : std::nullopt, c.items)
                << c.mode;
        }
    }
}

} // namespace
