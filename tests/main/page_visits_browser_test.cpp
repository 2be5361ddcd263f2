// The page in Debian's Chromium against the real program's browser shell and the fake-service
// program: a shoot's return visit scanned, reviewed and imported into a folder that a first
// visit filled, with the counts of each visit and of the shoot (frontend/e2e/return-visit.mjs);
// and preferences while the service is down (frontend/e2e/prefs-service-down.mjs). Neither
// run has a keyring, so the page says once that the sign-in lasts only this run. Screenshots go
// to the build's test-artefacts.
#include "support/dropbox_stand_in.hpp"
#include "support/eventually.hpp"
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::endpoint;
using testing_support::FakeServiceProcess;
using testing_support::PalomexProcess;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// What the first visit's import left in the shoot's folder: its photos, and a routing record
// that counts 10 interiors and 5 exteriors.
void first_visit_imported(const fs::path& raw)
{
    util::Json categories = util::Json::object();
    for (int i = 0; i < 15; ++i) {
        std::string name = fmt::format("IMG_1{:03}.CR3", i);
        write_text(raw / name, "raw");
        categories[name] = i < 10 ? "interior" : "exterior";
    }
    util::Json here = {{"kind", "here"}};
    write_text(
        raw / ".palomex-routes.json",
        util::dump_json(util::Json{{"version", 1},
                                   {"shoot", "12 Oak St"},
                                   {"collection", "12 Oak St"},
                                   {"booking_id", "b1"},
                                   {"imported_at", "2026-03-01T09:00:00+00:00"},
                                   {"shoot_category", ""},
                                   {"routes", {{"aerial", here}, {"interior", here}, {"exterior", here}}},
                                   {"editor_names", util::Json::object()},
                                   {"categories", categories},
                                   {"done", util::Json::object()}}));
}

TEST(PageInBrowser, AReturnVisitIsCountedPerVisitAndTheShootKeepsItsWholeCount)
{
    TempDir home;
    testing_support::DropboxStandIn dropbox(home.path(), 200ms);
    fs::path media = home / "media";
    fs::create_directories(media);
    first_visit_imported(dropbox.folder() / "Shoots" / "12 Oak St" / "RAW");
    std::string day = testing_support::utc_day(-1);
    // Three photos of the morning visit and five of the afternoon's return visit.
    fs::path staged = home / "staged" / "EOS_DIGITAL";
    testing_support::make_exposure_card(
        staged, home.path(),
        {
            {"house", testing_support::exif_time(day, "10:05:00"), 43.6591, -70.2568},
            {"room", testing_support::exif_time(day, "10:10:00"), 43.6591, -70.2568},
            {"room", testing_support::exif_time(day, "10:15:00"), 43.6591, -70.2568},
            {"room", testing_support::exif_time(day, "14:05:00"), 43.6591, -70.2568},
            {"room", testing_support::exif_time(day, "14:07:00"), 43.6591, -70.2568},
            {"room", testing_support::exif_time(day, "14:09:00"), 43.6591, -70.2568},
            {"house", testing_support::exif_time(day, "14:20:00"), 43.6591, -70.2568},
            {"house", testing_support::exif_time(day, "14:21:00"), 43.6591, -70.2568},
        });
    auto visit = [&](const char* id, const char* from, const char* to) {
        util::Json b = testing_support::page_booking(id, fmt::format("{}T{}Z", day, from),
                                                     fmt::format("{}T{}Z", day, to), "Harbor Realty",
                                                     "12 Oak St", "Portland", 43.6591, -70.2568);
        b["dropbox_folder_path"] = "/Shoots/12 Oak St";
        return b;
    };
    util::Json return_visit = visit("b1r", "14:00:00", "15:00:00");
    return_visit["parent_booking_id"] = "b1";
    // The export of a shoot nobody booked was going when the program last quit.
    write_text(home.path() / testing_support::k_home_data / "jobs.json",
               util::dump_json(util::Json::array({{{"id", "publish-r7"},
                                                   {"shoot", "3 Elm Rd"},
                                                   {"kind", "publishing"},
                                                   {"status", "running"},
                                                   {"startedAt", "2026-03-01T09:00:00+00:00"},
                                                   {"caption", "exporting the picks"},
                                                   {"retryable", false}}})));
    // The service takes the shoot into its in-house queue, which it lists as empty, so the
    // shoot's row is led by its import.
    util::Json endpoints = testing_support::page_sign_in_and_match(false);
    for (const auto& answer :
         {endpoint("GET", "/api/desktop/settings", 200, {{"editors", util::Json::array()}}),
          endpoint("GET", "/api/desktop/routes", 200, {{"defaults", util::Json::object()}}),
          endpoint("POST", "/api/desktop/routes", 200, util::Json::object()),
          endpoint("POST", "/api/desktop/in-house-queue", 200, util::Json::object())}) {
        endpoints.push_back(answer);
    }
    FakeServiceProcess fake(
        home.path(), {{"bookings", util::Json::array({visit("b1", "10:00:00", "11:00:00"), return_visit})},
                      {"endpoints", endpoints}});
    std::map<std::string, std::string> env = {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                              {"PALOMEX_TEST_MOUNT_ROOT", media.string()},
                                              {"TZ", "UTC"}};
    PalomexProcess palomex(home.path(), env);

    auto run = testing_support::run_page_flow(
        "return-visit.mjs", palomex, PalomexProcess::environment(home.path(), env),
        {{"PALOMEX_CARD_STAGED", staged.string()}, {"PALOMEX_CARD_SLOT", (media / "EOS_DIGITAL").string()}},
        std::chrono::minutes(4));
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success()) << run->out << run->err << "\npalomex:\n" << palomex.stderr_text();
    EXPECT_NE(run->out.find("return visit passed"), std::string::npos) << run->out;
    for (const char* shot : {"keyring-notice.png", "home-export-after-restart.png", "review-return-visit.png",
                             "home-return-visit.png"}) {
        EXPECT_TRUE(fs::exists(testing_support::page_artefacts() / shot)) << shot;
    }

    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(10s), 0);
}

