#pragma once

#include "vistrel/image.hpp"

#include <filesystem>
#include <string_view>

namespace scenes {

// Pictures drawn for the classifier, `width` × `height`, deterministic for a given size.
vistrel::RgbImage lawn_under_sky(int width, int height);
vistrel::RgbImage evenly_lit_room(int width, int height);
vistrel::RgbImage window_in_dark_wall(int width, int height);
vistrel::RgbImage flat(int width, int height, int r, int g, int b);

// Writes the picture as a baseline JPEG of quality 90.
void write_jpeg(const std::filesystem::path& path, const vistrel::RgbImage& image);

} // namespace scenes
