/*
 * Draws synthetic RGB pictures in memory and encodes them as JPEG files. A scene starts from a
 * black or one-colour canvas and is painted back to front, so later shapes cover earlier ones and
 * the order of the calls matters. Positions are percentages of the size in integer arithmetic,
 * which keeps the composition alike at different sizes. Scenes with random texture seed their own
 * generator and pass it from shape to shape, so adding or moving a textured shape changes the
 * grain of those after it.
 */
#include "scenes.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <turbojpeg.h>

namespace scenes {

namespace {

// Pixels are packed three bytes each with no padding between rows, the layout that put and
// write_jpeg rely on. The sizes are widened before multiplying so that the product isn't computed
// in int.
vistrel::RgbImage blank(int width, int height)
{
    vistrel::RgbImage image;
    image.width = width;
    image.height = height;
    image.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 0);
    return image;
}

// The position isn't checked, so callers must clip x and y to the picture first. In a picture 320
// wide, (5, 2) starts at byte (2 * 320 + 5) * 3 = 1935. Colours are clamped, which lets callers
// add shades without watching the range.
void put(vistrel::RgbImage& image, int x, int y, int r, int g, int b)
{
    auto* p = &image.pixels[static_cast<std::size_t>((y * image.width + x) * 3)];
    p[0] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
    p[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
    p[2] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
}

// The cast drops the fraction of the step: lerp(80, 165, 0.5) is 80 + 42 = 122.
int lerp(int a, int b, double t)
{
    return a + static_cast<int>((b - a) * t);
}

// Texture grains about a 200th of the width wide, so a scaled-down picture keeps them.
int grain(int width)
{
    // Loops step by this value, so it must not be 0; without the lower bound, a picture narrower
    // than 200 would never finish.
    return std::max(1, width / 200);
}

} // namespace

// Clipping in the loop bounds is what makes put's unchecked index valid. A rectangle that is
// empty, reversed or wholly outside paints nothing.
void fill(vistrel::RgbImage& image, int x0, int y0, int x1, int y1, int r, int g, int b)
{
    for (int y = std::max(0, y0); y < std::min(image.height, y1); ++y) {
        for (int x = std::max(0, x0); x < std::min(image.width, x1); ++x) {
            put(image, x, y, r, g, b);
        }
    }
}

vistrel::RgbImage lawn_under_sky(int width, int height)
{
    auto image = blank(width, height);
    // The standard fixes the numbers mt19937 yields for a seed, but not how
    // uniform_int_distribution maps them, so the shades may differ between standard libraries.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> shade(-35, 35);
    // Multiplying before dividing keeps the percentage in integers: a height of 213 gives 9585 /
    // 100 = 95.
    const int horizon = height * 45 / 100;
    const int g = grain(width);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (y < horizon) {
                double t = static_cast<double>(y) / horizon;
                put(image, x, y, lerp(80, 165, t), lerp(135, 195, t), lerp(215, 235, t));
            }
        }
    }
    for (int by = horizon; by < height; by += g) {
        for (int bx = 0; bx < width; bx += g) {
            // Drawn once per block, not per pixel, so the whole grain shares one shade and
            // survives scaling down.
            int s = shade(rng);
            for (int y = by; y < std::min(height, by + g); ++y) {
                for (int x = bx; x < std::min(width, bx + g); ++x) {
                    // Green takes the full shade, red half and blue a third, so the grass varies
                    // mostly in green. With s = -35 the colour is 53, 90, 34.
                    put(image, x, y, 70 + s / 2, 125 + s, 45 + s / 3);
                }
            }
        }
    }
    return image;
}