TEST(PageInBrowser, WithTheServiceDownPreferencesSayItsWorkCantBeCheckedAndWhenItIsTriedAgain)
{
    TempDir home;
    fs::path dropbox = home / "Dropbox";
    fs::create_directories(dropbox);
    write_text(home.path() / testing_support::k_home_data / "palomex-ingest.json",
               util::dump_json({{"qcEnabled", true},
                                {"dropboxRoot", dropbox.string()},
                                {"dropboxRootConfirmed", true},
                                {"lightroomStepSkipped", true}}));
    // The service signs in, and is down for its queue from then on (the page ends it altogether).
    FakeServiceProcess fake(
        home.path(),
        {{"bookings", util::Json::array()},
         {"endpoints",
          util::Json::array({endpoint("POST", "/api/desktop/login", 200,
                                      {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", false}}),
                             endpoint("GET", "/api/desktop/qc-queue", 503, util::Json::object())})}});
    std::map<std::string, std::string> env = {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()}, {"TZ", "UTC"}};
    PalomexProcess palomex(home.path(), env);
    auto signed_in =
        palomex.invoke("auth_login", {{"email", "photographer@example.com"}, {"password", "pw"}});
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    // The sign-in has the queue checked at once, whenever its first check came.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return palomex.stderr_text().find("[qc] queue check failed: ") != std::string::npos; }, 60s))
        << palomex.stderr_text();

    auto run = testing_support::run_page_flow(
        "prefs-service-down.mjs", palomex, PalomexProcess::environment(home.path(), env),
        {{"PALOMEX_FAKE_ORIGIN", fake.origin()}, {"PALOMEX_FAKE_PID", std::to_string(fake.pid())}}, 3min);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success()) << run->out << run->err << "\npalomex:\n" << palomex.stderr_text();
    EXPECT_NE(run->out.find("preferences with the service down passed"), std::string::npos) << run->out;
    EXPECT_TRUE(fs::exists(testing_support::page_artefacts() / "preferences-service-down.png"));
    EXPECT_NE(palomex.stderr_text().find("[qc] queue check failed: "), std::string::npos)
        << palomex.stderr_text();

    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(10s), 0);
}

} // namespace
