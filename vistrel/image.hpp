#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vistrel {

// Packed 8-bit RGB pixels, row by row.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// Decodes a JPEG file, scaled down in the decoder to the smallest size that is still at least
// `min_width` pixels wide (never scaled up). None when the file can't be read or isn't a JPEG
// this decoder handles.
std::optional<RgbImage> load_jpeg(const std::string& path, int min_width);

} // namespace vistrel