vistrel::RgbImage evenly_lit_room(int width, int height)
{
    auto image = blank(width, height);
    const int ceiling_end = height * 30 / 100;
    const int floor_start = height * 78 / 100;
    // At least 2, since with a plank of 1 the remainder below would be 0 on each row and the whole
    // floor would be seam.
    const int plank = std::max(2, height / 30);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (y < ceiling_end) {
                // Runs from 0 at the top to 5 at the last ceiling row: at height 120 the ceiling
                // has 36 rows, and row 35 gives 210 / 36 = 5.
                int falloff = 6 * y / std::max(1, ceiling_end);
                put(image, x, y, 222 - falloff, 216 - falloff, 206 - falloff);
            } else if (y < floor_start) {
                bool door = x > width * 15 / 100 && x < width * 30 / 100 && y > height * 40 / 100;
                bool picture = x > width * 55 / 100 && x < width * 80 / 100 && y > height * 40 / 100 &&
                               y < height * 60 / 100;
                if (door) {
                    put(image, x, y, 120, 88, 60);
                } else if (picture) {
                    // The remainders make a fixed pattern without a generator: red stays within 60
                    // to 99 and blue within 91 to 120.
                    put(image, x, y, 60 + (x * 7 % 40), 90, 120 - (y * 5 % 30));
                } else {
                    put(image, x, y, 196, 178, 150);
                }
            } else {
                bool seam = (y - floor_start) % plank == 0;
                put(image, x, y, seam ? 95 : 135, seam ? 65 : 95, seam ? 45 : 62);
            }
        }
    }
    return image;
}

vistrel::RgbImage window_in_dark_wall(int width, int height)
{
    auto image = blank(width, height);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> noise(-4, 4);
    const int x0 = width * 35 / 100;
    const int x1 = width * 65 / 100;
    const int y0 = height * 25 / 100;
    const int y1 = height * 65 / 100;
    const int bar = std::max(1, width / 150);
    const int mid_x = (x0 + x1) / 2;
    const int mid_y = (y0 + y1) / 2;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            bool pane = x >= x0 && x < x1 && y >= y0 && y < y1;
            // True along full lines across the picture; the pane test below confines the bars to
            // the window. A bar covers 2 * bar - 1 pixels, so 19 at width 1620, where bar is 10,
            // and 1 at width 160.
            bool mullion = std::abs(x - mid_x) < bar || std::abs(y - mid_y) < bar;
            if (pane && !mullion) {
                put(image, x, y, 250, 251, 252);
            } else if (pane) {
                put(image, x, y, 80, 70, 62);
            } else {
                // One noise value goes to all three channels, so the wall changes in brightness
                // but hardly in hue.
                int n = noise(rng);
                put(image, x, y, 62 + n, 55 + n, 50 + n);
            }
        }
    }
    return image;
}

vistrel::RgbImage flat(int width, int height, int r, int g, int b)
{
    auto image = blank(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            put(image, x, y, r, g, b);
        }
    }
    return image;
}

namespace {

// Fills a rectangle with blocks of grain size, each a shade of the colour: leaves, brick, cobbles.
void textured(vistrel::RgbImage& image, int x0, int y0, int x1, int y1, int r, int g, int b, int spread,
              std::mt19937& rng)
{
    // The spread must not be negative, because the distribution needs its lower bound first.
    std::uniform_int_distribution<int> shade(-spread, spread);
    const int grain_size = grain(image.width);
    for (int by = std::max(0, y0); by < std::min(image.height, y1); by += grain_size) {
        for (int bx = std::max(0, x0); bx < std::min(image.width, x1); bx += grain_size) {
            const int s = shade(rng);
            // The far edges are cut to x1 and y1, so the last block in a row or column doesn't
            // spill into the neighbouring shape.
            fill(image, bx, by, std::min(x1, bx + grain_size), std::min(y1, by + grain_size), r + s, g + s,
                 b + s / 2);
        }
    }
}

// A tree crown: a textured green disc whose edge is ragged like foliage.
void crown(vistrel::RgbImage& image, int cx, int cy, int radius, std::mt19937& rng)
{
    std::uniform_int_distribution<int> shade(-35, 35);
    // Scales the radius afresh for each block. Blocks nearer than 0.6 of the radius are painted
    // whatever is drawn, and those further out only sometimes, which frays the edge. With radius
    // 100, a block 80 away needs a draw of at least 0.8.
    std::uniform_real_distribution<double> edge(0.6, 1.15);
    const int grain_size = grain(image.width);
    for (int by = std::max(0, cy - radius); by < std::min(image.height, cy + radius); by += grain_size) {
        for (int bx = std::max(0, cx - radius); bx < std::min(image.width, cx + radius); bx += grain_size) {
            const double dx = bx - cx;
            const double dy = by - cy;
            const double reach = edge(rng) * radius;
            const int s = shade(rng);
            // Compares squares to avoid a root. The distance is measured from the block's top left
            // corner, not its middle.
            if (dx * dx + dy * dy > reach * reach) {
                continue;
            }
            fill(image, bx, by, bx + grain_size, by + grain_size, 62 + s / 2, 112 + s, 42 + s / 3);
        }
    }
}

} // namespace

