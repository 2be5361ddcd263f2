// The page in Debian's Chromium against the real program's browser shell and the fake-service
// program: frontend/e2e/review-flow.mjs signs in, inserts a generated card, reviews it with
// every correction and hands it to the import. Screenshots go to the build's test-artefacts.
#include "support/fake_service_process.hpp"
#include "support/media_fixtures.hpp"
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
using testing_support::FakeServiceProcess;
using testing_support::PalomexProcess;
using testing_support::TempDir;

namespace {

constexpr auto endpoint = FakeServiceProcess::endpoint;

// Pictures a photographer would tell apart at a glance: a room with a window and a sofa, a
// house on a lawn under the sky, and a street grid from above.
void draw_picture(const fs::path& path, const std::string& picture)
{
    std::string source;
    std::string boxes;
    if (picture == "room") {
        source = "color=c=0xd9cbb4:s=480x320";
        boxes = "drawbox=x=0:y=225:w=480:h=95:color=0x7a5a3c@1:t=fill,"
                "drawbox=x=290:y=40:w=140:h=150:color=0xf2f6ff@1:t=fill,"
                "drawbox=x=295:y=45:w=60:h=140:color=0xbfd6f0@1:t=fill,"
                "drawbox=x=40:y=150:w=180:h=90:color=0x4d5b66@1:t=fill,"
                "drawbox=x=60:y=120:w=40:h=40:color=0xe8d9a0@1:t=fill";
    } else if (picture == "house") {
        source = "gradients=s=480x320:c0=0x4f8fd8:c1=0xa8d0f5:x0=0:y0=0:x1=0:y1=200";
        boxes = "drawbox=x=0:y=220:w=480:h=100:color=0x4f8a3a@1:t=fill,"
                "drawbox=x=120:y=120:w=240:h=110:color=0xece4d4@1:t=fill,"
                "drawbox=x=150:y=150:w=40:h=40:color=0x3a4a5a@1:t=fill,"
                "drawbox=x=290:y=150:w=40:h=40:color=0x3a4a5a@1:t=fill,"
                "drawbox=x=220:y=170:w=40:h=60:color=0x6a3a2a@1:t=fill";
    } else {
        source = "color=c=0x5c8a46:s=480x320";
        boxes = "drawbox=x=0:y=140:w=480:h=36:color=0x8a8a86@1:t=fill,"
                "drawbox=x=200:y=0:w=30:h=320:color=0x8a8a86@1:t=fill,"
                "drawbox=x=60:y=40:w=90:h=70:color=0xb05a3a@1:t=fill,"
                "drawbox=x=300:y=200:w=110:h=80:color=0xd0c8b8@1:t=fill";
    }
    testing_support::run_tool("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v",
                                         "1", "-vf", boxes, path.string()});
}

struct CardPhoto {
    const char* picture;
    const char* taken;
    double lat;
    double lng;
};

// What the camera writes beside each picture. The drawn pictures are flat colour, which the
// classifier rightly does not take for a lawn or a sky, so the exposure tells rooms from
// outside as it does on a real card: a room shot slow at high ISO, a house in daylight, and the
// aerial from a drone.
std::vector<std::string> camera_tags(const std::string& picture)
{
    if (picture == "room") {
        return {"-Make=Canon", "-ExposureTime=1/15", "-FNumber=8", "-ISO=400"};
    }
    if (picture == "house") {
        return {"-Make=Canon", "-ExposureTime=1/250", "-FNumber=8", "-ISO=100"};
    }
    return {"-Make=DJI", "-ExposureTime=1/500", "-FNumber=2.8", "-ISO=100"};
}

