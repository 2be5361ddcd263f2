// The review of a scanned card through the real program's browser shell.
#include "support/event_listener.hpp"
#include "support/fake_service_process.hpp"
#include "support/media_fixtures.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"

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

// Collects the indices in the order of the list, so `[0]` and `[1]` in the test mean the first and
// second file as the scan reported them.
std::vector<std::uint64_t> indices_of(const util::Json& files)
{
    std::vector<std::uint64_t> out;
    for (const auto& f : files) {
        out.push_back(f["index"].get<std::uint64_t>());
    }
    return out;
}

// Finds a shoot by its id, so the test doesn't depend on the order of the bookings. The pointer
// leads into `result` and is good for as long as that object lives unchanged; it is null when no
// shoot has the id.
const util::Json* scan_booking(const util::Json& result, const std::string& id)
{
    for (const auto& b : result["bookings"]) {
        if (b["id"] == id) {
            return &b;
        }
    }
    return nullptr;
}

TEST(ReviewProgram, EveryReviewCommandCorrectsAScannedCard)
{
    TempDir home;
    fs::path dcim = home.path() / "card" / "DCIM" / "100CANON";
    // Two photos at the first shoot, one at the second, and two a day later far from both.
    testing_support::make_photo(dcim / "IMG_0001.CR3",
                                CaptureTags::dated("2024:05:06 14:05:00", {}, 40.7127764, -74.0059728));
    testing_support::make_photo(dcim / "IMG_0002.CR3",
                                CaptureTags::dated("2024:05:06 14:06:00", {}, 40.7127764, -74.0059728));
    // A day after the first two photos, at the time and coordinates of the second booking.
    testing_support::make_photo(dcim / "IMG_0003.CR3",
                                CaptureTags::dated("2024:05:07 14:05:00", {}, 40.8, -73.95));
    // This photo and the next are one minute apart at one place, but a day after the last booking
    // and far from both, so they form a single group, `unmatched-0`.
    testing_support::make_photo(dcim / "IMG_0004.CR3",
                                CaptureTags::dated("2024:05:08 09:00:00", {}, 41.5, -72.5));
    testing_support::make_photo(dcim / "IMG_0005.CR3",
                                CaptureTags::dated("2024:05:08 09:01:00", {}, 41.5, -72.5));
    // The match endpoint assigns nothing, so photos reach b1 and b2 by their time and place alone,
    // and the last two stay unmatched for the commands below to move.
    FakeServiceProcess fake(
        home.path(),
        {{"endpoints",
          util::Json::array({
              endpoint("POST", "/api/desktop/login", 200,
                       {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", false}}),
              endpoint("GET", "/api/external/bookings", 200,
                       {{"bookings",
                         util::Json::array({
                             FakeServiceProcess::booking("b1", "2024-05-06T14:00:00Z", "2024-05-06T15:00:00Z",
                                                         "b1 Main St", 40.7127764, -74.0059728),
                             FakeServiceProcess::booking("b2", "2024-05-07T14:00:00Z", "2024-05-07T15:00:00Z",
                                                         "b2 Main St", 40.8, -73.95),
                         })}}),
              endpoint("POST", "/api/ve-zedovi/match", 200,
                       {{"assignments", util::Json::array()}, {"unassigned", util::Json::array()}}),
          })}});
    // With `TZ` set to UTC the camera times can be read straight against the bookings: 14:05 lies
    // between 14:00 and 15:00.
    PalomexProcess palomex(home.path(), {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                         {"PALOMEX_TEST_DIAGNOSTICS_DIR", home.path().string()},
                                         {"TZ", "UTC"}});
    ASSERT_EQ(palomex.invoke("auth_login", {{"email", "a@example.com"}, {"password", "pw"}}).body["success"],
              true);

    // The listener has to be connected before `scan_start`, since the result of the scan comes as
    // an event and not in the command's reply.
    EventListener events(palomex);
    ASSERT_TRUE(events.connected());
    auto started =
        palomex.invoke("scan_start", {{"volumes", {(home.path() / "card").string()}}, {"fullScan", true}});
    ASSERT_EQ(started.status, 200) << started.body;
    auto completed = testing_support::scan_completions(events, std::chrono::seconds(60));
    ASSERT_FALSE(completed.empty()) << "no scan:complete";
    util::Json result = completed.back();
    ASSERT_TRUE(result.is_object()) << result;
    const util::Json* first = scan_booking(result, "b1");
    const util::Json* second = scan_booking(result, "b2");
    // Both pointers are checked before they are followed in the next lines.
    ASSERT_TRUE(first && second) << result;
    // The counts 2, 1 and 2 account for all five photos. They are asserted because the commands
    // below index into these lists and rely on this starting point.
    auto first_files = indices_of((*first)["files"]);
    ASSERT_EQ(first_files.size(), 2u) << result;
    ASSERT_EQ(indices_of((*second)["files"]).size(), 1u) << result;
    auto unmatched = indices_of(result["unmatched"]["files"]);
    ASSERT_EQ(unmatched.size(), 2u) << result;
    ASSERT_EQ(result["unmatchedClusters"].size(), 1u) << result;
    ASSERT_EQ(result["unmatchedClusters"][0]["id"], "unmatched-0");
    // Far above any index that a card of five photos gives out, so it stands for a file the review
    // doesn't know.
    std::uint64_t unknown = 1000;

    struct Call {
        const char* command;
        util::Json args;
        util::Json reply;
    };
    // In this order, each on what the ones before left; a reply of false shows that an
    // earlier change took.
    const std::vector<Call> calls = {
        {"files_set_category", {{"fileIndices", {first_files[0]}}, {"category", "exterior"}}, true},
        {"files_set_category", {{"fileIndices", {unknown}}, {"category", "exterior"}}, false},
        {"files_set_category", {{"fileIndices", {first_files[0]}}, {"category", "Exterior"}}, false},
        {"files_skip", {{"fileIndices", {first_files[1]}}}, true},
        {"files_skip", {{"fileIndices", {unknown}}}, false},
        // The first unmatched file moves to the second shoot through its index among the
        // unmatched files; the group keeps only the other.
        {"files_reassign", {{"fileIndices", {unmatched[0]}}, {"toBookingId", "b2"}}, true},
        {"cluster_assign", {{"clusterId", "unmatched-0"}, {"bookingId", "b1"}}, true},
        {"cluster_assign", {{"clusterId", "unmatched-0"}, {"bookingId", "b1"}}, false},
        {"booking_reassign", {{"fromBookingId", "b2"}, {"toBookingId", "b2"}}, false},
        {"booking_reassign", {{"fromBookingId", "b2"}, {"toBookingId", "b1"}}, true},
        {"booking_reassign", {{"fromBookingId", "b2"}, {"toBookingId", "b1"}}, false},
        // The skipped file is still held and can be brought back.
        {"files_reassign", {{"fileIndices", {first_files[1]}}, {"toBookingId", "b2"}}, true},
        {"booking_reassign", {{"fromBookingId", "b2"}, {"toBookingId", "b3"}}, true},
        {"scan_cancel", util::Json::object(), nullptr},
    };
    // Traced by files held: skipping one leaves b1 with one, and b2 grows to two by the unmatched
    // file. The group's last file goes to b1, so assigning the group again fails. Moving b2 onto
    // itself changes nothing and is false. Moving b2 to b1 empties b2, so the repeat is false.
    // Bringing the skipped file back to b2 gives it one again, which is why the move to b3
    // succeeds, though b3 was not among the scanned bookings.
    for (const auto& call : calls) {
        auto reply = palomex.invoke(call.command, call.args);
        // EXPECT lets the later calls run after a mismatch. As each builds on the ones before, the
        // first failure reported is the one to look at.
        EXPECT_EQ(reply.status, 200) << call.command << " " << call.args << ": " << reply.body;
        EXPECT_EQ(reply.body, call.reply) << call.command << " " << call.args;
    }
    // A negative index can't be read as an index at all, so the command is refused with status
    // 400. That differs from an unknown index such as 1000, which is a valid argument and gets
    // status 200 with false.
    auto bad = palomex.invoke("files_skip", {{"fileIndices", {-1}}});
    EXPECT_EQ(bad.status, 400);
    ASSERT_TRUE(bad.body.is_string()) << bad.body;
    // Compares just the start of the message, which names the argument and the command; the detail
    // that follows is left open.
    EXPECT_TRUE(
        bad.body.get<std::string>().starts_with("invalid args `fileIndices` for command `files_skip`"))
        << bad.body;

    // The program must still quit cleanly after all the corrections and the refused call.
    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(std::chrono::seconds(10)), 0);
}

} // namespace
