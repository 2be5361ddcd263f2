// The page in Debian's Chromium against the real program's browser shell, the fake-service
// program and the stand-in Dropbox client: one whole day from sign-in through the real import
// to the jobs on home (frontend/e2e/whole-day.mjs), and the card picker of a day with nothing
// booked refusing an eject (frontend/e2e/eject-flow.mjs). Screenshots go to the build's
// test-artefacts.
#include "services/import/copy_record.hpp"
#include "support/dropbox_stand_in.hpp"
#include "support/fake_service_process.hpp"
#include "support/media_fixtures.hpp"
#include "support/page_card.hpp"
#include "support/page_flow.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::endpoint;
using testing_support::exif_time;
using testing_support::FakeServiceProcess;
using testing_support::files_in;
using testing_support::page_booking;
using testing_support::PalomexProcess;
using testing_support::TempDir;
using testing_support::utc_day;

namespace {

// A page booking with a Dropbox folder added. The day and the two times are joined as UTC, so
// "2024-05-06" and "14:00:00" give "2024-05-06T14:00:00Z".
util::Json shoot(const char* id, const std::string& day, const char* from, const char* to, const char* client,
                 const char* line1, const char* city, double lat, double lng)
{
    util::Json b = page_booking(id, fmt::format("{}T{}Z", day, from), fmt::format("{}T{}Z", day, to), client,
                                line1, city, lat, lng);
    // The folder is named after the first address line. The checks on the imported files look for
    // the same name, so changing an address in a test changes the folder to look in.
    b["dropbox_folder_path"] = fmt::format("/Shoots/{}", line1);
    return b;
}

// Works on its own copy of the booking and changes nothing but the status, so the day, place and
// folder stay those of an ordinary shoot.
util::Json cancelled(util::Json booking)
{
    booking["status"] = "cancelled";
    return booking;
}

// This is the full route: card, review, real copying, routing and hand-over. The page script
// drives it, and the test then reads the result from the disk and from the requests the fake
// service received.
TEST(PageInBrowser, OneWholeDayFromSignInThroughTheRealImportToTheJobsOnHome)
{
    TempDir home;
    // Declared ahead of the program so that the Dropbox folder is in place when it starts. Its
    // folder() is where the imported shoots are looked for at the end.
    testing_support::DropboxStandIn dropbox(home.path(), 200ms);
    fs::path media = home / "media";
    fs::create_directories(media);
    // Kept out of the mount folder until the page script puts it in the slot, so the program sees
    // a card being inserted.
    fs::path staged = home / "staged" / "EOS_DIGITAL";
    // The dates are counted from today, so the shoots are recent whenever the test runs. They are
    // kept in variables, so that photos and bookings are built from the same day.
    std::string yesterday = utc_day(-1);
    std::string day_before = utc_day(-2);
    // Yesterday's two shoots, and two photos of the day before taken far from every shoot.
    testing_support::make_exposure_card(staged, home.path(),
                                        {
                                            {"house", exif_time(yesterday, "10:05:00"), 43.6700, -70.2000},
                                            {"house", exif_time(yesterday, "10:06:00"), 43.6700, -70.2000},
                                            {"aerial", exif_time(yesterday, "10:15:00"), 43.6700, -70.2000},
                                            {"room", exif_time(yesterday, "14:05:00"), 43.6591, -70.2568},
                                            {"room", exif_time(yesterday, "14:06:00"), 43.6591, -70.2568},
                                            {"room", exif_time(yesterday, "14:07:30"), 43.6591, -70.2568},
                                            {"house", exif_time(yesterday, "14:20:00"), 43.6591, -70.2568},
                                            {"house", exif_time(yesterday, "14:21:00"), 43.6591, -70.2568},
                                            {"room", exif_time(day_before, "17:00:00"), 44.5, -69.0},
                                            {"room", exif_time(day_before, "17:01:00"), 44.5, -69.0},
                                        });
    // b1 has no remembered route while b2 has one for all three categories, so the two shoots take
    // different ways after the copy. b3 is tomorrow and has no photos on the card. The match
    // endpoint returns empty lists and so places nothing.
    FakeServiceProcess fake(
        home.path(),
        {{"bookings", util::Json::array({
                          shoot("b1", yesterday, "14:00:00", "15:00:00", "Harbor Realty", "12 Oak St",
                                "Portland", 43.6591, -70.2568),
                          shoot("b2", yesterday, "10:00:00", "11:00:00", "Casco Homes", "48 Pine Ave",
                                "Portland", 43.67, -70.20),
                          shoot("b3", utc_day(1), "12:00:00", "13:00:00", "Seaside Properties", "7 Birch Ct",
                                "Falmouth", 43.73, -70.24),
                          // Called off: listed as such, and never a shoot to move photos to.
                          cancelled(shoot("b4", yesterday, "16:00:00", "17:00:00", "Harbor Realty",
                                          "3 Elm Rd", "Portland", 43.66, -70.26)),
                      })},
         // No in-house queue at the service: the shoot edited here waits in this Mac's queue. The
         // account has AutoEnhance, which the second shoot is routed to, and which the service
         // then refuses to start (its endpoints answer 404).
         {"endpoints",
          util::Json::array({
              endpoint("POST", "/api/desktop/login", 200,
                       {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", true}}),
              endpoint("GET", "/api/desktop/routes", 200,
                       {{"defaults",
                         {{"b2",
                           {{"aerial", {{"kind", "autoenhance"}}},
                            {"interior", {{"kind", "autoenhance"}}},
                            {"exterior", {{"kind", "autoenhance"}}}}}}}}),
              endpoint("POST", "/api/ve-zedovi/match", 200,
                       {{"assignments", util::Json::array()}, {"unassigned", util::Json::array()}}),
              endpoint("GET", "/api/desktop/settings", 200, {{"editors", util::Json::array()}}),
              endpoint("POST", "/api/desktop/routes", 200, util::Json::object()),
          })}});
    // UTC keeps the card's times, which carry no zone, in step with the bookings: 10:05 must fall
    // between 10:00 and 11:00 of b2.
    std::map<std::string, std::string> env = {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                              {"PALOMEX_TEST_MOUNT_ROOT", media.string()},
                                              {"TZ", "UTC"}};
    PalomexProcess palomex(home.path(), env);

    fs::path artefacts = testing_support::page_artefacts();
    // The script is handed the card's waiting place and its slot, but no means to control the
    // fake, which stays up throughout this flow.
    auto run = testing_support::run_page_flow(
        "whole-day.mjs", palomex, PalomexProcess::environment(home.path(), env),
        {{"PALOMEX_CARD_STAGED", staged.string()}, {"PALOMEX_CARD_SLOT", (media / "EOS_DIGITAL").string()}},
        std::chrono::minutes(4));
    // Without a result there is nothing to dereference below, so this check ends the test. The
    // ones after it carry on and gather as much as they can about a failed flow.
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success()) << run->out << run->err << "\npalomex:\n" << palomex.stderr_text();
    // Printed by the script at its end, so it shows that no part of the day was skipped by an
    // early exit.
    EXPECT_NE(run->out.find("whole day passed"), std::string::npos) << run->out;
    // The numbers in the names follow the course of the day, so the last picture that exists shows
    // how far a failed run came.
    for (const char* shot :
         {"day-01-sign-in.png", "day-02-dropbox-setup.png", "day-04-home.png", "day-06-review.png",
          "day-07-review-correction.png", "day-08-copying.png", "day-09a-summary-waiting.png",
          "day-09b-summary-handing-on.png", "day-09-summary.png", "day-10-home-jobs.png"}) {
        EXPECT_TRUE(fs::exists(artefacts / shot)) << shot;
    }

    // The shoots are in their Dropbox folders with their routing records; the two photos left
    // out are only on the card.
    fs::path shoots = dropbox.folder() / "Shoots";
    // The name is asked of the program's own code, so the test keeps up if the record is renamed.
    // The name has to sort ahead of the routing record for the lists below to match.
    std::string copies = services::import::copies_record_name();
    // The whole listing is compared, so a missing photo, a photo of the other shoot or a leftover
    // temporary file would all fail.
    EXPECT_EQ(files_in(shoots / "12 Oak St" / "RAW"),
              (std::vector<std::string>{copies, ".palomex-routes.json", "IMG_0004.CR3", "IMG_0005.CR3",
                                        "IMG_0006.CR3", "IMG_0007.CR3", "IMG_0008.CR3"}));
    EXPECT_EQ(files_in(shoots / "48 Pine Ave" / "RAW"),
              (std::vector<std::string>{copies, ".palomex-routes.json", "IMG_0001.CR3", "IMG_0002.CR3",
                                        "IMG_0003.CR3"}));
    // The two photos without a shoot were left out, so no catch-all folder may appear for them.
    EXPECT_FALSE(fs::exists(dropbox.folder() / "Misc"));
    // One request carries the routes of the whole import, although two shoots were copied.
    EXPECT_EQ(fake.requests_to("POST", "/api/desktop/routes").size(), 1u) << fake.requests();
    // Exactly one request: the refused start is not sent again behind the user's back. For b1,
    // which is edited here, no such request may go out at all.
    EXPECT_EQ(fake.requests_to("POST", "/api/bookings/b2/autoenhance").size(), 1u) << fake.requests();
    EXPECT_TRUE(fake.requests_to("POST", "/api/bookings/b1/autoenhance").empty()) << fake.requests();

    // Asked for once the import and its requests have been checked, since the program is gone
    // afterwards.
    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(10s), 0);
}

// The import is made to fail at its first folder, then run again. The point is that a stopped
// import leaves the shoots open for another try, in this session and after the page is reloaded.
TEST(PageInBrowser, AnImportStoppedAtOnceLeavesItsShootsToImportAndSaysWhyPlainly)
{
    TempDir home;
    testing_support::DropboxStandIn dropbox(home.path(), 200ms);
    // This card lies in the mount folder before the program starts, so it is found as already
    // attached. No slot is needed.
    fs::path card = home / "media" / "EOS_DIGITAL";
    std::string yesterday = utc_day(-1);
    // Six photos, numbered by row: 1 to 3 were taken during b2, 4 to 6 during b1. The second group
    // is the one whose folder is blocked.
    testing_support::make_exposure_card(card, home.path(),
                                        {
                                            {"house", exif_time(yesterday, "10:05:00"), 43.6700, -70.2000},
                                            {"house", exif_time(yesterday, "10:06:00"), 43.6700, -70.2000},
                                            {"aerial", exif_time(yesterday, "10:15:00"), 43.6700, -70.2000},
                                            {"room", exif_time(yesterday, "14:05:00"), 43.6591, -70.2568},
                                            {"room", exif_time(yesterday, "14:06:00"), 43.6591, -70.2568},
                                            {"house", exif_time(yesterday, "14:20:00"), 43.6591, -70.2568},
                                        });
    // A file where the first shoot's folder should be: no folder of it can be made.
    fs::path blocker = dropbox.folder() / "Shoots" / "12 Oak St";
    // The path is also given to the page script. By the end a folder with photos must stand here,
    // so the file has to be out of the way before the second import.
    testing_support::write_text(blocker, "not a folder");
    // The shared helper returns the sign-in and match answers as an array, and the answers this
    // test needs for routes and settings are added to it. The defaults are empty, so no shoot
    // comes with a remembered route.
    util::Json endpoints = testing_support::page_sign_in_and_match(false);
    endpoints.push_back(endpoint("GET", "/api/desktop/routes", 200, {{"defaults", util::Json::object()}}));
    endpoints.push_back(endpoint("GET", "/api/desktop/settings", 200, {{"editors", util::Json::array()}}));
    endpoints.push_back(endpoint("POST", "/api/desktop/routes", 200, util::Json::object()));
    // Both shoots are yesterday's and have photos on the card. The blocked one, b1, is listed
    // first although it took place later in the day.
    FakeServiceProcess fake(home.path(),
                            {{"bookings", util::Json::array({
                                              shoot("b1", yesterday, "14:00:00", "15:00:00", "Harbor Realty",
                                                    "12 Oak St", "Portland", 43.6591, -70.2568),
                                              shoot("b2", yesterday, "10:00:00", "11:00:00", "Casco Homes",
                                                    "48 Pine Ave", "Portland", 43.67, -70.20),
                                          })},
                             {"endpoints", endpoints}});
    std::map<std::string, std::string> env = {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                              {"PALOMEX_TEST_MOUNT_ROOT", (home / "media").string()},
                                              {"TZ", "UTC"}};
    PalomexProcess palomex(home.path(), env);

    // The script needs the card and the blocking file, and gets no control over the fake: what
    // stops the import here is the disk, not the service.
    auto run = testing_support::run_page_flow(
        "stopped-import.mjs", palomex, PalomexProcess::environment(home.path(), env),
        {{"PALOMEX_CARD", card.string()}, {"PALOMEX_BLOCKER", blocker.string()}}, std::chrono::minutes(4));
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success()) << run->out << run->err << "\npalomex:\n" << palomex.stderr_text();
    // Shows that the script got past the failure and through the second import, not merely that it
    // ended without an error.
    EXPECT_NE(run->out.find("stopped import passed"), std::string::npos) << run->out;
    // The pictures cover the error, the home page before and after a reload, and the later
    // successful import.
    for (const char* shot : {"stopped-import-review.png", "stopped-import-error.png",
                             "stopped-import-home.png", "stopped-import-home-reloaded.png",
                             "stopped-import-then-imported.png", "stopped-import-card-again.png"}) {
        EXPECT_TRUE(fs::exists(testing_support::page_artefacts() / shot)) << shot;
    }
    // The second import put every photo in its shoot.
    std::string copies = services::import::copies_record_name();
    // The folder holds photos 4 to 6 and the two records, and nothing else. The failed first try
    // left neither partial files nor second copies under other names.
    EXPECT_EQ(files_in(dropbox.folder() / "Shoots" / "12 Oak St" / "RAW"),
              (std::vector<std::string>{copies, ".palomex-routes.json", "IMG_0004.CR3", "IMG_0005.CR3",
                                        "IMG_0006.CR3"}));

