/*
 * Checks the JSON text made from scan results and the joint locking of four tables in the shared
 * app state. The records are filled in by hand and passed to to_json, so no card is read and no
 * matching runs. One test compares a whole result as text, and the next ones look at unset or
 * extreme values. The state test writes while it holds the locks and reads back through snapshots
 * afterwards.
 */
#include "services/app/app_state.hpp"
#include "services/scan/scan_result.hpp"

#include <gtest/gtest.h>

using services::Appointment;
using services::Category;
using services::ScanBooking;
using services::ScanFile;
using services::ScanResult;
using services::UnmatchedCluster;

namespace {

// 2024-05-01T14:03:22Z
constexpr std::int64_t k_t0 = 1'714'572'202'000;

ScanFile file(const char* name, std::int64_t ms, std::uint64_t index, bool video = false,
              std::optional<Category> category = std::nullopt)
{
    return ScanFile{name, ms, index, video, category};
}

// The dumped text is compared, so a key that moves, changes its name or goes missing fails here
// even when the values are right.
TEST(ScanRecords, WriteEveryKeyInOrder)
{
    ScanBooking booking;
    booking.id = "b1";
    booking.address = "1 Main St, Springfield";
    booking.client_name = "Acme";
    booking.start_ms = k_t0 - 3'600'000;
    // The booking's counts and times come from these files: three files, one a video, from
    // 14:03:22 to 14:04:22. The extra 250 ms shows as 22.250, while whole seconds carry no
    // fraction. The video has no category, so that key is left out and no category count includes
    // it.
    booking.files = {file("A.CR2", k_t0, 0, false, Category::interior), file("B.MOV", k_t0 + 250, 1, true),
                     file("C.CR2", k_t0 + 60'000, 2, false, Category::aerial)};
    booking.existing_file_count = 4;
    // Two half-hour spans, a day (86,400,000 ms) apart. The first covers the times of all three
    // files, yet its fileCount is written as 0: to_json doesn't work that count out from the
    // times.
    booking.appointments =
        std::vector<Appointment>{{k_t0, k_t0 + 1'800'000}, {k_t0 + 86'400'000, k_t0 + 88'200'000}};

    UnmatchedCluster cluster;
    cluster.number = 0;
    cluster.files = {file("D.CR2", k_t0, 4, false, Category::exterior)};
    cluster.position = services::GeoPoint{40.5, -74.25};
    cluster.place.place = "2 Elm St";
    cluster.place.city = "Springfield";

    ScanResult result;
    result.bookings = {booking};
    result.all_bookings = {{"b1", "1 Main St, Springfield", "Acme", k_t0 - 3'600'000}};
    result.unmatched = {file("D.CR2", k_t0, 3, false, Category::exterior)};
    result.unmatched_clusters = {cluster};
    // Totals are written as given, not added up: the records above hold four different files, yet
    // 5 comes out.
    result.total_files_on_card = 5;
    result.total_video_count = 1;

    EXPECT_EQ(
        to_json(result).dump(),
        R"({"bookings":[{"id":"b1","address":"1 Main St, Springfield","clientName":"Acme",)"
        R"("startTime":"2024-05-01T13:03:22+00:00","fileCount":3,"videoCount":1,)"
        R"("firstTime":"2024-05-01T14:03:22+00:00","lastTime":"2024-05-01T14:04:22+00:00","files":[)"
        R"({"fileName":"A.CR2","timestamp":"2024-05-01T14:03:22+00:00","index":0,"isVideo":false,"category":"interior"},)"
        R"({"fileName":"B.MOV","timestamp":"2024-05-01T14:03:22.250+00:00","index":1,"isVideo":true},)"
        R"({"fileName":"C.CR2","timestamp":"2024-05-01T14:04:22+00:00","index":2,"isVideo":false,"category":"aerial"}],)"
        R"("alreadyIngested":false,"existingFileCount":4,"hasWarning":false,"visionMatched":false,)"
        R"("appointments":[{"startTime":"2024-05-01T14:03:22+00:00","endTime":"2024-05-01T14:33:22+00:00","fileCount":0},)"
        R"({"startTime":"2024-05-02T14:03:22+00:00","endTime":"2024-05-02T14:33:22+00:00","fileCount":0}],)"
        R"("categoryCounts":{"aerial":1,"interior":1,"exterior":0},)"
        R"("routes":{"aerial":{"kind":"here"},"interior":{"kind":"here"},"exterior":{"kind":"here"}}}],)"
        R"("allBookings":[{"id":"b1","address":"1 Main St, Springfield","clientName":"Acme","startTime":"2024-05-01T13:03:22+00:00"}],)"
        // An unmatched file is listed twice, with two indices, each with the category the sort
        // gave it, so that a shoot made of its group shows its lanes.
        R"("unmatched":{"count":1,"files":[{"fileName":"D.CR2","timestamp":"2024-05-01T14:03:22+00:00","index":3,"isVideo":false,"category":"exterior"}]},)"
        R"("unmatchedClusters":[{"id":"unmatched-0","fileCount":1,"firstTime":"2024-05-01T14:03:22+00:00",)"
        R"("lastTime":"2024-05-01T14:03:22+00:00","files":[{"fileName":"D.CR2","timestamp":"2024-05-01T14:03:22+00:00",)"
        R"("index":4,"isVideo":false,"category":"exterior"}],"lat":40.5,"lng":-74.25,"place":"2 Elm St","city":"Springfield","state":null,)"
        R"("postalCode":null}],"warnings":[],"totalFilesOnCard":5,"totalVideoCount":1,"categoriesFromExposureOnly":false})");
}

TEST(ScanRecords, OptionalPartsAreNullOrLeftOut)
{
    ScanBooking clips;
    clips.id = "b2";
    clips.files = {file("A.MOV", k_t0, 0, true), file("B.MP4", k_t0, 1, true)};
    clips.already_ingested = true;
    // Routes that are set replace the default ones whole: only aerial is named, and no interior or
    // exterior entry is filled in.
    util::Json remembered = {{"aerial", {{"kind", "autoenhance"}, {"also", nullptr}}}};
    clips.routes = remembered;
    auto out = to_json(clips);
    EXPECT_EQ(out["videoCount"], 2);
    EXPECT_EQ(out["categoryCounts"].dump(), R"({"aerial":0,"interior":0,"exterior":0})");
    EXPECT_FALSE(out["files"][0].contains("category"));
    EXPECT_TRUE(out["appointments"].is_null());
    EXPECT_EQ(out["routes"], remembered);
    EXPECT_EQ(out["alreadyIngested"], true);

    // A cluster with no files, position or place must still convert. Its id needs only the number.
    UnmatchedCluster nowhere;
    nowhere.number = 7;
    auto cluster = to_json(nowhere);
    EXPECT_EQ(cluster["id"], "unmatched-7");
    for (const char* key : {"lat", "lng", "place", "city", "state", "postalCode"}) {
        EXPECT_TRUE(cluster[key].is_null()) << key;
    }

    // The video total is null when unset, while the unmatched group is still written, with a count
    // of 0.
    ScanResult no_clips;
    EXPECT_TRUE(to_json(no_clips)["totalVideoCount"].is_null());
    EXPECT_EQ(to_json(no_clips)["unmatched"].dump(), R"({"count":0,"files":[]})");
}

TEST(ScanRecords, TimesOutsideTheCalendarAreEmptyText)
{
    // This is roughly 12,675 years after 1970, so the year would need five digits.
    auto out = to_json(file("far.CR2", 400'000'000'000'000, 0));
    EXPECT_EQ(out["timestamp"], "");
}

TEST(AppStateTables, ThePublicationSetLocksTogether)
{
    services::AppState state;
    {
        // One call takes all four tables, and they stay locked until the inner block closes. The
        // snapshots below are read after that.
        auto [candidates, files, scanned, clusters] = util::lock_in_order(
            state.booking_candidates, state.booking_files, state.scanned_files, state.unmatched_clusters);
        candidates.push_back({});
        files["b1"].push_back({});
        scanned[0] = {};
        clusters["unmatched-0"] = {0};
        // Later tables may be taken briefly inside the span.
        state.preview_cache.lock()->clear();
    }
    EXPECT_EQ(state.booking_candidates.snapshot().size(), 1u);
    EXPECT_EQ(state.unmatched_clusters.snapshot().at("unmatched-0"), std::vector<std::uint64_t>{0});
}

} // namespace
