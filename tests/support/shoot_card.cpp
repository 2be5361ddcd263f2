/*
 * Builds the tags, previews and expected categories of a generated shoot, without writing any
 * file. bracket_photos walks the brackets frame by frame, taking each frame's date from exif_date
 * and its position from gps_tags. Photos and categories are appended in pairs, so one index fits
 * both lists.
 */
#include "support/shoot_card.hpp"

#include <cmath>
#include <ctime>
#include <fmt/core.h>

namespace testing_support {

namespace {

// EV 7.9 at ISO 100: an interior by exposure unless the labels say otherwise.
const std::vector<std::string> k_dim = {"-ExposureTime=0.0666667", "-FNumber=8", "-ISO=400"};
// Indexed by frame number, base frame first: three frames get 0, -2 and 2, and an eighth starts
// again at 0.
constexpr const char* k_offsets[] = {"0", "-2", "2", "-4", "4", "-1", "1"};

} // namespace

std::string exif_date(std::int64_t ms)
{
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // tm_year counts from 1900 and tm_mon from 0.
    return fmt::format("{:04}:{:02}:{:02} {:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::vector<std::string> gps_tags(double lat, double lng)
{
    // The sign moves into the reference tag: longitude -74.0059728 becomes 74.0059728 with "W".
    return {fmt::format("-GPSLatitude={}", std::abs(lat)),
            std::string("-GPSLatitudeRef=") + (lat < 0 ? "S" : "N"),
            fmt::format("-GPSLongitude={}", std::abs(lng)),
            std::string("-GPSLongitudeRef=") + (lng < 0 ? "W" : "E")};
}

ShootPhotos bracket_photos(const ShootBrackets& shoot)
{
    ShootPhotos out;
    std::size_t number = shoot.first_number;
    for (std::size_t b = 0; b < shoot.brackets; ++b) {
        const bool lawn = b % 2 == 0;
        for (std::size_t f = 0; f < shoot.frames; ++f) {
            // Frames are one second apart: with the default 20 s, frame 1 of bracket 2 is 41000 ms
            // after first_ms.
            std::int64_t at = shoot.first_ms + static_cast<std::int64_t>(b) * shoot.bracket_every_s * 1000 +
                              static_cast<std::int64_t>(f) * 1000;
            CardPhoto photo;
            photo.path = shoot.folder / fmt::format("IMG_{:04}.CR3", number++);
            photo.tags = {"-DateTimeOriginal=" + exif_date(at), "-XMP-pxtest:BracketMode=1",
                          std::string("-XMP-pxtest:AEBBracketValue=") + k_offsets[f % std::size(k_offsets)]};
            photo.tags.insert(photo.tags.end(), k_dim.begin(), k_dim.end());
            auto gps = gps_tags(shoot.lat, shoot.lng);
            photo.tags.insert(photo.tags.end(), gps.begin(), gps.end());
            photo.carried = f == 0 ? Carried::preview : Carried::nothing;
            photo.picture = lawn ? Picture::lawn_under_sky : Picture::evenly_lit_room;
            out.photos.push_back(std::move(photo));
            out.categories.push_back(lawn ? services::Category::exterior : services::Category::interior);
        }
    }
    return out;
}

} // namespace testing_support
