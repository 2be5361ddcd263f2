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
// Paints the rectangle [x0, x1) x [y0, y1), as much of it as lies in the picture, one colour.
void fill(vistrel::RgbImage& image, int x0, int y0, int x1, int y1, int r, int g, int b);
// A row of brick houses with dark windows under a bright blue sky, a cobbled street in front.
vistrel::RgbImage facade_under_sky(int width, int height);
// Tree crowns against a pale overcast sky, a house between them, a hedge and a pavement.
vistrel::RgbImage street_with_trees(int width, int height);
// Crowns of trees in purple-brown leaf along the top, a grey office block behind them and no
// sky, parked cars and a road below.
vistrel::RgbImage autumn_crowns_over_street(int width, int height);
// A yellow tower and its turrets against a deep blue sky, the facade filling the frame below.
vistrel::RgbImage tower_under_blue_sky(int width, int height);
// A whitewashed house and a yellow wall beside it reaching the top of the frame; blue sky shows
// only in a strip between the house's roofs and chimneys.
vistrel::RgbImage roofs_under_strip_of_sky(int width, int height);
// A concrete canopy on pillars overhead, daylight and a pale sky in a corner beside it, a
// paved street beyond.
vistrel::RgbImage covered_walkway(int width, int height);
// A room seen from inside: ceiling, walls, a wooden floor and a blown-out window onto a garden.
vistrel::RgbImage room_with_window(int width, int height);

// Writes the picture as a baseline JPEG of quality 90.
void write_jpeg(const std::filesystem::path& path, const vistrel::RgbImage& image);

} // namespace scenes