    // A stopped import must not keep the program from quitting normally within ten seconds.
    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(10s), 0);
}

// With no bookings the page has little to show, which leaves the card picker and the messages
// about a failing service in plain view. The page script brings these about one after another in a
// single run.
TEST(PageInBrowser, WithNothingBookedTheCardPickerThenTheServiceDownAreEachSaidPlainly)
{
    TempDir home;
    fs::create_directories(home / "Dropbox");
    // A card folder under the mount root that no mount table lists: the program refuses to
    // eject it. It is there before the program starts, so it is attached, not inserted.
    fs::path card = home / "media" / "EOS_DIGITAL";
    // One photo in the usual camera folder layout makes the directory recognisable as a card.
    testing_support::make_photo(card / "DCIM" / "100CANON" / "IMG_0001.CR3");
    // A sky render of a shoot nobody booked that failed: with nothing booked it still shows.
    testing_support::write_text(
        home.path() / testing_support::k_home_data / "jobs.json",
        util::dump_json(util::Json::array({{{"id", "sky-render-9"},
                                            {"shoot", "9 Cedar Ln, Falmouth"},
                                            {"kind", "skies"},
                                            {"status", "failed"},
                                            {"finishedAt", "2026-03-01T09:00:00+00:00"},
                                            {"error", "The sky photo was empty"},
                                            {"retryable", false}}})));
    // Sign-in is the single endpoint given here besides the empty list of bookings. That is all
    // the flow needs before the service begins to fail.
    FakeServiceProcess fake(
        home.path(),
        {{"bookings", util::Json::array()},
         {"endpoints", util::Json::array({endpoint("POST", "/api/desktop/login", 200,
                                                   {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", false}})})}});
    std::map<std::string, std::string> env = {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                              {"PALOMEX_TEST_MOUNT_ROOT", (home / "media").string()},
                                              {"TZ", "UTC"}};
    PalomexProcess palomex(home.path(), env);

    // The fake's origin, control token and process id are passed on because the flow needs the
    // service to misbehave first and then to be gone, at moments the script picks.
    auto run = testing_support::run_page_flow("eject-flow.mjs", palomex,
                                              PalomexProcess::environment(home.path(), env),
                                              {{"PALOMEX_CARD", card.string()},
                                               {"PALOMEX_FAKE_ORIGIN", fake.origin()},
                                               {"PALOMEX_FAKE_TOKEN", fake.control_token()},
                                               {"PALOMEX_FAKE_PID", std::to_string(fake.pid())}},
                                              3min);
    // Ends the test if the script couldn't be run, as all the checks on its output need a result.
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success()) << run->out << run->err << "\npalomex:\n" << palomex.stderr_text();
    EXPECT_NE(run->out.find("eject flow passed"), std::string::npos) << run->out;
    // Whatever the flow did with the card, its photo must be at the same path at the end.
    EXPECT_TRUE(fs::exists(card / "DCIM" / "100CANON" / "IMG_0001.CR3"));
    // The service states are pictured apart: one picture for a service that answers with a fault,
    // three for one that can't be reached, from home, scan and sign-in.
    for (const char* shot :
         {"picker.png", "picker-eject-refused.png", "picker-card-removed.png", "home-service-fault.png",
          "home-service-down.png", "scan-service-down.png", "sign-in-service-down.png"}) {
        EXPECT_TRUE(fs::exists(testing_support::page_artefacts() / shot)) << shot;
    }
    // The network library's own words, with the address and port, stay in the log.
    std::string port = fake.origin().substr(fake.origin().rfind(':') + 1);
    // The text stops after "failed: " because what follows comes from the network library and may
    // differ between systems. The request and its address are the program's own part of the line.
    EXPECT_NE(palomex.stderr_text().find(
                  fmt::format("[service] GET {}/api/external/bookings failed: ", fake.origin())),
              std::string::npos)
        << palomex.stderr_text();
    EXPECT_NE(palomex.stderr_text().find(port), std::string::npos) << palomex.stderr_text();

    // The service is down by now, and the program must still answer the command and leave with
    // code 0.
    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(10s), 0);
}

} // namespace
