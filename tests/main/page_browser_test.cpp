// The page in Debian's Chromium against the real program's browser shell and the fake-service
// program: frontend/e2e/review-flow.mjs signs in, inserts a generated card, reviews it with
// every correction and hands it to the import; then, with the service down, an import that
// can't start says so. Screenshots go to the build's test-artefacts.
#include "support/fake_service_process.hpp"
#include "support/page_card.hpp"
#include "support/page_flow.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testing_support::endpoint;
using testing_support::FakeServiceProcess;
using testing_support::page_booking;
using testing_support::PalomexProcess;
using testing_support::TempDir;

namespace {

// The test prepares the card, the service and the program, then leaves the clicking to the page
// script. Afterwards it checks what the script can't vouch for alone: screenshots, the Dropbox
// folder and a clean exit.
TEST(PageInBrowser, SignsInScansAnInsertedCardReviewsEveryCorrectionAndHandsOverTheImport)
{
    TempDir home;
    fs::create_directories(home / "Dropbox");
    // The folder the program treats as the place where cards are mounted. It starts empty, so that
    // the card can appear while the page is open.
    fs::path media = home / "media";
    fs::create_directories(media);
    // The card is prepared outside the mount folder. The page script gets both this path and the
    // slot, so the card can be inserted as a finished whole.
    fs::path staged = home / "staged" / "EOS_DIGITAL";
    // Two shoots on two days, a third booked shoot with nothing on the card, and two groups on
    // a day with no booking, far from every shoot.
    testing_support::make_exposure_card(staged, home.path(),
                                        {
                                            {"room", "2024:05:06 14:05:00", 43.6591, -70.2568},
                                            {"room", "2024:05:06 14:06:00", 43.6591, -70.2568},
                                            {"room", "2024:05:06 14:07:30", 43.6591, -70.2568},
                                            {"house", "2024:05:06 14:20:00", 43.6591, -70.2568},
                                            {"house", "2024:05:06 14:21:00", 43.6591, -70.2568},
                                            {"house", "2024:05:07 10:05:00", 43.6700, -70.2000},
                                            {"house", "2024:05:07 10:06:00", 43.6700, -70.2000},
                                            {"aerial", "2024:05:07 10:15:00", 43.6700, -70.2000},
                                            {"room", "2024:05:09 09:00:00", 44.5, -69.0},
                                            {"room", "2024:05:09 09:01:00", 44.5, -69.0},
                                            {"house", "2024:05:09 15:00:00", 45.2, -68.4},
                                            {"house", "2024:05:09 15:02:00", 45.2, -68.4},
                                        });
    // The photos fit the bookings by time and place: 14:05 on 6 May at 43.6591, -70.2568 lies
    // within b1, which runs from 14:00 to 15:00 at the same point. The two groups of 9 May are
    // over 100 km from all three addresses. The match endpoint answers with empty lists, so the
    // service itself places no photo.
    FakeServiceProcess fake(
        home.path(),
        {{"bookings", util::Json::array({
                          page_booking("b1", "2024-05-06T14:00:00Z", "2024-05-06T15:00:00Z", "Harbor Realty",
                                       "12 Oak St", "Portland", 43.6591, -70.2568),
                          page_booking("b2", "2024-05-07T10:00:00Z", "2024-05-07T11:00:00Z", "Casco Homes",
                                       "48 Pine Ave", "Portland", 43.67, -70.20),
                          page_booking("b3", "2024-05-08T12:00:00Z", "2024-05-08T13:00:00Z",
                                       "Seaside Properties", "7 Birch Ct", "Falmouth", 43.73, -70.24),
                      })},
         {"endpoints",
          util::Json::array({
              endpoint("POST", "/api/desktop/login", 200,
                       {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", false}}),
              endpoint("POST", "/api/ve-zedovi/match", 200,
                       {{"assignments", util::Json::array()}, {"unassigned", util::Json::array()}}),
              // The first shoot's exteriors went to AutoEnhance last time; this account has none.
              endpoint("GET", "/api/desktop/routes", 200,
                       {{"defaults",
                         {{"b1",
                           {{"aerial", {{"kind", "here"}}},
                            {"interior", {{"kind", "here"}}},
                            {"exterior", {{"kind", "autoenhance"}}}}}}}}),
              endpoint("GET", "/api/external/where", 200,
                       {{"address", "31 Harbor View Rd, Portland, ME 04101"},
                        {"city", "Portland"},
                        {"state", "ME"},
                        {"postal_code", "04101"}}),
              endpoint("GET", "/api/desktop/settings", 200,
                       {{"editors",
                         util::Json::array({{{"id", "e1"}, {"name", "Dana"}, {"send_path", "/srv/dana"}},
                                            {{"id", "e2"}, {"name", "Lee"}, {"send_path", "/srv/lee"}}})}}),
          })}});
    // Diagnostics are directed into the temporary home, which goes away with the test.
    fs::path diagnostics = home / "diagnostics";
    fs::create_directories(diagnostics);
    // One map serves both the program and the page script, so the two can't disagree about the
    // service or the folders. UTC matters because the card's times carry no zone and the bookings
    // are in UTC: in another zone 14:05 could fall outside its shoot.
    const std::map<std::string, std::string> env = {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                                    {"PALOMEX_TEST_DIAGNOSTICS_DIR", diagnostics.string()},
                                                    {"PALOMEX_TEST_MOUNT_ROOT", media.string()},
                                                    {"TZ", "UTC"}};
    // Started after the fake, whose origin is in its environment.
    PalomexProcess palomex(home.path(), env);

    fs::path artefacts = testing_support::page_artefacts();
    // The script gets the fake's origin, control token and process id because it has to act on the
    // service during the flow, up to taking it down. Six minutes is the limit for the whole run.
    auto run = testing_support::run_page_flow("review-flow.mjs", palomex,
                                              PalomexProcess::environment(home.path(), env),
                                              {{"PALOMEX_CARD_STAGED", staged.string()},
                                               {"PALOMEX_CARD_SLOT", (media / "EOS_DIGITAL").string()},
                                               {"PALOMEX_FAKE_ORIGIN", fake.origin()},
                                               {"PALOMEX_FAKE_TOKEN", fake.control_token()},
                                               {"PALOMEX_FAKE_PID", std::to_string(fake.pid())}},
                                              std::chrono::minutes(6));
    // Two different failures: here the script could not be run or finished at all, and there is no
    // output to read. The next check is for a script that ran and reported an error, and it prints
    // the program's log too.
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success()) << run->out << run->err << "\npalomex:\n" << palomex.stderr_text();
    // The closing words show that the script got to its end. An exit code of 0 alone wouldn't say
    // so.
    EXPECT_NE(run->out.find("page flow passed"), std::string::npos) << run->out;
    for (const char* shot :
         {"review.png", "review-photos.png", "review-needs-a-shoot.png", "review-axis-days.png",
          "review-new-shoot.png", "copying.png", "import-service-down.png"}) {
        EXPECT_TRUE(fs::exists(artefacts / shot)) << shot;
    }
    // The import that couldn't reach the service copied nothing (the flow saw the shoot booked
    // from the page reach the service before taking it down).
    for (const auto& entry : fs::recursive_directory_iterator(home / "Dropbox")) {
        EXPECT_NE(entry.path().extension(), ".CR3") << entry.path();
    }

    // Quitting is part of the test: the command must be answered before the program goes, and the
    // exit code must be 0 within ten seconds.
    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(std::chrono::seconds(10)), 0);
}

} // namespace
