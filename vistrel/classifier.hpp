#pragma once

#include "image.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vistrel {

// One label the classifier saw, with its confidence in [0, 1].
struct Observation {
    std::string identifier;
    float confidence = 0.0F;
};

// The one entry point the program uses: the labels of the image at `path`, or none when the
// file can't be read as an image. A platform classifier takes its place by providing this.
std::optional<std::vector<Observation>> classify_image(const std::string& path);

// The labels of decoded pixels, from image statistics alone: open sky at the top and, when it is
// blue and large above an uneven skyline, the outdoor scene itself; plants (trees, shrubs, grass)
// and paving under it or as ground; tree crowns of any colour by their leaf texture; an evenly lit
// ceiling and bright window regions. Answers only what the picture clearly shows, and nothing when it shows
// nothing clearly; the confidence says how clearly.
std::vector<Observation> classify_pixels(const RgbImage& image);

} // namespace vistrel
