// One scan from a generated card to "scan:complete": the real ExifTool, the real classifier
// beside the executable, the fake service.
#include "commands/registry.hpp"
#include "commands/scan.hpp"
#include "services/app/app_state.hpp"
#include "services/app/config_store.hpp"
#include "support/command_call.hpp"
#include "support/fake_service.hpp"
#include "support/media_fixtures.hpp"
#include "support/photo_fixtures.hpp"
#include "support/scoped_process_state.hpp"
#include "support/shoot_card.hpp"
#include "support/test_app.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using services::Category;
using testing_support::CardPhoto;
using testing_support::Carried;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::TestApp;

namespace {

// The same point goes into the photos' GPS tags and into the address of booking b1, so shoot and
// booking coincide in place as well as in time.
constexpr double k_lat = 40.7127764;
constexpr double k_lng = -74.0059728;

// Lists the keys in the order the object yields them. The expected lists in the test are not
// alphabetical, so comparing with them checks the order of the keys as well as their presence.
std::vector<std::string> keys_of(const util::Json& object)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

class ScanToComplete : public ::testing::Test {
  protected:
    testing_support::ExifToolUserTags user_tags;
    FakeService fake;
    TestApp t{fake.origin()};
    fs::path card = t.root / "media" / "user" / "EOS_DIGITAL";
    fs::path dcim = card / "DCIM" / "100CANON";

    // The DateTimeOriginal tags written below carry no zone. With UTC set, 14:20:00 is expected
    // back as 14:20:00+00:00 on whatever machine the test runs.
    testing_support::ScopedTimeZone time_zone{"UTC"};

    void SetUp() override
    {
        // The folder must exist before the copy, since copy_file does not create missing parents.
        // The classifier goes where the application looks for it, beside its executable.
        fs::create_directories(*t->paths().exe_dir);
        fs::copy_file(VISTREL_PROGRAM, *t->paths().exe_dir / "vistrel");
        services::config_store::set_api_key(*t, "key-1");
        // Keeps the Dropbox root inside the test's own temporary folder.
        services::config_store::set_value(*t, "dropboxRoot", (t.root / "Dropbox").string());
    }