// A card of photos carrying their picture as the embedded thumbnail, under RAW names.
void make_card(const fs::path& card, const fs::path& work, const std::vector<CardPhoto>& photos)
{
    fs::path dcim = card / "DCIM" / "100CANON";
    fs::create_directories(dcim);
    for (const char* picture : {"room", "house", "aerial"}) {
        draw_picture(work / fmt::format("{}.jpg", picture), picture);
    }
    int number = 1;
    for (const auto& p : photos) {
        fs::path picture = work / fmt::format("{}.jpg", p.picture);
        fs::path tagged = work / fmt::format("IMG_{:04}.jpg", number);
        fs::copy_file(picture, tagged, fs::copy_options::overwrite_existing);
        std::vector<std::string> args = {"-q",
                                         "-overwrite_original",
                                         "-ThumbnailImage<=" + picture.string(),
                                         std::string("-DateTimeOriginal=") + p.taken,
                                         fmt::format("-GPSLatitude={}", std::abs(p.lat)),
                                         p.lat >= 0 ? "-GPSLatitudeRef=N" : "-GPSLatitudeRef=S",
                                         fmt::format("-GPSLongitude={}", std::abs(p.lng)),
                                         p.lng >= 0 ? "-GPSLongitudeRef=E" : "-GPSLongitudeRef=W"};
        for (auto& tag : camera_tags(p.picture)) {
            args.push_back(std::move(tag));
        }
        args.push_back(tagged.string());
        testing_support::run_tool("/usr/bin/exiftool", args);
        fs::rename(tagged, dcim / fmt::format("IMG_{:04}.CR3", number));
        ++number;
    }
}

util::Json booking(const char* id, const char* start, const char* end, const char* client, const char* line1,
                   const char* city, double lat, double lng)
{
    return {{"id", id},
            {"start_time", start},
            {"end_time", end},
            {"client", {{"name", client}}},
            {"address", {{"line1", line1}, {"city", city}, {"state", "ME"}, {"lat", lat}, {"lng", lng}}}};
}

TEST(PageInBrowser, SignsInScansAnInsertedCardReviewsEveryCorrectionAndHandsOverTheImport)
{
    TempDir home;
    fs::create_directories(home / "Dropbox");
    fs::path media = home / "media";
    fs::create_directories(media);
    fs::path staged = home / "staged" / "EOS_DIGITAL";
    // Two shoots on two days, a third booked shoot with nothing on the card, and two groups on
    // a day with no booking, far from every shoot.
    make_card(staged, home.path(),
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
    FakeServiceProcess fake(
        home.path(),
        {{"bookings", util::Json::array({
                          booking("b1", "2024-05-06T14:00:00Z", "2024-05-06T15:00:00Z", "Harbor Realty",
                                  "12 Oak St", "Portland", 43.6591, -70.2568),
                          booking("b2", "2024-05-07T10:00:00Z", "2024-05-07T11:00:00Z", "Casco Homes",
                                  "48 Pine Ave", "Portland", 43.67, -70.20),
                          booking("b3", "2024-05-08T12:00:00Z", "2024-05-08T13:00:00Z", "Seaside Properties",
                                  "7 Birch Ct", "Falmouth", 43.73, -70.24),
                      })},
         {"endpoints",
          util::Json::array({
              endpoint("POST", "/api/desktop/login", 200,
                       {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", false}}),
              endpoint("POST", "/api/ve-zedovi/match", 200,
                       {{"assignments", util::Json::array()}, {"unassigned", util::Json::array()}}),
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
    fs::path diagnostics = home / "diagnostics";
    fs::create_directories(diagnostics);
    const std::map<std::string, std::string> env = {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                                    {"PALOMEX_TEST_DIAGNOSTICS_DIR", diagnostics.string()},
                                                    {"PALOMEX_TEST_MOUNT_ROOT", media.string()},
                                                    {"TZ", "UTC"}};
    PalomexProcess palomex(home.path(), env);

    fs::path artefacts = testing_support::page_artefacts();
    auto run = testing_support::run_page_flow(
        "review-flow.mjs", palomex, PalomexProcess::environment(home.path(), env),
        {{"PALOMEX_CARD_STAGED", staged.string()}, {"PALOMEX_CARD_SLOT", (media / "EOS_DIGITAL").string()}},
        std::chrono::minutes(4));
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success()) << run->out << run->err << "\npalomex:\n" << palomex.stderr_text();
    EXPECT_NE(run->out.find("page flow passed"), std::string::npos) << run->out;
    for (const char* shot : {"review.png", "review-photos.png", "review-needs-a-shoot.png", "copying.png"}) {
        EXPECT_TRUE(fs::exists(artefacts / shot)) << shot;
    }

    // The shoot booked from the page reached the service with the group's place.
    auto booked = fake.requests_to("POST", "/api/external/bookings");
    ASSERT_EQ(booked.size(), 1u) << fake.requests();
    EXPECT_NE(util::dump_json(booked[0]).find("31 Harbor View Rd"), std::string::npos) << booked[0];

    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(std::chrono::seconds(10)), 0);
}

} // namespace
