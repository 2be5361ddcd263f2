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

// One booking as the service lists it, with its client and its town.
util::Json page_booking(const std::string& id, const std::string& start, const std::string& end,
                        const std::string& client, const std::string& line1, const std::string& city,
                        double lat, double lng);

} // namespace testing_support
