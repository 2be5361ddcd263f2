// The page in Debian's Chromium against the real program's browser shell, the fake-service
// program and the stand-in Dropbox client: one whole day from sign-in through the real import
// to the jobs on home (frontend/e2e/whole-day.mjs), and the card picker of a day with nothing
// booked refusing an eject (frontend/e2e/eject-flow.mjs). Screenshots go to the build's
// test-artefacts.
#include "support/dropbox_stand_in.hpp"
#include "support/fake_service_process.hpp"
#include "support/media_fixtures.hpp"
#include "support/page_card.hpp"
#include "support/page_flow.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeServiceProcess;
using testing_support::files_in;
using testing_support::page_booking;
using testing_support::PalomexProcess;
using testing_support::TempDir;

namespace {

constexpr auto endpoint = FakeServiceProcess::endpoint;

// "YYYY-MM-DD" of the UTC day `offset` days from today, so the shoots fall in the list of
// recent and coming shoots and within the quick scan's two weeks.
std::string utc_day(int offset)
{
    using namespace std::chrono;
    year_month_day ymd{floor<days>(system_clock::now()) + days(offset)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

// ExifTool's form of a time on that day.
std::string taken(const std::string& day, const char* time)
{
    std::string date = day;
    std::replace(date.begin(), date.end(), '-', ':');
    return fmt::format("{} {}", date, time);
}

util::Json shoot(const char* id, const std::string& day, const char* from, const char* to, const char* client,
                 const char* line1, const char* city, double lat, double lng)
{
    util::Json b = page_booking(id, fmt::format("{}T{}Z", day, from), fmt::format("{}T{}Z", day, to), client,
                                line1, city, lat, lng);
    b["dropbox_folder_path"] = fmt::format("/Shoots/{}", line1);
    return b;
}

TEST(PageInBrowser, OneWholeDayFromSignInThroughTheRealImportToTheJobsOnHome)
{
    TempDir home;
    testing_support::DropboxStandIn dropbox(home.path(), 200ms);
    fs::path media = home / "media";
    fs::create_directories(media);
    fs::path staged = home / "staged" / "EOS_DIGITAL";
    std::string yesterday = utc_day(-1);
    std::string day_before = utc_day(-2);
    // Yesterday's two shoots, and two photos of the day before taken far from every shoot.
    testing_support::make_exposure_card(staged, home.path(),
                                        {
                                            {"house", taken(yesterday, "10:05:00"), 43.6700, -70.2000},
                                            {"house", taken(yesterday, "10:06:00"), 43.6700, -70.2000},
                                            {"aerial", taken(yesterday, "10:15:00"), 43.6700, -70.2000},
                                            {"room", taken(yesterday, "14:05:00"), 43.6591, -70.2568},
                                            {"room", taken(yesterday, "14:06:00"), 43.6591, -70.2568},
                                            {"room", taken(yesterday, "14:07:30"), 43.6591, -70.2568},
                                            {"house", taken(yesterday, "14:20:00"), 43.6591, -70.2568},
                                            {"house", taken(yesterday, "14:21:00"), 43.6591, -70.2568},
                                            {"room", taken(day_before, "17:00:00"), 44.5, -69.0},
                                            {"room", taken(day_before, "17:01:00"), 44.5, -69.0},
                                        });
    FakeServiceProcess fake(
        home.path(),
        {{"bookings", util::Json::array({
                          shoot("b1", yesterday, "14:00:00", "15:00:00", "Harbor Realty", "12 Oak St",
                                "Portland", 43.6591, -70.2568),
                          shoot("b2", yesterday, "10:00:00", "11:00:00", "Casco Homes", "48 Pine Ave",
                                "Portland", 43.67, -70.20),
                          shoot("b3", utc_day(1), "12:00:00", "13:00:00", "Seaside Properties", "7 Birch Ct",
                                "Falmouth", 43.73, -70.24),
                      })},
         {"in_house_queue", util::Json::array()},
         {"endpoints",
          util::Json::array({
              endpoint("POST", "/api/desktop/login", 200,
                       {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", false}}),
              endpoint("POST", "/api/ve-zedovi/match", 200,
                       {{"assignments", util::Json::array()}, {"unassigned", util::Json::array()}}),
              endpoint("GET", "/api/desktop/settings", 200, {{"editors", util::Json::array()}}),
              endpoint("POST", "/api/desktop/routes", 200, util::Json::object()),
          })}});
    std::map<std::string, std::string> env = {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                              {"PALOMEX_TEST_MOUNT_ROOT", media.string()},
                                              {"TZ", "UTC"}};
    PalomexProcess palomex(home.path(), env);

    fs::path artefacts = testing_support::page_artefacts();
    auto run = testing_support::run_page_flow(
        "whole-day.mjs", palomex, PalomexProcess::environment(home.path(), env),
        {{"PALOMEX_CARD_STAGED", staged.string()}, {"PALOMEX_CARD_SLOT", (media / "EOS_DIGITAL").string()}},
        std::chrono::minutes(4));
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success()) << run->out << run->err << "\npalomex:\n" << palomex.stderr_text();
    EXPECT_NE(run->out.find("whole day passed"), std::string::npos) << run->out;
    for (const char* shot : {"day-01-sign-in.png", "day-02-dropbox-setup.png", "day-04-home.png",
                             "day-06-review.png", "day-07-review-correction.png", "day-08-copying.png",
                             "day-09-summary.png", "day-10-home-jobs.png"}) {
        EXPECT_TRUE(fs::exists(artefacts / shot)) << shot;
    }

    // The shoots are in their Dropbox folders with their routing records; the two photos left
    // out are only on the card.
    fs::path shoots = dropbox.folder() / "Shoots";
    EXPECT_EQ(files_in(shoots / "12 Oak St" / "RAW"),
              (std::vector<std::string>{".palomex-routes.json", "IMG_0004.CR3", "IMG_0005.CR3",
                                        "IMG_0006.CR3", "IMG_0007.CR3", "IMG_0008.CR3"}));
    EXPECT_EQ(
        files_in(shoots / "48 Pine Ave" / "RAW"),
        (std::vector<std::string>{".palomex-routes.json", "IMG_0001.CR3", "IMG_0002.CR3", "IMG_0003.CR3"}));
    EXPECT_FALSE(fs::exists(dropbox.folder() / "Misc"));
    EXPECT_EQ(fake.requests_to("POST", "/api/desktop/routes").size(), 1u) << fake.requests();

    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(10s), 0);
}

TEST(PageInBrowser, WithNothingBookedTheCardPickerShowsARefusedEjectOnTheCardsRow)
{
    TempDir home;
    fs::create_directories(home / "Dropbox");
    // A card folder under the mount root that no mount table lists: the program refuses to
    // eject it. It is there before the program starts, so it is attached, not inserted.
    fs::path card = home / "media" / "EOS_DIGITAL";
    testing_support::make_photo(card / "DCIM" / "100CANON" / "IMG_0001.CR3");
    FakeServiceProcess fake(
        home.path(),
        {{"bookings", util::Json::array()},
         {"endpoints", util::Json::array({endpoint("POST", "/api/desktop/login", 200,
                                                   {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", false}})})}});
    std::map<std::string, std::string> env = {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                              {"PALOMEX_TEST_MOUNT_ROOT", (home / "media").string()},
                                              {"TZ", "UTC"}};
    PalomexProcess palomex(home.path(), env);

    auto run = testing_support::run_page_flow("eject-flow.mjs", palomex,
                                              PalomexProcess::environment(home.path(), env),
                                              {{"PALOMEX_CARD", card.string()}}, 2min);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success()) << run->out << run->err << "\npalomex:\n" << palomex.stderr_text();
    EXPECT_NE(run->out.find("eject flow passed"), std::string::npos) << run->out;
    EXPECT_TRUE(fs::exists(card / "DCIM" / "100CANON" / "IMG_0001.CR3"));

    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(10s), 0);
}

} // namespace
