// The page in Debian's Chromium against the real program's browser shell and the fake-service
// program: home and preferences while the service stops answering
// (frontend/e2e/service-stalled.mjs); and a shoot's queued work through to its delivery, with
// the failures of another shoot tried again from its row (frontend/e2e/evening-work.mjs).
// Screenshots go to the build's test-artefacts.
#include "support/fake_service_process.hpp"
#include "support/page_card.hpp"
#include "support/page_flow.hpp"
#include "support/palomex_process.hpp"
#include "support/photo_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeServiceProcess;
using testing_support::PalomexProcess;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// RFC 3339 text of a UTC time `days` from today.
std::string day_from_now(int days, const char* time)
{
    // `time` must already be in HH:MM:SS form, as just the "T" and the "Z" are added around it and
    // nothing checks it. A negative `days` lies in the past: day_from_now(-1, "14:00:00") is
    // yesterday's UTC date followed by "T14:00:00Z".
    return fmt::format("{}T{}Z", testing_support::utc_day(days), time);
}

TEST(PageInBrowser, AServiceThatStopsAnsweringIsSaidWithinSecondsAndWhatIsKnownStaysOnScreen)
{
    // Declared before the fake service and the program, so it is destroyed after them: neither
    // process object outlives the folder it was started with.
    TempDir home;
    fs::path dropbox = home / "Dropbox";
    fs::create_directories(dropbox);
    // Written before the program starts, so that its first read of the settings finds them. The
    // root is marked as confirmed and has to be the folder just created above.
    write_text(home.path() / testing_support::k_home_data / "palomex-ingest.json",
               util::dump_json({{"qcEnabled", true},
                                {"ejectAfterImport", false},
                                {"dropboxRoot", dropbox.string()},
                                {"dropboxRootConfirmed", true},
                                {"lightroomStepSkipped", true}}));
    // The dates are relative to today, so the test doesn't age. "b1" ended yesterday at 15:00 UTC
    // and "b3" begins tomorrow at 12:00, so whatever the hour of the run, one booking is past, one
    // is to come and neither is under way.
    FakeServiceProcess fake(
        home.path(),
        {{"bookings",
          util::Json::array(
              {testing_support::page_booking("b1", day_from_now(-1, "14:00:00"), day_from_now(-1, "15:00:00"),
                                             "Harbor Realty", "12 Oak St", "Portland", 43.66, -70.26),
               testing_support::page_booking("b3", day_from_now(1, "12:00:00"), day_from_now(1, "13:00:00"),
                                             "Seaside Properties", "7 Birch Ct", "Falmouth", 43.73,
                                             -70.24)})},
         {"endpoints", testing_support::page_sign_in_and_match(false)}});
    // The fake service has to run first, because its origin goes into the program's environment.
    // TZ=UTC makes local days agree with the UTC dates of the bookings; in another zone a booking
    // could fall on a neighbouring day. The page flow below gets its environment from the same
    // map.
    std::map<std::string, std::string> env = {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()}, {"TZ", "UTC"}};
    PalomexProcess palomex(home.path(), env);
    auto signed_in =
        palomex.invoke("auth_login", {{"email", "photographer@example.com"}, {"password", "pw"}});
    // Stops the test here, with the reply's body shown, since the page flow needs a signed-in
    // program.
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    ASSERT_EQ(palomex.invoke("set_autostart", {{"enabled", true}}).status, 200);

    // The script gets the fake service's process id in PALOMEX_FAKE_PID, which lets it act on that
    // process while the page is open. The service is stalled from there and not from this test,
    // which just waits, for at most 4 minutes.
    auto run = testing_support::run_page_flow("service-stalled.mjs", palomex,
                                              PalomexProcess::environment(home.path(), env),
                                              {{"PALOMEX_FAKE_PID", std::to_string(fake.pid())}}, 4min);
    // Two kinds of failure are kept apart. Without a result there is just `error()` to print; with
    // one, the script ran but may still have failed, and then its output and the program's stderr
    // are what explain it.
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success()) << run->out << run->err << "\npalomex:\n" << palomex.stderr_text();
    // A successful exit alone wouldn't show that the script got to its end, so its closing message
    // is looked for as well.
    EXPECT_NE(run->out.find("service stalled passed"), std::string::npos) << run->out;
    // EXPECT and not ASSERT, so that one run names each screenshot that is absent.
    for (const char* shot : {"stalled-01-home.png", "stalled-02-home-kept.png", "stalled-03-preferences.png",
                             "stalled-04-home-again.png"}) {
        EXPECT_TRUE(fs::exists(testing_support::page_artefacts() / shot)) << shot;
    }

    // The program must still end in order after its service stalled: the quit command is answered
    // first, then the process has 10 seconds to exit with code 0.
    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(10s), 0);
}