vistrel::RgbImage facade_under_sky(int width, int height)
{
    auto image = blank(width, height);
    std::mt19937 rng(5);
    // The roofs below are percentages from the top of the picture, so a smaller number is a taller
    // house, and all of them must stay above this line.
    const int street = height * 75 / 100;
    for (int y = 0; y < street; ++y) {
        const double t = static_cast<double>(y) / street;
        fill(image, 0, y, width, y + 1, lerp(190, 215, t), lerp(218, 232, t), lerp(248, 252, t));
    }
    // Five houses, each with its own roof height, so the skyline steps; the tall ones at the ends
    // frame the bright sky above the others.
    const int roofs[] = {6, 30, 36, 28, 8};
    for (int house = 0; house < 5; ++house) {
        // Both edges come from the same formula, so neighbours meet without a gap even when the
        // width doesn't divide: 162 gives edges at 0, 32, 64, 97, 129 and 162.
        const int x0 = width * house / 5;
        const int x1 = width * (house + 1) / 5;
        const int top = height * roofs[house] / 100;
        textured(image, x0, top, x1, street, 150 - 8 * house, 82, 62, 14, rng);
        const int window_w = std::max(1, (x1 - x0) / 5);
        const int window_h = std::max(1, (street - top) / 6);
        for (int row = 0; row < 2; ++row) {
            for (int col = 0; col < 2; ++col) {
                // Windows start at one and three fifths of the house and are a fifth wide. A house
                // 324 wide has them at 64 and 194, each 64 wide.
                const int wx = x0 + (x1 - x0) * (1 + 2 * col) / 5;
                const int wy = top + (street - top) * (1 + 3 * row) / 7;
                fill(image, wx, wy, std::min(x1, wx + window_w), std::min(street, wy + window_h), 38, 44, 54);
            }
        }
    }
    textured(image, 0, street, width, height, 112, 108, 102, 30, rng);
    return image;
}

vistrel::RgbImage street_with_trees(int width, int height)
{
    auto image = blank(width, height);
    std::mt19937 rng(9);
    const int hedge = height * 58 / 100;
    const int pavement = height * 72 / 100;
    for (int y = 0; y < hedge; ++y) {
        fill(image, 0, y, width, y + 1, 226 - y * 8 / hedge, 229 - y * 8 / hedge, 233 - y * 6 / hedge);
    }
    // A house between the trees, its roofline stepped by gables and chimneys.
    const int roof[] = {40, 36, 31, 36, 40, 27, 40, 34, 29, 38};
    // Ten slices of 4% fill the width from 30% to 70%, each with its own roof height and all
    // ending at the hedge.
    for (int part = 0; part < 10; ++part) {
        textured(image, width * (30 + 4 * part) / 100, height * roof[part] / 100,
                 width * (34 + 4 * part) / 100, hedge, 176, 166, 148, 10, rng);
    }
    // Centres near the top let the frame cut the crowns off. This one reaches down to 8 + 24 = 32%
    // of the height, well above the hedge at 58%.
    crown(image, width * 8 / 100, height * 8 / 100, height * 24 / 100, rng);
    crown(image, width * 92 / 100, height * 10 / 100, height * 26 / 100, rng);
    crown(image, width * 50 / 100, height * 2 / 100, height * 9 / 100, rng);
    textured(image, 0, hedge, width, pavement, 48, 92, 38, 30, rng);
    textured(image, 0, pavement, width, height, 120, 118, 114, 28, rng);
    return image;
}

