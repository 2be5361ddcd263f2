#pragma once

#include "util/json.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// One photo of a card for the page's browser flows: the picture it shows, when and where it
// was taken.
struct ExposurePhoto {
    // "room", "house" or "aerial".
    const char* picture;
    // ExifTool's date form, "2024:05:06 14:05:00".
    std::string taken;
    double lat;
    double lng;
};

// A card of photos under RAW names ("DCIM/100CANON/IMG_0001.CR3", …) whose embedded thumbnail
// is a picture a photographer tells apart at a glance (a room with a window and a sofa, a house
// on a lawn under the sky, a street grid from above), with the exposure a camera gives each
// scene, so that rooms, the house and the drone shot sort as they would. `work` holds the
// drawn pictures.
void make_exposure_card(const std::filesystem::path& card, const std::filesystem::path& work,
                        const std::vector<ExposurePhoto>& photos);

// "YYYY-MM-DD" of the UTC day `offset` days from today, so that shoots fall in the list of
// recent and coming shoots and within the quick scan's two weeks.
std::string utc_day(int offset);

// ExifTool's form of a time of day on such a day ("2024:05:06 14:05:00").
std::string exif_time(const std::string& day, const char* time);

// One booking as the service lists it, with its client and its town.
util::Json page_booking(const std::string& id, const std::string& start, const std::string& end,
                        const std::string& client, const std::string& line1, const std::string& city,
                        double lat, double lng);

// The fake service's answers to the page's sign-in (key "key-42") and to the service-assisted
// match (which places nothing), as an array that a test adds its other endpoints to.
util::Json page_sign_in_and_match(bool has_auto_enhance_key);

} // namespace testing_support
