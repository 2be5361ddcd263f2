// A scan through the real program's browser shell against the fake-service program.
#include "support/event_listener.hpp"
#include "support/fake_service_process.hpp"
#include "support/media_fixtures.hpp"
#include "support/palomex_process.hpp"
#include "support/photo_fixtures.hpp"
#include "support/shoot_card.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using testing_support::CaptureTags;
using testing_support::endpoint;
using testing_support::EventListener;
using testing_support::FakeServiceProcess;
using testing_support::PalomexProcess;
using testing_support::TempDir;

namespace {

TEST(ScanProgram, ScansAGeneratedCardReportingEveryPhaseAndWritesTheMatchDiagnostics)
{
    TempDir home;
    fs::path card = home.path() / "card";
    fs::path diagnostics = home.path() / "diagnostics";
    fs::create_directories(diagnostics);
    // Taken at 10:05 New York time, which is 14:05 UTC, inside the booking and at its coordinates.
    testing_support::make_photo(card / "DCIM" / "100CANON" / "IMG_0001.CR3",
                                CaptureTags::dated("2024:05:06 10:05:00", {}, 40.7127764, -74.0059728));
    // Three days later and without coordinates, so time and place can't put this photo at the
    // booking. It gets there through the answer of the match endpoint.
    testing_support::make_photo(card / "DCIM" / "100CANON" / "IMG_0002.CR3",
                                CaptureTags::dated("2024:05:09 18:00:00"));
    util::Json booking = FakeServiceProcess::booking("b1", "2024-05-06T14:00:00Z", "2024-05-06T15:00:00Z",
                                                     "1 Main St", 40.7127764, -74.0059728);
    // The match answer gives group `c0` to project `p0`. These are not the booking's own id: the
    // diagnostics checked below show that the program turns them back into "b1".
    FakeServiceProcess fake(
        home.path(),
        {{"endpoints",
          util::Json::array({
              endpoint("POST", "/api/desktop/login", 200,
                       {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", false}}),
              endpoint("GET", "/api/external/bookings", 200, {{"bookings", util::Json::array({booking})}}),
              endpoint("POST", "/api/ve-zedovi/match", 200,
                       {{"assignments", util::Json::array({{{"projectId", "p0"}, {"clusterIds", {"c0"}}}})}}),
          })}});
    PalomexProcess palomex(home.path(), {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                         {"PALOMEX_TEST_DIAGNOSTICS_DIR", diagnostics.string()},
                                         {"TZ", "America/New_York"}});
    // The key that the login returns, `key-42`, is the one looked for later in the headers of the
    // match request.
    ASSERT_EQ(palomex.invoke("auth_login", {{"email", "a@example.com"}, {"password", "pw"}}).body["success"],
              true);

    EventListener events(palomex);
    ASSERT_TRUE(events.connected());
    auto reply = palomex.invoke("scan_start", {{"volumes", {card.string()}}, {"fullScan", false}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The command answers null at once with status 200; progress and result arrive as events.
    EXPECT_EQ(reply.body, nullptr);

    std::vector<std::string> phases;
    std::size_t completed = 0;
    // Goes through the events received until the scan completed. The phases are collected in
    // order, an error event fails the test, and completions are counted so that a scan reporting
    // its end twice is noticed.
    for (const auto& e : events.wait_for("scan:complete", "", std::chrono::seconds(30))) {
        EXPECT_NE(e["event"], "scan:error") << e;
        if (e["event"] == "scan:progress") {
            phases.push_back(e["payload"]["phase"].get<std::string>() + " " +
                             e["payload"]["message"].get<std::string>());
        }
        completed += e["event"] == "scan:complete" ? 1 : 0;
    }
    EXPECT_EQ(completed, 1u);
    // The full texts in their order, with "(2/2)" for the two photos on the card. The list stops
    // where sorting starts; any messages after that are not compared.
    const std::vector<std::string> through_sort_start = {
        "scanning Scanning source for files...",    "reading-exif Reading timestamps...",
        "reading-exif Reading timestamps... (2/2)", "fetching-bookings Fetching shoots...",
        "matching Matching photos to shoots...",    "sorting Sorting interiors from exteriors...",
    };
    // Has to be an ASSERT: with fewer phases, `phases.begin() + through_sort_start.size()` below
    // would run past the end of the vector.
    ASSERT_GE(phases.size(), through_sort_start.size());
    EXPECT_EQ(std::vector<std::string>(phases.begin(), phases.begin() + through_sort_start.size()),
              through_sort_start);

    fs::path written = diagnostics / "ve-zedovi-match-debug.json";
    struct stat st {};
    ASSERT_EQ(::stat(written.c_str(), &st), 0);
    // The mask drops the file type bits from the mode. What remains must be 0600, so that nobody
    // but the user can read the diagnostics.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto json = util::Json::parse(testing_support::read_text(written));
    // Zero unmatched, and "b1" on each file, show that the assignment from the service was applied
    // to the second photo.
    EXPECT_EQ(json["unmatched_count"], 0);
    for (const auto& f : json["files"]) {
        EXPECT_EQ(f["assigned_to"], "b1") << f;
    }
    auto asked = fake.requests_to("POST", "/api/ve-zedovi/match");
    // One scan asks the service once.
    ASSERT_EQ(asked.size(), 1u);
    // Searches the dumped headers for the name and value as a pair, so the key has to be sent
    // under `x-api-key` and not merely appear somewhere.
    EXPECT_NE(asked[0]["headers"].dump().find(R"(["x-api-key","key-42"])"), std::string::npos) << asked[0];

    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(std::chrono::seconds(10)), 0);
}

TEST(ScanProgram, AScanThroughTheBrowserShellEndsWithTheGeneratedBracketsAndTheirCategories)
{
    TempDir home;
    testing_support::ExifToolUserTags user_tags;
    fs::path card = home.path() / "card";
    // Four times three photos make twelve, starting at 14:05 UTC, five minutes into the booking.
    // The fixture also returns the category expected for each photo, at the same position as the
    // photo.
    auto shoot = testing_support::bracket_photos(
        {card / "DCIM" / "100CANON", 4, 3, util::parse_datetime("2024-05-06T14:05:00Z"), 120});
    testing_support::make_card(shoot.photos);
    util::Json booking = FakeServiceProcess::booking("b1", "2024-05-06T14:00:00Z", "2024-05-06T15:00:00Z",
                                                     "1 Main St", 40.7127764, -74.0059728);
    // The route defaults are keyed by booking id and then by category. `exterior` differs from the
    // other two, so a mix-up of categories would show in the result.
    FakeServiceProcess fake(home.path(),
                            {{"endpoints", util::Json::array({
                                               endpoint("POST", "/api/desktop/login", 200,
                                                        {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", false}}),
                                               endpoint("GET", "/api/external/bookings", 200,
                                                        {{"bookings", util::Json::array({booking})}}),
                                               endpoint("GET", "/api/desktop/routes", 200,
                                                        {{"defaults",
                                                          {{"b1",
                                                            {{"aerial", {{"kind", "here"}}},
                                                             {"interior", {{"kind", "here"}}},
                                                             {"exterior", {{"kind", "autoenhance"}}}}}}}}),
                                           })}});
    PalomexProcess palomex(home.path(), {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                         {"PALOMEX_TEST_DIAGNOSTICS_DIR", home.path().string()},
                                         {"TZ", "UTC"}});
    ASSERT_EQ(palomex.invoke("auth_login", {{"email", "a@example.com"}, {"password", "pw"}}).body["success"],
              true);
    EventListener events(palomex);
    ASSERT_TRUE(events.connected());
    auto reply = palomex.invoke("scan_start", {{"volumes", {card.string()}}, {"fullScan", false}});
    ASSERT_EQ(reply.status, 200) << reply.body;

    // Up to a minute is allowed here, as this test waits for the finished sorting of twelve
    // photos. The program's own error output is shown if no completion arrives.
    auto completed = testing_support::scan_completions(events, std::chrono::seconds(60));
    ASSERT_EQ(completed.size(), 1u) << palomex.stderr_text();
    // A reference into `completed`, which therefore has to stay as it is until the checks are
    // done.
    const auto& result = completed[0];
    ASSERT_EQ(result["bookings"].size(), 1u) << result;
    const auto& b1 = result["bookings"][0];
    EXPECT_EQ(b1["id"], "b1");
    // Makes sure there is a file for each photo before the loop reads by index.
    ASSERT_EQ(b1["files"].size(), shoot.photos.size()) << b1;
    // Position `i` must be the same photo on both sides, so this checks the order of the files as
    // well as their names and categories.
    for (std::size_t i = 0; i < shoot.photos.size(); ++i) {
        EXPECT_EQ(b1["files"][i]["fileName"], shoot.photos[i].path.filename().string()) << i;
        EXPECT_EQ(b1["files"][i]["category"], std::string(services::category_name(shoot.categories[i]))) << i;
    }
    // Compared as text, which also fixes the order of the keys and requires `aerial` to be present
    // with 0. Six and six add up to the twelve photos.
    EXPECT_EQ(util::dump_json(b1["categoryCounts"]), R"({"aerial":0,"interior":6,"exterior":6})");
    EXPECT_EQ(b1["routes"]["exterior"], util::Json({{"kind", "autoenhance"}}));
    // The flag must be false: the categories were not settled by exposure alone.
    EXPECT_EQ(result["categoriesFromExposureOnly"], false);
    // The routes are fetched a single time for the scan, not once for each category or file.
    EXPECT_EQ(fake.requests_to("GET", "/api/desktop/routes").size(), 1u);

    // Quitting after the scan must end the program with status 0 within ten seconds.
    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(std::chrono::seconds(10)), 0);
}

} // namespace