vistrel::RgbImage autumn_crowns_over_street(int width, int height)
{
    auto image = blank(width, height);
    std::mt19937 rng(17);
    const int cars = height * 60 / 100;
    const int road = height * 78 / 100;
    textured(image, 0, 0, width, cars, 92, 90, 96, 6, rng);
    // Leaves in grains of every shade, lighter office wall showing through between them.
    std::uniform_int_distribution<int> shade(-45, 45);
    std::uniform_int_distribution<int> gap(0, 9);
    const int g = grain(width);
    // Paints from the top edge down to bottom, between x0 and x1. It captures the generator by
    // reference, so the second call carries on where the first stopped.
    auto leaves = [&](int x0, int x1, int bottom) {
        for (int by = 0; by < bottom; by += g) {
            for (int bx = x0; bx < x1; bx += g) {
                const int s = shade(rng);
                // About one block in ten is skipped, and the wall painted earlier shows there.
                if (gap(rng) == 0) {
                    continue;
                }
                fill(image, bx, by, std::min(x1, bx + g), std::min(bottom, by + g), 78 + s, 58 + s, 70 + s);
            }
        }
    };
    leaves(0, width * 45 / 100, height * 50 / 100);
    leaves(width * 70 / 100, width, height * 35 / 100);
    for (int car = 0; car < 4; ++car) {
        // Cars are 20% wide and start 25% apart. The wall ends where they begin and the road
        // starts below them, so the strips between them keep the black of the blank canvas.
        textured(image, width * (2 + 25 * car) / 100, cars, width * (22 + 25 * car) / 100, road,
                 150 - 30 * car, 150 - 30 * car, 160 - 20 * car, 6, rng);
    }
    textured(image, 0, road, width, height, 96, 94, 92, 10, rng);
    return image;
}

vistrel::RgbImage tower_under_blue_sky(int width, int height)
{
    auto image = blank(width, height);
    std::mt19937 rng(19);
    for (int y = 0; y < height; ++y) {
        const double t = static_cast<double>(y) / height;
        fill(image, 0, y, width, y + 1, lerp(40, 90, t), lerp(100, 150, t), lerp(200, 235, t));
    }
    // The skyline climbs from left to right in turrets, cornices and a tall tower.
    const int tops[] = {70, 62, 66, 55, 48, 52, 40, 44, 30, 12, 8, 14};
    const int parts = static_cast<int>(std::size(tops));
    for (int part = 0; part < parts; ++part) {
        // Each part runs down to the bottom of the frame, so this scene has no ground.
        textured(image, width * part / parts, height * tops[part] / 100, width * (part + 1) / parts, height,
                 226, 200, 120, 12, rng);
    }
    return image;
}

vistrel::RgbImage roofs_under_strip_of_sky(int width, int height)
{
    auto image = blank(width, height);
    std::mt19937 rng(29);
    const int houses_end = width * 60 / 100;
    const int eaves = height * 24 / 100;
    // A whitewashed house with dark windows, and beside it a yellow wall reaching the top.
    fill(image, 0, 0, houses_end, height, 205, 200, 188);
    fill(image, houses_end, 0, width, height, 226, 200, 120);
    for (int col = 0; col < 3; ++col) {
        // Columns start at 8, 26 and 44% of the width and are about 7% wide, so the last one ends
        // before the house does at 60%.
        const int wx = width * (8 + 18 * col) / 100;
        fill(image, wx, height * 34 / 100, wx + width / 14, height * 52 / 100, 38, 44, 54);
        fill(image, wx, height * 66 / 100, wx + width / 14, height * 84 / 100, 38, 44, 54);
    }
    // Above the house the sky shows only between its roofs and chimneys, a few rows deep.
    const int tops[] = {3, 9, 5, 10, 4, 8, 3, 9, 6, 10, 4, 7};
    const int parts = static_cast<int>(std::size(tops));
    for (int part = 0; part < parts; ++part) {
        const int x0 = houses_end * part / parts;
        const int x1 = houses_end * (part + 1) / parts;
        const int top = height * tops[part] / 100;
        // Paints sky over the top of the whitewashed wall, and the roof below then covers the rest
        // down to the eaves. At height 120 the shallowest gap, 3%, is 3 rows deep.
        for (int y = 0; y < top; ++y) {
            fill(image, x0, y, x1, y + 1, 80 + 30 * y / std::max(1, top), 140 + 20 * y / std::max(1, top),
                 225);
        }
        textured(image, x0, top, x1, eaves, 150, 80, 60, 24, rng);
    }
    return image;
}