// Last week's shoot, edited here: its fused picks rated 5, 3 and 1 stars in its collection, and
// the run that made them.
util::Json edited_shoot(const fs::path& home, const fs::path& dropbox)
{
    // The files are written as a side effect, and the run's record is just returned: the caller
    // has to store it in qc-runs.json. "Fused" and "RAW" are siblings under this folder, and the
    // record's "folder" names the RAW one.
    fs::path folder = dropbox / "Shoots" / "21 Bay Rd";
    std::vector<testing_support::PhotoTags> ratings;
    util::Json members = util::Json::array();
    // Falls by 2 for each photo: 5, 3, 1. The publish item queued by the test asks for at least 3
    // stars, so two of the three photos qualify, which agrees with the 2 photos in the fake
    // service's delivery answer.
    int stars = 5;
    for (const char* name : {"IMG_0101.jpg", "IMG_0102.jpg", "IMG_0103.jpg"}) {
        fs::path fused = folder / "Fused" / name;
        testing_support::draw_jpeg(fused, testing_support::Picture::evenly_lit_room, 300, 200);
        // The tags are collected here and written after the loop in one call, when each photo they
        // belong to has been drawn.
        ratings.push_back({fused, {"-XMP:Rating=" + std::to_string(stars)}});
        members.push_back(fused.string());
        stars -= 2;
    }
    testing_support::write_tags(ratings);
    // Gives the record's "folder" something real to point at. The other shoot's RAW folder is
    // never created by the test, in keeping with the error its failed run carries.
    testing_support::draw_jpeg(folder / "RAW" / "IMG_0101.JPG", testing_support::Picture::evenly_lit_room);
    // The collection's name is the link between three places: this catalog, the run's "collection"
    // and the queued publish item. Changing it in one of them breaks the match.
    write_text(home / testing_support::k_home_data / "collections.json",
               util::dump_json({{"collections", {{"21 Bay Rd - Harbor Realty", members}}}}, 2));
    // The record's "logPath" names this file, so it has to be there for anything that opens the
    // run's log.
    write_text(home / "logs" / "run-b5.log", "fused 3 brackets\n");
    return {{"id", "run-b5"},
            {"kind", "in_house"},
            {"shoot", "21 Bay Rd"},
            {"folder", (folder / "RAW").string()},
            {"bookingId", "b5"},
            {"jobId", "ih-21"},
            {"dryRun", false},
            {"status", "done"},
            {"startedAt", day_from_now(-6, "11:00:00")},
            {"finishedAt", day_from_now(-6, "11:20:00")},
            {"photos", 3},
            {"collection", "21 Bay Rd - Harbor Realty"},
            {"logPath", (home / "logs" / "run-b5.log").string()}};
}

