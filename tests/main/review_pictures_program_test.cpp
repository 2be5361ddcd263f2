// After a scan through the real program's browser shell: the review's pictures and a shoot
// booked for an unmatched group, against the fake-service program.
#include "support/event_listener.hpp"
#include "support/fake_service_process.hpp"
#include "support/media_fixtures.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testing_support::CaptureTags;
using testing_support::endpoint;
using testing_support::EventListener;
using testing_support::FakeServiceProcess;
using testing_support::PalomexProcess;
using testing_support::TempDir;

namespace {

// What the real ExifTool extracts as the file's embedded thumbnail, as the command answers it.
util::Json embedded_thumbnail(const fs::path& photo)
{
    // `-b` makes ExifTool write the raw bytes of the tag to its output, which are then turned into
    // a JSON array of numbers, the form the replies are compared in.
    util::ProcessOptions exiftool;
    exiftool.program = "/usr/bin/exiftool";
    exiftool.args = {"-b", "-ThumbnailImage", photo.string()};
    auto run = util::run_process(exiftool);
    if (!run || !run->success() || run->out.empty()) {
        // A function that returns a value can't use the ASSERT macros, so the failure is recorded
        // here. Without it, the null returned would look like a photo that rightly has no preview.
        ADD_FAILURE() << "ExifTool extracted no thumbnail from " << photo;
        return nullptr;
    }
    return std::vector<std::uint8_t>(run->out.begin(), run->out.end());
}

TEST(ReviewPicturesProgram, AScannedCardsPreviewsThumbnailsAndANewShootForItsUnmatchedGroup)
{
    TempDir home;
    fs::path dcim = home.path() / "card" / "DCIM" / "100CANON";
    // Camera times carry no zone and are read in the program's `TZ`, New York. 10:05 there in May
    // is 14:05 UTC, inside the booking from 14:00 to 15:00 UTC and at its coordinates.
    CaptureTags booked = CaptureTags::dated("2024:05:06 10:05:00", {}, 40.7127764, -74.0059728);
    // Three days after the booking and without coordinates, so this photo ends up in the unmatched
    // group.
    CaptureTags unbooked = CaptureTags::dated("2024:05:09 18:00:00");
    unbooked.thumbnail = true; // the booked photo has no preview
    testing_support::make_photo(dcim / "IMG_0001.CR3", booked);
    testing_support::make_photo(dcim / "IMG_0002.CR3", unbooked);
    // The match endpoint answers with no assignments, which leaves the second photo unmatched for
    // the rest of the test.
    FakeServiceProcess fake(
        home.path(),
        {{"bookings",
          util::Json::array({FakeServiceProcess::booking("b1", "2024-05-06T14:00:00Z", "2024-05-06T15:00:00Z",
                                                         "1 Main St", 40.7127764, -74.0059728)})},
         {"thumbnails", {{"b1", "https://img.example/b1.jpg"}}},
         {"endpoints",
          util::Json::array({
              endpoint("POST", "/api/desktop/login", 200,
                       {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", false}}),
              endpoint("POST", "/api/ve-zedovi/match", 200, {{"assignments", util::Json::array()}}),
          })}});
    fs::path diagnostics = home.path() / "diagnostics";
    fs::create_directories(diagnostics);
    PalomexProcess palomex(home.path(), {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                         {"PALOMEX_TEST_DIAGNOSTICS_DIR", diagnostics.string()},
                                         {"TZ", "America/New_York"}});
    ASSERT_EQ(palomex.invoke("auth_login", {{"email", "a@example.com"}, {"password", "pw"}}).body["success"],
              true);

    // Listening starts before the scan does, so that no event of the scan is missed.
    EventListener events(palomex);
    ASSERT_TRUE(events.connected());
    ASSERT_EQ(
        palomex.invoke("scan_start", {{"volumes", {(home.path() / "card").string()}}, {"fullScan", false}})
            .status,
        200);
    auto completed = testing_support::scan_completions(events, std::chrono::seconds(60));
    ASSERT_FALSE(completed.empty()) << "the scan did not complete";
    // A copy of the last result. `shoot` and `group` below are references into it, so it has to
    // stay unchanged until the end of the test.
    util::Json result = completed.back();
    ASSERT_TRUE(result.is_object()) << result;
    ASSERT_EQ(result["bookings"].size(), 1u) << result;
    ASSERT_EQ(result["unmatchedClusters"].size(), 1u) << result;
    const util::Json& shoot = result["bookings"][0];
    const util::Json& group = result["unmatchedClusters"][0];
    ASSERT_EQ(shoot["files"].size(), 1u);
    ASSERT_EQ(group["files"].size(), 1u);

    // Each file's preview is the JPEG embedded in it, by either of an unmatched file's indices,
    // whether a prefetch extracted it or thumb_get itself.
    const util::Json unmatched_index = result["unmatched"]["files"][0]["index"];
    // Index 99 belongs to no file of this two-photo card. The prefetch takes it without an error
    // and answers null as usual.
    EXPECT_EQ(palomex.invoke("thumb_prefetch", {{"indices", {unmatched_index, 99}}}).body, nullptr);
    const util::Json embedded = embedded_thumbnail(dcim / "IMG_0002.CR3");
    const std::pair<util::Json, util::Json> previews[] = {
        {unmatched_index, embedded},
        {group["files"][0]["index"], embedded},
        {shoot["files"][0]["index"], nullptr},
    };
    // The same photo is reachable through two indices, one from the unmatched list and one from
    // its group, and both must give the same bytes. The booked photo has no thumbnail, so its
    // answer is null with status 200, not an error.
    for (const auto& [index, expected] : previews) {
        auto reply = palomex.invoke("thumb_get", {{"index", index}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body, expected) << "index " << index;
        // Bytes travel as base64 text, not as a list of numbers four times their size.
        EXPECT_EQ(reply.bytes_as_base64, !expected.is_null());
    }
    // An unknown index gets the same null as a photo without a preview.
    EXPECT_EQ(palomex.invoke("thumb_get", {{"index", 99}}).body, nullptr);
    // "b2" has no picture at the service, so it is left out of the answer instead of being listed
    // with null.
    EXPECT_EQ(palomex.invoke("shoot_thumbs", {{"bookingIds", {"b1", "b2"}}}).body,
              (util::Json{{"b1", "https://img.example/b1.jpg"}}));

    // A shoot for the unmatched group: booked, and the group's files go to it.
    auto created = palomex.invoke("shoot_create", {{"clusterId", group["id"]},
                                                   {"address", "9 Elm St"},
                                                   {"city", "Springfield"},
                                                   {"clientName", "Ann Lee"},
                                                   {"startTime", group["firstTime"]}});
    // The rest of the test needs the shoot to exist, so a failure stops it here. The id
    // "created-1" comes from the fake service, and the city that was sent is not part of the
    // reply.
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.body, (util::Json{{"id", "created-1"},
                                        {"address", "9 Elm St"},
                                        {"clientName", "Ann Lee"},
                                        {"startTime", group["firstTime"]}}));
    // One request must have been sent, since a second would book the shoot twice. Its body is
    // compared as text, so the order of the keys counts too, and `notes` is added by the program,
    // as the command was given none.
    auto posted = fake.requests_to("POST", "/api/external/bookings");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["body"], util::dump_json({{"address_line1", "9 Elm St"},
                                                  {"city", "Springfield"},
                                                  {"client_name", "Ann Lee"},
                                                  {"notes", "Added from the DE zarevovo"},
                                                  {"start_time", group["firstTime"]}}));
    // The group is gone from the review, and the new shoot holds its file.
    EXPECT_EQ(palomex.invoke("cluster_assign", {{"clusterId", group["id"]}, {"bookingId", "b1"}}).body,
              false);
    // A shoot made during the review can be the source of a move just like one that came with the
    // scan.
    EXPECT_EQ(
        palomex.invoke("booking_reassign", {{"fromBookingId", "created-1"}, {"toBookingId", "b1"}}).body,
        true);

    // Ends the program through its own command, and the exit status 0 shows that it closed in good
    // order within ten seconds.
    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(std::chrono::seconds(10)), 0);
}

} // namespace
