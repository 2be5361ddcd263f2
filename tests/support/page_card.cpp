/*
 * Prepares a camera card and the data that goes with it for page tests. Three drawn pictures are
 * copied once per listed photo, tagged with a time, a position and exposure settings by ExifTool,
 * and moved into the card's DCIM folder under raw names. The other helpers give days as text, turn
 * them into EXIF times, and build the JSON for bookings and for the endpoints that answer sign-in
 * and matching.
 */
#include "support/page_card.hpp"

#include "support/fake_service_process.hpp"
#include "support/media_fixtures.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fmt/core.h>

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// Paints filled boxes on a 480 x 320 background. ffmpeg applies them in order, so later boxes
// cover earlier ones: the house's wall has to come before its windows and door. A name other than
// "room" or "house" gets the aerial view.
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
    run_tool("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1", "-vf",
                        boxes, path.string()});
}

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
    // The fallback matches draw_picture: whatever is not a room or a house counts as the aerial.
    return {"-Make=DJI", "-ExposureTime=1/500", "-FNumber=2.8", "-ISO=100"};
}

} // namespace

// `work` must already exist, as only the card's folder is created here. Each photo's `picture`
// must be "room", "house" or "aerial", since the copy is taken from the file drawn under that
// name.
void make_exposure_card(const fs::path& card, const fs::path& work, const std::vector<ExposurePhoto>& photos)
{
    fs::path dcim = card / "DCIM" / "100CANON";
    fs::create_directories(dcim);
    for (const char* picture : {"room", "house", "aerial"}) {
        draw_picture(work / fmt::format("{}.jpg", picture), picture);
    }
    int number = 1;
    for (const auto& p : photos) {
        fs::path picture = work / fmt::format("{}.jpg", p.picture);
        // Tagged under a .jpg name, which fits its content, and given the raw name only
        // afterwards. Numbers follow the order of the list, not the times taken, so the first
        // photo becomes IMG_0001.CR3.
        fs::path tagged = work / fmt::format("IMG_{:04}.jpg", number);
        fs::copy_file(picture, tagged, fs::copy_options::overwrite_existing);
        std::vector<std::string> args = {"-q",
                                         "-overwrite_original",
                                         "-ThumbnailImage<=" + picture.string(),
                                         "-DateTimeOriginal=" + p.taken,
                                         fmt::format("-GPSLatitude={}", std::abs(p.lat)),
                                         p.lat >= 0 ? "-GPSLatitudeRef=N" : "-GPSLatitudeRef=S",
                                         fmt::format("-GPSLongitude={}", std::abs(p.lng)),
                                         p.lng >= 0 ? "-GPSLongitudeRef=E" : "-GPSLongitudeRef=W"};
        for (auto& tag : camera_tags(p.picture)) {
            args.push_back(std::move(tag));
        }
        args.push_back(tagged.string());
        run_tool("/usr/bin/exiftool", args);
        // A rename does not copy between file systems, so `work` and `card` must be on the same
        // one.
        fs::rename(tagged, dcim / fmt::format("IMG_{:04}.CR3", number));
        ++number;
    }
}

std::string utc_day(int offset)
{
    using namespace std::chrono;
    // Cuts the time down to the UTC day before adding the offset, so month ends work out: on
    // 2026-03-01 an offset of -1 gives 2026-02-28. Calls on either side of UTC midnight give
    // different days.
    year_month_day ymd{floor<days>(system_clock::now()) + days(offset)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

// EXIF writes dates with colons: "2026-03-01" and "14:05:09" become "2026:03:01 14:05:09". Only
// the day is converted; the time is passed on unchanged.
std::string exif_time(const std::string& day, const char* time)
{
    std::string date = day;
    std::replace(date.begin(), date.end(), '-', ':');
    return fmt::format("{} {}", date, time);
}

// The start and end go in exactly as given, so the caller chooses their format and any zone.
util::Json page_booking(const std::string& id, const std::string& start, const std::string& end,
                        const std::string& client, const std::string& line1, const std::string& city,
                        double lat, double lng)
{
    return {{"id", id},
            {"start_time", start},
            {"end_time", end},
            {"client", {{"name", client}}},
            {"address", {{"line1", line1}, {"city", city}, {"state", "ME"}, {"lat", lat}, {"lng", lng}}}};
}

// The match answer holds two empty lists, so it names no photo as assigned or unassigned.
util::Json page_sign_in_and_match(bool has_auto_enhance_key)
{
    return util::Json::array({
        endpoint("POST", "/api/desktop/login", 200,
                 {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", has_auto_enhance_key}}),
        endpoint("POST", "/api/ve-zedovi/match", 200,
                 {{"assignments", util::Json::array()}, {"unassigned", util::Json::array()}}),
    });
}

} // namespace testing_support