    // Runs scan_start on a registry built for this one call. The call returns the command's answer
    // only; the scan result itself arrives as an event on t.shell.
    util::Result<util::Json> scan_start(const util::Json& args)
    {
        commands::Registry registry;
        commands::register_scan_commands(registry);
        return testing_support::call_command(registry, *t, "scan_start", args, std::chrono::seconds(120));
    }
};

TEST_F(ScanToComplete, AGeneratedCardEndsInTheResultHeldForReview)
{
    // The shoot: a lawn bracket and a room bracket, then a drone photo and a clip.
    auto shoot = testing_support::bracket_photos(
        {dcim, 2, 3, util::parse_datetime("2024-05-06T14:05:00Z"), 300, k_lat, k_lng, 1});
    // Two brackets of three frames, 300 seconds apart: frames 1 to 3 start at 14:05:00 and frames
    // 4 to 6 at 14:10:00. This is a copy, so shoot.photos stays at six entries and still pairs by
    // position with shoot.categories at the end of the test.
    std::vector<CardPhoto> photos = shoot.photos;
    auto drone = testing_support::gps_tags(k_lat, k_lng);
    drone.insert(drone.end(), {"-DateTimeOriginal=2024:05:06 14:20:00", "-Make=DJI"});
    // Taken at the same place as the brackets and within the hour of b1, so it belongs to that
    // booking.
    photos.push_back({dcim / "DJI_0007.DNG", drone, Carried::preview});
    // Three days later, far away, in no booking: a group of its own with a place.
    auto away = testing_support::gps_tags(42.65, -73.75);
    away.push_back("-DateTimeOriginal=2024:05:09 18:00:00");
    photos.push_back({dcim / "IMG_0009.CR3", away, Carried::nothing});
    // Called once the list is complete: six bracket frames, the drone photo and the far photo. The
    // clip is made separately and brings the card to nine files.
    testing_support::make_card(photos);
    testing_support::make_clip(dcim / "MVI_0008.MOV", "2024-05-06T14:30:00Z");

    // The hour from 14:00 to 15:00 contains the first frame at 14:05 and the clip at 14:30, so the
    // eight files of the shoot fall inside it.
    util::Json b1 = {
        {"id", "b1"},
        {"start_time", "2024-05-06T14:00:00Z"},
        {"end_time", "2024-05-06T15:00:00Z"},
        {"dropbox_folder_path", "/Shoots/1 Main St"},
        {"client", {{"name", "Jo Smith"}}},
        {"address", {{"line1", "1 Main St"}, {"city", "Springfield"}, {"lat", k_lat}, {"lng", k_lng}}}};
    // A follow-up visit that names b1 as its parent and has no end time. It shows up later as a
    // second appointment of b1 with an end filled in, not as a booking of its own.
    util::Json b1_return = {
        {"id", "b1-return"}, {"parent_booking_id", "b1"}, {"start_time", "2024-05-07T14:00:00Z"}};
    // Has neither client nor coordinates, which exercises the fallbacks in allBookings. It is a
    // day after the far photo and gets no files.
    util::Json b2 = {
        {"id", "b2"}, {"start_time", "2024-05-10T15:00:00Z"}, {"address", {{"line1", "2 Oak Ave"}}}};
    fake.answer("GET", "/api/external/bookings", FakeAnswer::json(200, {{"bookings", {b1, b1_return, b2}}}));
    // The matching service assigns nothing, so b1 has to get its files without its help, and
    // visionMatched is expected to be false.
    fake.answer("POST", "/api/ve-zedovi/match",
                FakeAnswer::json(200, {{"assignments", util::Json::array()}}));
    // The two parts of this answer end in different places: categories goes to the held
    // shoot_categories, and defaults becomes the routes of the booking in the result.
    fake.answer("GET", "/api/desktop/routes",
                FakeAnswer::json(200, {{"categories", {{"b1", "luxury"}}},
                                       {"defaults",
                                        {{"b1",
                                          {{"aerial", {{"kind", "here"}, {"steps", {"straighten"}}}},
                                           {"interior", {{"kind", "editor"}, {"editor_id", "e1"}}},
                                           {"exterior", {{"kind", "autoenhance"}}}}}}}}));
    // Gives the far group its place. The keys are renamed on the way: address becomes place and
    // postal_code becomes postalCode.
    fake.answer(
        "GET", "/api/external/where",
        FakeAnswer::json(
            200, {{"address", "9 Elm St"}, {"city", "Albany"}, {"state", "NY"}, {"postal_code", "12207"}}));

    auto answer = scan_start({{"volumes", {card.string()}}, {"fullScan", false}});
    ASSERT_TRUE(answer) << answer.error();
    // The command itself answers null. The outcome of the scan has to be read from the
    // scan:complete event.
    EXPECT_EQ(*answer, nullptr);
    EXPECT_TRUE(t.shell.events_named("scan:error").empty());
    auto completed = t.shell.events_named("scan:complete");
    // Must stop the test when it fails, because the next line takes the first event.
    ASSERT_EQ(completed.size(), 1u);
    // A reference into completed, which therefore has to stay alive for the checks that follow.
    const util::Json& result = completed[0].payload;
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"bookings", "allBookings", "unmatched",
                                                         "unmatchedClusters", "warnings", "totalFilesOnCard",
                                                         "totalVideoCount", "categoriesFromExposureOnly"}));

    // The booked shoot, its files in capture order with the categories of their brackets.
    ASSERT_EQ(result["bookings"].size(), 1u);
    const util::Json& booking = result["bookings"][0];
    EXPECT_EQ(keys_of(booking),
              (std::vector<std::string>{"id", "address", "clientName", "startTime", "fileCount", "videoCount",
                                        "firstTime", "lastTime", "files", "alreadyIngested",
                                        "existingFileCount", "hasWarning", "visionMatched", "appointments",
                                        "categoryCounts", "routes"}));
    EXPECT_EQ(booking["id"], "b1");
    EXPECT_EQ(booking["address"], "1 Main St, Springfield");
    EXPECT_EQ(booking["clientName"], "Jo Smith");
    EXPECT_EQ(booking["startTime"], "2024-05-06T14:00:00+00:00");
    // Six bracket frames, the drone photo and the clip. Videos count as files, and videoCount says
    // how many of the eight they are.
    EXPECT_EQ(booking["fileCount"], 8);
    EXPECT_EQ(booking["videoCount"], 1);
    EXPECT_EQ(booking["firstTime"], "2024-05-06T14:05:00+00:00");
    // The time of the clip, so videos also extend the span of a booking.
    EXPECT_EQ(booking["lastTime"], "2024-05-06T14:30:00+00:00");
    // A null category marks the video.
    struct Expected {
        const char* name;
        const char* time;
        const char* category;
    };
    const Expected files[] = {
        {"IMG_0001.CR3", "2024-05-06T14:05:00+00:00", "exterior"},
        {"IMG_0002.CR3", "2024-05-06T14:05:01+00:00", "exterior"},
        {"IMG_0003.CR3", "2024-05-06T14:05:02+00:00", "exterior"},
        {"IMG_0004.CR3", "2024-05-06T14:10:00+00:00", "interior"},
        {"IMG_0005.CR3", "2024-05-06T14:10:01+00:00", "interior"},
        {"IMG_0006.CR3", "2024-05-06T14:10:02+00:00", "interior"},
        {"DJI_0007.DNG", "2024-05-06T14:20:00+00:00", "aerial"},
        {"MVI_0008.MOV", "2024-05-06T14:30:00+00:00", nullptr},
    };
    ASSERT_EQ(booking["files"].size(), std::size(files));
    // The position in the table is also the expected index. For the clip at position 7 the wanted
    // object has isVideo true and no category key at all; an empty or null category would fail the
    // comparison.
    for (std::size_t i = 0; i < std::size(files); ++i) {
        util::Json want = {{"fileName", files[i].name},
                           {"timestamp", files[i].time},
                           {"index", i},
                           {"isVideo", files[i].category == nullptr}};
        if (files[i].category != nullptr) {
            want["category"] = files[i].category;
        }
        EXPECT_EQ(booking["files"][i], want) << i;
    }
    EXPECT_EQ(booking["alreadyIngested"], false);
    EXPECT_EQ(booking["existingFileCount"], 0);
    EXPECT_EQ(booking["hasWarning"], false);
    EXPECT_EQ(booking["visionMatched"], false);
    // The follow-up was sent without an end: its start at 14:00 gives an end at 14:30, half an
    // hour later.
    EXPECT_EQ(
        util::dump_json(booking["appointments"]),
        R"([{"startTime":"2024-05-06T14:00:00+00:00","endTime":"2024-05-06T15:00:00+00:00","fileCount":0},)"
        R"({"startTime":"2024-05-07T14:00:00+00:00","endTime":"2024-05-07T14:30:00+00:00","fileCount":0}])");
    // 1 + 3 + 3 is 7, one less than fileCount, because the clip has no category.
    EXPECT_EQ(util::dump_json(booking["categoryCounts"]), R"({"aerial":1,"interior":3,"exterior":3})");
    // Compared as text, so the order of the keys is checked too. The steps and editor_id the
    // service sent must come through unchanged.
    EXPECT_EQ(
        util::dump_json(booking["routes"]),
        R"({"aerial":{"kind":"here","steps":["straighten"]},"interior":{"kind":"editor","editor_id":"e1"},)"
        R"("exterior":{"kind":"autoenhance"}})");

    // The follow-up visit is missing here, as it belongs to b1. b2 has no client and gets
    // "Unknown", and without a city its address is the street line alone, with no trailing comma.
    EXPECT_EQ(
        util::dump_json(result["allBookings"]),
        R"([{"id":"b1","address":"1 Main St, Springfield","clientName":"Jo Smith",)"
        R"("startTime":"2024-05-06T14:00:00+00:00"},)"
        R"({"id":"b2","address":"2 Oak Ave","clientName":"Unknown","startTime":"2024-05-10T15:00:00+00:00"}])");

    // The far photo: once among the unmatched files, once in its group, with its place.
    EXPECT_EQ(util::dump_json(result["unmatched"]),
              R"({"count":1,"files":[{"fileName":"IMG_0009.CR3","timestamp":"2024-05-09T18:00:00+00:00",)"
              R"("index":8,"isVideo":false,"category":"interior"}]})");
    ASSERT_EQ(result["unmatchedClusters"].size(), 1u);
    const util::Json& cluster = result["unmatchedClusters"][0];
    EXPECT_EQ(keys_of(cluster),
              (std::vector<std::string>{"id", "fileCount", "firstTime", "lastTime", "files", "lat", "lng",
                                        "place", "city", "state", "postalCode"}));
    EXPECT_EQ(cluster["id"], "unmatched-0");
    EXPECT_EQ(cluster["fileCount"], 1);
    EXPECT_EQ(cluster["firstTime"], "2024-05-09T18:00:00+00:00");
    EXPECT_EQ(cluster["lastTime"], "2024-05-09T18:00:00+00:00");
    // The same photo as in unmatched, but with index 9 instead of 8: it is entered a second time
    // for its group, and each entry has its own index.
    EXPECT_EQ(
        util::dump_json(cluster["files"]),
        R"([{"fileName":"IMG_0009.CR3","timestamp":"2024-05-09T18:00:00+00:00","index":9,"isVideo":false,"category":"interior"}])");
    // The coordinates have been written to GPS tags and read back, so they are compared within a
    // tolerance and not for equality.
    EXPECT_NEAR(cluster["lat"].get<double>(), 42.65, 1e-6);
    EXPECT_NEAR(cluster["lng"].get<double>(), -73.75, 1e-6);
    EXPECT_EQ(cluster["place"], "9 Elm St");
    EXPECT_EQ(cluster["city"], "Albany");
    EXPECT_EQ(cluster["state"], "NY");
    EXPECT_EQ(cluster["postalCode"], "12207");

    EXPECT_EQ(result["warnings"], util::Json::array());
    // Counts files, not entries: the far photo holds two indices but is counted once.
    EXPECT_EQ(result["totalFilesOnCard"], 9);
    EXPECT_EQ(result["totalVideoCount"], 1);
    EXPECT_EQ(result["categoriesFromExposureOnly"], false);

    // What the service was asked after the match.
    auto routes = fake.requests_to("GET", "/api/desktop/routes");
    ASSERT_EQ(routes.size(), 1u);
    // Routes are asked only for the booking that received files, not for b2 or the follow-up.
    EXPECT_EQ(routes[0].query, "bookings=b1");
    auto where = fake.requests_to("GET", "/api/external/where");
    // One unmatched group, so one place lookup.
    ASSERT_EQ(where.size(), 1u);
    EXPECT_EQ(where[0].query_pairs.size(), 2u);
    EXPECT_EQ(where[0].query_pairs[0].first, "lat");

    // The same result held for review.
    auto& state = t->app_state();
    // The held candidates include the follow-up, which allBookings leaves out.
    EXPECT_EQ(state.booking_candidates.snapshot().size(), 3u);
    auto held = state.booking_files.snapshot();
    // Ends the test early if b1 is missing; held.at would otherwise throw.
    ASSERT_EQ(held.count("b1"), 1u);
    EXPECT_EQ(held.at("b1").size(), 8u);
    auto scanned = state.scanned_files.snapshot();
    // Indices 0 to 7 are the booking's files, 8 is the far photo as an unmatched file and 9 the
    // same photo in its group.
    ASSERT_EQ(scanned.size(), 10u);
    for (std::size_t i = 0; i < std::size(files); ++i) {
        EXPECT_EQ(scanned.at(i).name, files[i].name);
    }
    EXPECT_EQ(scanned.at(8).name, "IMG_0009.CR3");
    EXPECT_EQ(scanned.at(9), scanned.at(8));
    // The group refers to its photo by index 9, so a command that works on the group must look it
    // up in scanned_files.
    EXPECT_EQ(state.unmatched_clusters.snapshot(),
              (std::map<std::string, std::vector<std::uint64_t>>{{"unmatched-0", {9}}}));
    // Keyed by full path, not by index, so the far photo appears once. The clip is left out on
    // purpose: the comparison is exact and would fail if a video were given a category.
    std::map<std::string, Category> categories;
    for (std::size_t i = 0; i < shoot.photos.size(); ++i) {
        categories[shoot.photos[i].path.string()] = shoot.categories[i];
    }
    categories[(dcim / "DJI_0007.DNG").string()] = Category::aerial;
    // The photo of no shoot is sorted as well.
    categories[(dcim / "IMG_0009.CR3").string()] = Category::interior;
    EXPECT_EQ(state.file_categories.snapshot(), categories);
    EXPECT_EQ(state.shoot_categories.snapshot(), (std::map<std::string, std::string>{{"b1", "luxury"}}));
}

} // namespace