vistrel::RgbImage covered_walkway(int width, int height)
{
    // Daylight beyond the walkway: a pale sky over an office block, a paved street.
    auto image = flat(width, height, 236, 240, 246);
    std::mt19937 rng(23);
    const int canopy = height * 45 / 100;
    const int open_x = width * 80 / 100;
    textured(image, 0, height * 30 / 100, width, height * 80 / 100, 200, 186, 150, 18, rng);
    textured(image, 0, height * 80 / 100, width, height, 150, 146, 140, 26, rng);
    // The canopy's exterior concrete, smooth and grey, ending short of the frame's right edge,
    // and its beams and pillars.
    for (int y = 0; y < canopy; ++y) {
        // The canopy's edge slants: it reaches 90% of the width at the top and closes in on 80%
        // towards the bottom. At width 1620 the first row ends at 1296 + 324 / 2 = 1458.
        const int end = open_x + (canopy - y) * (width - open_x) / canopy / 2;
        fill(image, 0, y, end, y + 1, 196 - y * 10 / canopy, 196 - y * 10 / canopy, 190 - y * 10 / canopy);
    }
    for (int beam = 1; beam < 4; ++beam) {
        const int y0 = canopy * beam / 4;
        textured(image, 0, y0, open_x, y0 + std::max(1, height / 40), 150, 150, 146, 8, rng);
    }
    for (int pillar = 0; pillar < 4; ++pillar) {
        const int x0 = width * (10 + 22 * pillar) / 100;
        // Painted last, so the pillars stand in front of the office block and the street.
        textured(image, x0, canopy, x0 + width / 16, height, 176, 176, 170, 8, rng);
    }
    return image;
}

vistrel::RgbImage room_with_window(int width, int height)
{
    auto image = blank(width, height);
    std::mt19937 rng(13);
    const int ceiling_end = height * 25 / 100;
    const int floor_start = height * 78 / 100;
    const int plank = std::max(2, height / 30);
    for (int y = 0; y < ceiling_end; ++y) {
        const int falloff = 8 * y / std::max(1, ceiling_end);
        fill(image, 0, y, width, y + 1, 226 - falloff, 218 - falloff, 204 - falloff);
    }
    fill(image, 0, ceiling_end, width, floor_start, 152, 136, 114);
    for (int y = floor_start; y < height; ++y) {
        const bool seam = (y - floor_start) % plank == 0;
        fill(image, 0, y, width, y + 1, seam ? 95 : 138, seam ? 65 : 96, seam ? 45 : 62);
    }
    // The window: blown-out sky above, the garden's trees below, seen through the glass.
    const int x0 = width * 32 / 100;
    const int x1 = width * 62 / 100;
    const int y0 = height * 32 / 100;
    const int y1 = height * 64 / 100;
    const int garden = (y0 + y1) / 2;
    // The window lies between 32 and 64% of the height, inside the wall's band of 25 to 78%, and
    // has to be painted after the wall. The garden takes its lower half.
    fill(image, x0, y0, x1, garden, 248, 250, 252);
    textured(image, x0, garden, x1, y1, 70, 125, 50, 35, rng);
    return image;
}

// The folder must already exist, because opening the stream doesn't create it. Throws
// std::runtime_error if encoding fails or the stream reports an error.
void write_jpeg(const std::filesystem::path& path, const vistrel::RgbImage& image)
{
    tjhandle handle = tjInitCompress();
    // A null buffer with size 0 makes TurboJPEG allocate the output itself, which is why it has to
    // be released with tjFree on both paths.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // The 0 after the width is the row pitch and means tightly packed rows, as blank lays them
    // out.
    int rc = tjCompress2(handle, image.pixels.data(), image.width, 0, image.height, TJPF_RGB, &jpeg, &size,
                         TJSAMP_420, 90, 0);
    tjDestroy(handle);
    if (rc != 0) {
        tjFree(jpeg);
        throw std::runtime_error("could not encode the test picture");
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(jpeg), static_cast<std::streamsize>(size));
    tjFree(jpeg);
    // A failed open shows up here too, since the stream keeps its fail state through write. The
    // buffer is already released, so throwing doesn't leak it.
    if (!out) {
        throw std::runtime_error("could not write " + path.string());
    }
}

} // namespace scenes