// Past work is planted on disk before the program starts, and waiting work is held by the fake
// service; the page flow then brings the two together. What the retry did is checked at the end
// from the requests the service received.
TEST(PageInBrowser, QueuedWorkSaysWhatHoldsItADeliveryStaysOnItsRowAndAFailedRunIsTriedAgainFromItsRow)
{
    TempDir home;
    fs::path dropbox = home / "Dropbox";
    // Called before the program starts, as it also draws the photos and writes the collection that
    // the queued delivery exports from.
    util::Json delivered_run = edited_shoot(home.path(), dropbox);
    // The shoot of two days ago: its editing here failed, and so did its sky.
    fs::path elm_log = home / "logs" / "run-b6.log";
    write_text(elm_log, "Traceback (most recent call last):\nFileNotFoundError: Shoots/9 Elm St/RAW\n");
    fs::path sky_log = home / "logs" / "sky-9.log";
    write_text(sky_log, "Traceback (most recent call last):\nZeroDivisionError: division by zero\n");
    // "ih-9" and "b6" come back in the fake service below: the first ties this run to the
    // service's failed job, the second to the booking of 9 Elm St.
    util::Json failed_run = {{"id", "run-b6"},
                             {"kind", "in_house"},
                             {"shoot", "9 Elm St"},
                             {"folder", (dropbox / "Shoots" / "9 Elm St" / "RAW").string()},
                             {"bookingId", "b6"},
                             {"jobId", "ih-9"},
                             {"dryRun", false},
                             {"status", "failed"},
                             {"startedAt", day_from_now(-1, "16:00:00")},
                             {"finishedAt", day_from_now(-1, "16:01:00")},
                             {"collection", "9 Elm St - Casco Homes"},
                             {"error", "The shoot's RAW folder isn't there"},
                             {"logPath", elm_log.string()}};
    write_text(home.path() / testing_support::k_home_data / "qc-runs.json",
               util::dump_json(util::Json::array({failed_run, delivered_run})));
    // The shoot's two failures live in different files, the editing in qc-runs.json and the sky in
    // jobs.json. They share the booking "b6" and the shoot's name, which lets them be brought
    // together for one row.
    write_text(home.path() / testing_support::k_home_data / "jobs.json",
               util::dump_json(util::Json::array({{{"id", "sky-render-9"},
                                                   {"shoot", "9 Elm St"},
                                                   {"bookingId", "b6"},
                                                   {"kind", "skies"},
                                                   {"status", "failed"},
                                                   {"retryable", false},
                                                   {"startedAt", day_from_now(-1, "15:00:00")},
                                                   {"finishedAt", day_from_now(-1, "15:01:00")},
                                                   {"error", "ZeroDivisionError: division by zero"},
                                                   {"logPath", sky_log.string()}}})));
    write_text(home.path() / testing_support::k_home_data / "palomex-ingest.json",
               util::dump_json({{"qcEnabled", false},
                                {"lrEditorEnabled", false},
                                {"dropboxRoot", dropbox.string()},
                                {"dropboxRootConfirmed", true},
                                {"lightroomStepSkipped", true}}));

    auto booking = [](const char* id, int day, const char* client, const char* line1, const char* city) {
        util::Json b =
            testing_support::page_booking(id, day_from_now(day, "09:00:00"), day_from_now(day, "10:00:00"),
                                          client, line1, city, 43.56, -70.20);
        // The path is counted from the Dropbox root, not from the disk's: "21 Bay Rd" gives
        // "/Shoots/21 Bay Rd", which is <home>/Dropbox/Shoots/21 Bay Rd here. The address line
        // doubles as the folder's name, so it must be spelt as in the planted files.
        b["dropbox_folder_path"] = fmt::format("/Shoots/{}", line1);
        return b;
    };
    // Nobody holds the automation at the start ("holder" is null). The publish item for "b5" waits
    // in the queue from the first request on, and one delivery answer is laid ready for that
    // booking.
    FakeServiceProcess fake(
        home.path(),
        {{"bookings", util::Json::array({booking("b5", -6, "Harbor Realty", "21 Bay Rd", "Cape Elizabeth"),
                                         booking("b6", -2, "Casco Homes", "9 Elm St", "Portland")})},
         {"endpoints", testing_support::page_sign_in_and_match(false)},
         {"automation_device", {{"mode", "normal"}, {"holder", nullptr}}},
         // The service still holds the failed run's job as failed: no turn in any queue.
         {"in_house_queue",
          {{"jobs",
            {{{"job_id", "ih-9"},
              {"booking_id", "b6"},
              {"collection", "9 Elm St - Casco Homes"},
              {"shoot", "9 Elm St"},
              {"raw_path", "/Shoots/9 Elm St/RAW"},
              {"status", "failed"}}}}}},
         {"publish_queue",
          {{"jobs",
            {{{"request_id", "pub-21"},
              {"booking_id", "b5"},
              {"collection", "21 Bay Rd - Harbor Realty"},
              {"min_stars", 3},
              {"deliver", true},
              {"phase", "publish"}}}},
           {"deliveries", {{"b5", {{{"status", 200}, {"json", {{"delivered", true}, {"photos", 2}}}}}}}}}}});
    // The two waits are in milliseconds and are set here so that the flow needn't sit through
    // longer ones: 1 second for the first publish wait, half a second for the in-house one.
    std::map<std::string, std::string> env = {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                              {"PALOMEX_TEST_PUBLISH_FIRST_WAIT_MS", "1000"},
                                              {"PALOMEX_TEST_IN_HOUSE_WAIT_MS", "500"},
                                              {"TZ", "UTC"}};
    PalomexProcess palomex(home.path(), env);
    auto signed_in =
        palomex.invoke("auth_login", {{"email", "photographer@example.com"}, {"password", "pw"}});
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;

    auto run = testing_support::run_page_flow("evening-work.mjs", palomex,
                                              PalomexProcess::environment(home.path(), env), {}, 6min);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success()) << run->out << run->err << "\npalomex:\n" << palomex.stderr_text();
    EXPECT_NE(run->out.find("evening work passed"), std::string::npos) << run->out;
    for (const char* shot : {"work-01-held.png", "work-02-tried-again.png", "work-03-delivered.png",
                             "work-04-delivered-later.png", "work-05-delivered-reloaded.png"}) {
        EXPECT_TRUE(fs::exists(testing_support::page_artefacts() / shot)) << shot;
    }
    // The retry handed the shoot back to the service's queue, as a new job.
    auto offered = fake.requests_to("POST", "/api/desktop/in-house-queue");
    // Exactly one: none would mean the retry never reached the service, two that the shoot was
    // offered twice. The size is asserted before the first entry is read below.
    ASSERT_EQ(offered.size(), 1u) << fake.requests();
    // The recorded body is text, so it is searched and not compared as JSON. The path must appear
    // there with its spaces and slashes unescaped.
    EXPECT_NE(offered[0]["body"].get<std::string>().find("/Shoots/9 Elm St/RAW"), std::string::npos)
        << offered[0]["body"];

    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(10s), 0);
}

} // namespace
