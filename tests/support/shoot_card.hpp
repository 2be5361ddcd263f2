#pragma once

#include "services/records/category.hpp"
#include "support/photo_fixtures.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// A shoot on a generated card: exposure brackets of lawns and of rooms, in turn, all so dim
// that only the scene classifier can tell the lawns to be outside. Each bracket's base frame
// carries a preview of its scene; the other frames carry none.
struct ShootBrackets {
    std::filesystem::path folder;
    std::size_t brackets = 1;
    std::size_t frames = 3;
    // The first frame's capture time (UTC; the card's clock is read as local time, so tests
    // run with TZ=UTC) and the seconds from one bracket's base frame to the next.
    std::int64_t first_ms = 0;
    std::int64_t bracket_every_s = 20;
    double lat = 40.7127764;
    double lng = -74.0059728;
    // The number of the first file, "IMG_0001.CR3" for 1.
    std::size_t first_number = 1;
};

struct ShootPhotos {
    std::vector<CardPhoto> photos;
    // The category the sort should give each photo, in the same order.
    std::vector<services::Category> categories;
};

ShootPhotos bracket_photos(const ShootBrackets& shoot);

// ExifTool's date form "YYYY:MM:DD HH:MM:SS" of a UTC instant.
std::string exif_date(std::int64_t ms);

// ExifTool assignments that place a photo at a position.
std::vector<std::string> gps_tags(double lat, double lng);

} // namespace testing_support
