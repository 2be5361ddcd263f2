#include "classifier.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <numeric>

namespace vistrel {

namespace {

// Statistics are taken on a grid of about this many cells across; the decoder scales down to
// at least this times two so every cell averages a few pixels and keeps a measure of texture.
constexpr int k_grid_columns = 64;
constexpr int k_decode_min_width = 2 * k_grid_columns;

// The mean colour of a block of pixels and how much the brightness varies between
// neighbouring pixels inside it, all in [0, 1].
struct Cell {
    float r = 0;
    float g = 0;
    float b = 0;
    float luma = 0;
    float chroma = 0; // max − min of the channels
    float detail = 0;
    float across = 0; // the part of `detail` between horizontal neighbours
    float down = 0;   // and between vertical ones
};

struct Grid {
    int width = 0;
    int height = 0;
    std::vector<Cell> cells;

    const Cell& at(int x, int y) const { return cells[static_cast<std::size_t>(y * width + x)]; }
    // Rows from `top` to `bottom`, given as fractions of the height.
    std::pair<int, int> rows(float top, float bottom) const
    {
        int first = std::clamp(static_cast<int>(std::floor(top * static_cast<float>(height))), 0, height);
        int last =
            std::clamp(static_cast<int>(std::ceil(bottom * static_cast<float>(height))), first, height);
        return {first, last};
    }
};

float luma_of(float r, float g, float b)
{
    return 0.299F * r + 0.587F * g + 0.114F * b;
}

Grid make_grid(const RgbImage& image)
{
    const int block = std::max(1, image.width / k_grid_columns);
    Grid grid;
    grid.width = std::max(1, image.width / block);
    grid.height = std::max(1, image.height / block);
    const int used_w = std::min(image.width, grid.width * block);
    const int used_h = std::min(image.height, grid.height * block);

    auto pixel = [&](int x, int y) {
        return &image.pixels[static_cast<std::size_t>((y * image.width + x) * 3)];
    };
    // Brightness of one row, and of the row below it, for the texture measure.
    auto fill_luma = [&](std::vector<float>& row, int y) {
        for (int x = 0; x < image.width; ++x) {
            const std::uint8_t* p = pixel(x, y);
            row[static_cast<std::size_t>(x)] = luma_of(p[0], p[1], p[2]) / 255.0F;
        }
    };
    std::vector<float> here_row(static_cast<std::size_t>(image.width));
    std::vector<float> below_row(static_cast<std::size_t>(image.width));
    fill_luma(here_row, 0);

    struct Sum {
        float r = 0, g = 0, b = 0, across = 0, down = 0;
        int count = 0;
    };
    std::vector<Sum> sums(static_cast<std::size_t>(grid.width * grid.height));
    for (int y = 0; y < used_h; ++y) {
        if (y + 1 < image.height) {
            fill_luma(below_row, y + 1);
        } else {
            below_row = here_row;
        }
        Sum* cell_row = &sums[static_cast<std::size_t>((y / block) * grid.width)];
        for (int x = 0; x < used_w; ++x) {
            const std::uint8_t* p = pixel(x, y);
            Sum& s = cell_row[x / block];
            s.r += p[0];
            s.g += p[1];
            s.b += p[2];
            const auto i = static_cast<std::size_t>(x);
            const float here = here_row[i];
            const float right = x + 1 < image.width ? here_row[i + 1] : here;
            s.across += std::abs(right - here);
            s.down += std::abs(below_row[i] - here);
            ++s.count;
        }
        std::swap(here_row, below_row);
    }
    grid.cells.reserve(sums.size());
    for (const Sum& s : sums) {
        const float n = static_cast<float>(std::max(1, s.count));
        Cell c;
        c.r = s.r / n / 255.0F;
        c.g = s.g / n / 255.0F;
        c.b = s.b / n / 255.0F;
        c.luma = luma_of(c.r, c.g, c.b);
        c.chroma = std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b});
        c.across = s.across / n;
        c.down = s.down / n;
        c.detail = 0.5F * (c.across + c.down);
        grid.cells.push_back(c);
    }
    return grid;
}

// Living plants: green well above red and blue, neither black nor blown out.
bool is_vegetation(const Cell& c)
{
    const float sum = c.r + c.g + c.b;
    if (sum < 0.12F || c.luma < 0.05F || c.luma > 0.85F || c.chroma < 0.06F) {
        return false;
    }
    const float excess_green = (2 * c.g - c.r - c.b) / sum;
    return excess_green >= 0.10F && c.g >= c.r && c.b <= 0.92F * c.g;
}

// Clear sky: clearly blue, fairly bright and smooth.
bool is_sky(const Cell& c)
{
    return c.b - c.r >= 0.12F && c.b >= c.g - 0.03F && c.chroma >= 0.12F && c.luma >= 0.30F &&
           c.detail <= 0.03F;
}

// A painted ceiling: close to white or grey, smooth, lit but not blown out.
bool is_plain_surface(const Cell& c)
{
    const float brightest = std::max({c.r, c.g, c.b});
    return brightest > 0 && c.chroma / brightest <= 0.2F && c.detail <= 0.02F && c.luma >= 0.35F &&
           c.luma <= 0.93F;
}

bool is_bright(const Cell& c)
{
    return c.luma >= 0.85F;
}

float ramp(float value, float from, float to)
{
    return std::clamp((value - from) / (to - from), 0.0F, 1.0F);
}

// The share of cells in a band of rows that pass `test`.
float share(const Grid& grid, float top, float bottom, const std::function<bool(const Cell&)>& test)
{
    auto [first, last] = grid.rows(top, bottom);
    int hits = 0;
    int total = 0;
    for (int y = first; y < last; ++y) {
        for (int x = 0; x < grid.width; ++x) {
            hits += test(grid.at(x, y)) ? 1 : 0;
            ++total;
        }
    }
    return total == 0 ? 0.0F : static_cast<float>(hits) / static_cast<float>(total);
}

struct Mean {
    float luma = 0;
    float r_minus_b = 0;
    float luma_spread = 0; // standard deviation of the cells' brightness
    float detail = 0;
    int count = 0;
};

Mean mean_of(const Grid& grid, float top, float bottom, const std::function<bool(const Cell&)>& test)
{
    auto [first, last] = grid.rows(top, bottom);
    double luma = 0, luma2 = 0, rb = 0, detail = 0;
    Mean m;
    for (int y = first; y < last; ++y) {
        for (int x = 0; x < grid.width; ++x) {
            const Cell& c = grid.at(x, y);
            if (!test(c)) {
                continue;
            }
            luma += c.luma;
            luma2 += static_cast<double>(c.luma) * c.luma;
            rb += c.r - c.b;
            detail += c.detail;
            ++m.count;
        }
    }
    if (m.count > 0) {
        const double n = m.count;
        m.luma = static_cast<float>(luma / n);
        m.r_minus_b = static_cast<float>(rb / n);
        m.detail = static_cast<float>(detail / n);
        m.luma_spread = static_cast<float>(std::sqrt(std::max(0.0, luma2 / n - (luma / n) * (luma / n))));
    }
    return m;
}

// Leaves and grass: green and textured even when scaled down; a flat green wall or carpet is no
// plant.
bool is_plant(const Cell& c)
{
    return is_vegetation(c) && c.detail >= 0.015F;
}

// The open sky: the cells joined to the top edge through smooth, lit cells that are no plants,
// each close in brightness and tint to the one it was reached from, so that the flood stops at
// roofs, walls and trees.
struct Sky {
    std::vector<char> mask;
    float share = 0;     // of the frame
    float blue = 0;      // share of its cells that are clearly blue
    float luma = 0;      // mean brightness
    float r_minus_b = 0; // mean tint
    float lift = 0;      // its brightness above the mean of everything below it
    float ragged = 0;    // how much its lower edge jumps from column to column, in rows
};

// Grows `mask` from the cells on `stack` into each neighbour not yet in it that `joins(from, to)`
// accepts, cells given by their index.
void flood(const Grid& grid, std::vector<char>& mask, std::vector<int>& stack,
           const std::function<bool(int, int)>& joins)
{
    const int w = grid.width;
    const int h = grid.height;
    while (!stack.empty()) {
        const int i = stack.back();
        stack.pop_back();
        const int x = i % w;
        const int y = i / w;
        const int neighbours[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
        for (const auto& n : neighbours) {
            if (n[0] < 0 || n[1] < 0 || n[0] >= w || n[1] >= h) {
                continue;
            }
            const int j = n[1] * w + n[0];
            if (!mask[static_cast<std::size_t>(j)] && joins(i, j)) {
                mask[static_cast<std::size_t>(j)] = 1;
                stack.push_back(j);
            }
        }
    }
}

// How far the lower edge of a mask jumps from one column to the next, in rows, on average over
// the neighbouring columns it reaches.
float ragged_edge(const std::vector<char>& mask, int w, int h)
{
    int jumps = 0;
    int columns = 0;
    int previous_bottom = -1;
    for (int x = 0; x < w; ++x) {
        int bottom = -1;
        for (int y = 0; y < h; ++y) {
            if (mask[static_cast<std::size_t>(y * w + x)]) {
                bottom = y;
            }
        }
        if (bottom >= 0 && previous_bottom >= 0) {
            jumps += std::abs(bottom - previous_bottom);
            ++columns;
        }
        previous_bottom = bottom;
    }
    return columns > 0 ? static_cast<float>(jumps) / static_cast<float>(columns) : 0.0F;
}

bool sky_like(const Cell& c)
{
    return !is_vegetation(c) && c.detail <= 0.04F && c.luma >= 0.25F;
}

bool is_blue(const Cell& c)
{
    return c.b - c.r >= 0.06F && c.b >= c.g - 0.02F;
}

Sky find_sky(const Grid& grid)
{
    const int w = grid.width;
    const int h = grid.height;
    Sky sky;
    sky.mask.assign(static_cast<std::size_t>(w * h), 0);
    // The tint of the top-row cell each flooded cell was reached from: a sky fades slowly into
    // a wall, step by step, but never far from the sky's own tint.
    std::vector<float> seed_tint(sky.mask.size(), 0.0F);
    std::vector<int> stack;
    for (int x = 0; x < w; ++x) {
        const Cell& c = grid.at(x, 0);
        if (sky_like(c)) {
            sky.mask[static_cast<std::size_t>(x)] = 1;
            seed_tint[static_cast<std::size_t>(x)] = c.r - c.b;
            stack.push_back(x);
        }
    }
    flood(grid, sky.mask, stack, [&](int i, int j) {
        const Cell& from = grid.cells[static_cast<std::size_t>(i)];
        const Cell& to = grid.cells[static_cast<std::size_t>(j)];
        const float tint = seed_tint[static_cast<std::size_t>(i)];
        if (!sky_like(to) || std::abs(to.luma - from.luma) > 0.08F ||
            std::abs((to.r - to.b) - (from.r - from.b)) > 0.06F || std::abs((to.r - to.b) - tint) > 0.12F) {
            return false;
        }
        seed_tint[static_cast<std::size_t>(j)] = tint;
        return true;
    });
    double luma = 0, rb = 0, rest = 0;
    int cells = 0, blue = 0, rest_cells = 0;
    for (int x = 0; x < w; ++x) {
        int bottom = -1;
        for (int y = 0; y < h; ++y) {
            const Cell& c = grid.at(x, y);
            if (sky.mask[static_cast<std::size_t>(y * w + x)]) {
                luma += c.luma;
                rb += c.r - c.b;
                blue += is_blue(c) ? 1 : 0;
                ++cells;
                bottom = y;
            }
        }
        for (int y = bottom + 1; y < h; ++y) {
            rest += grid.at(x, y).luma;
            ++rest_cells;
        }
    }
    if (cells == 0) {
        return sky;
    }
    sky.share = static_cast<float>(cells) / static_cast<float>(w * h);
    sky.blue = static_cast<float>(blue) / static_cast<float>(cells);
    sky.luma = static_cast<float>(luma / cells);
    sky.r_minus_b = static_cast<float>(rb / cells);
    sky.lift = sky.luma - (rest_cells > 0 ? static_cast<float>(rest / rest_cells) : sky.luma);
    sky.ragged = ragged_edge(sky.mask, w, h);
    return sky;
}

// Clear blue sky along the top edge, flooded through smooth blue cells only, so that a lit wall
// beside it is left out however gently the two shade into each other.
struct BlueStrip {
    float top_cover = 0; // share of the top row
    float ragged = 0;
};

BlueStrip find_blue_strip(const Grid& grid)
{
    const int w = grid.width;
    const int h = grid.height;
    const auto open_blue = [](const Cell& c) { return sky_like(c) && is_blue(c); };
    std::vector<char> mask(static_cast<std::size_t>(w * h), 0);
    std::vector<int> stack;
    for (int x = 0; x < w; ++x) {
        if (open_blue(grid.at(x, 0))) {
            mask[static_cast<std::size_t>(x)] = 1;
            stack.push_back(x);
        }
    }
    BlueStrip strip;
    strip.top_cover = static_cast<float>(stack.size()) / static_cast<float>(w);
    flood(grid, mask, stack, [&](int, int j) { return open_blue(grid.cells[static_cast<std::size_t>(j)]); });
    strip.ragged = ragged_edge(mask, w, h);
    return strip;
}

// How clearly the picture shows open sky at its top, 0 when it doesn't: a blue sky, or a pale one
// that is the brightest thing in the picture, neutral in tint and cut off below by a skyline
// that jumps from column to column (roofs, chimneys, trees) rather than the straight edge of a
// ceiling.
float sky_confidence(const Sky& sky)
{
    if (sky.share < 0.04F) {
        return 0.0F;
    }
    if (sky.blue >= 0.5F) {
        return 0.45F + 0.25F * ramp(sky.blue, 0.5F, 0.9F) + 0.2F * ramp(sky.share, 0.04F, 0.3F);
    }
    if (sky.share >= 0.08F && sky.luma >= 0.7F && sky.lift >= 0.25F && std::abs(sky.r_minus_b) <= 0.05F &&
        sky.ragged >= 0.5F) {
        return 0.35F + 0.2F * ramp(sky.lift, 0.25F, 0.5F) + 0.15F * ramp(sky.share, 0.08F, 0.3F);
    }
    return 0.0F;
}

// Paving, gravel and bare earth: textured, not green, not strongly coloured.
bool is_ground(const Cell& c)
{
    return !is_vegetation(c) && c.chroma <= 0.2F && c.detail >= 0.02F && c.luma >= 0.08F && c.luma <= 0.8F;
}

// Leaves, whatever their colour (dark green in shade, purple or brown in autumn): a texture that
// is fine, as strong across as down, and even, so that it averages out from one cell to the next.
// The edges of things (blinds, shelves, lettering) run one way or change the brightness from cell
// to cell.
bool is_leafy(const Grid& grid, int x, int y)
{
    const Cell& c = grid.at(x, y);
    if (c.detail < 0.045F || c.luma < 0.08F || c.luma > 0.55F || c.chroma > 0.25F || c.b - c.r >= 0.06F ||
        std::min(c.across, c.down) < 0.6F * std::max(c.across, c.down)) {
        return false;
    }
    const auto luma_at = [&](int nx, int ny) {
        return grid.at(std::clamp(nx, 0, grid.width - 1), std::clamp(ny, 0, grid.height - 1)).luma;
    };
    const float around =
        0.25F * (luma_at(x - 1, y) + luma_at(x + 1, y) + luma_at(x, y - 1) + luma_at(x, y + 1));
    return std::abs(c.luma - around) <= 0.6F * c.detail;
}

float leafy_share(const Grid& grid, float top, float bottom)
{
    auto [first, last] = grid.rows(top, bottom);
    int hits = 0;
    for (int y = first; y < last; ++y) {
        for (int x = 0; x < grid.width; ++x) {
            hits += is_leafy(grid, x, y) ? 1 : 0;
        }
    }
    const int total = (last - first) * grid.width;
    return total == 0 ? 0.0F : static_cast<float>(hits) / static_cast<float>(total);
}

// The broad outdoor scene: a clear blue sky filling much of the frame down to a skyline that
// jumps from column to column (roofs, towers, trees), not the straight edge of a window.
float land_confidence(const Sky& sky, float sky_seen)
{
    if (sky_seen <= 0.0F || sky.blue < 0.5F || sky.share < 0.15F || sky.ragged < 0.5F) {
        return 0.0F;
    }
    return sky_seen - 0.2F;
}

// A strip of blue sky above roofs and chimneys, as over a street of houses seen from across the
// road: too little of the frame to count as a sky on its own, but spread along the top edge and
// cut off by a skyline that jumps from column to column. A window showing the sky from inside is
// framed: its sky ends at a straight edge, or spans only part of the top.
float skyline_land_confidence(const BlueStrip& strip)
{
    if (strip.top_cover < 1.0F / 3.0F || strip.ragged < 0.5F) {
        return 0.0F;
    }
    return 0.35F + 0.3F * ramp(strip.top_cover, 1.0F / 3.0F, 0.8F);
}

void outdoor_labels(const Grid& grid, const Sky& found, float sky, std::vector<Observation>& out)
{
    if (sky > 0.0F) {
        out.push_back({"sky", sky});
    }
    if (const float land =
            std::max(land_confidence(found, sky), skyline_land_confidence(find_blue_strip(grid)));
        land > 0.0F) {
        out.push_back({"land", land});
    }
    const float low = share(grid, 0.6F, 1.0F, is_plant);
    const float upper = share(grid, 0.0F, 0.45F, is_plant);
    const float middle = share(grid, 0.3F, 0.75F, is_plant);
    // Green filling the whole frame (a circuit board, a patterned carpet) says nothing of where it
    // is, and neither does a house plant in a room: plants count under open sky, or as ground that
    // thins out upwards.
    const bool ground_like = upper <= low - 0.25F;
    // A strip of lawn along the foot of the frame, below a facade.
    const float foot = share(grid, 0.9F, 1.0F, is_plant);
    if (foot >= 0.5F && upper <= 0.05F && low < 0.35F) {
        float grass = 0.35F + 0.3F * ramp(foot, 0.5F, 0.9F) + 0.25F * sky;
        out.push_back({"grass", grass});
        out.push_back({"lawn", grass - 0.05F});
    } else if (low >= 0.35F && (sky > 0.0F || ground_like)) {
        float grass = 0.35F + 0.35F * ramp(low, 0.35F, 0.8F) + 0.25F * sky;
        out.push_back({"grass", grass});
        out.push_back({"lawn", grass - 0.05F});
    } else if (low >= 0.15F && sky > 0.0F) {
        float grass = 0.3F + 0.3F * ramp(low, 0.15F, 0.5F) + 0.3F * sky;
        out.push_back({"grass", grass});
    }
    float tree = 0.0F;
    if (sky > 0.0F && upper >= 0.08F) {
        tree = 0.35F + 0.3F * ramp(upper, 0.08F, 0.5F) + 0.3F * sky;
    }
    // Crowns of trees along the top of the frame, with or without sky between them.
    const float crowns = leafy_share(grid, 0.0F, 0.45F);
    if (crowns >= 0.07F && leafy_share(grid, 0.0F, 1.0F / 12.0F) >= 0.08F) {
        tree = std::max(tree, 0.35F + 0.3F * ramp(crowns, 0.07F, 0.25F) + 0.3F * sky);
    }
    if (tree > 0.0F) {
        out.push_back({"tree", tree});
        out.push_back({"foliage", tree - 0.05F});
    }
    if (sky <= 0.0F) {
        return;
    }
    // Hedges and shrubs stand above the ground; a lawn reaching up the frame is no hedge.
    if (middle >= 0.08F && middle >= low) {
        out.push_back({"shrub", 0.3F + 0.3F * ramp(middle, 0.08F, 0.4F) + 0.25F * sky});
    }
    const float ground = share(grid, 0.7F, 1.0F, is_ground);
    if (ground >= 0.35F) {
        out.push_back({"path", 0.3F + 0.2F * ramp(ground, 0.35F, 0.7F) + 0.4F * sky});
    }
}

void ceiling_labels(const Grid& grid, float sky, std::vector<Observation>& out)
{
    if (sky > 0.0F) {
        return;
    }
    constexpr float band = 0.25F;
    const float plain = share(grid, 0.0F, band, is_plain_surface);
    if (plain < 0.65F || share(grid, 0.0F, 0.4F, is_sky) > 0.05F) {
        return;
    }
    // A plain grey band above a lawn is an overcast sky.
    if (share(grid, 0.55F, 1.0F, is_vegetation) >= 0.35F) {
        return;
    }
    const Mean ceiling = mean_of(grid, 0.0F, band, is_plain_surface);
    const float blown = share(grid, 0.0F, band, [](const Cell& c) { return c.luma >= 0.97F; });
    // Evenly lit, not bluish like an overcast sky, not blown out.
    if (ceiling.luma_spread > 0.08F || ceiling.r_minus_b < -0.02F || blown > 0.2F) {
        return;
    }
    // A room shows walls and things below its ceiling; a plain picture has nothing there.
    const Mean below = mean_of(grid, 0.35F, 1.0F, [](const Cell&) { return true; });
    const bool structure = below.detail >= 0.008F || std::abs(below.luma - ceiling.luma) >= 0.1F ||
                           std::abs(below.r_minus_b - ceiling.r_minus_b) >= 0.08F;
    if (!structure) {
        return;
    }
    const float confidence =
        0.35F + 0.25F * ramp(plain, 0.65F, 1.0F) + 0.1F * (1.0F - ceiling.luma_spread / 0.08F);
    out.push_back({"ceiling", confidence});
    out.push_back({"interior_room", confidence - 0.05F});
}

// One connected bright region, found on the bright mask grown by one cell so that the bars of
// a window frame don't cut its panes apart.
struct Region {
    int cells = 0; // bright cells inside
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float luma = 0;
};

std::vector<Region> bright_regions(const Grid& grid, std::vector<int>& label)
{
    const int w = grid.width;
    const int h = grid.height;
    std::vector<char> bright(static_cast<std::size_t>(w * h), 0);
    std::vector<char> grown(bright.size(), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            bright[static_cast<std::size_t>(y * w + x)] = is_bright(grid.at(x, y)) ? 1 : 0;
        }
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (!bright[static_cast<std::size_t>(y * w + x)]) {
                continue;
            }
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    int nx = x + dx;
                    int ny = y + dy;
                    if (nx >= 0 && ny >= 0 && nx < w && ny < h) {
                        grown[static_cast<std::size_t>(ny * w + nx)] = 1;
                    }
                }
            }
        }
    }
    label.assign(bright.size(), -1);
    std::vector<Region> regions;
    std::vector<int> stack;
    for (int start = 0; start < w * h; ++start) {
        if (!grown[static_cast<std::size_t>(start)] || label[static_cast<std::size_t>(start)] >= 0) {
            continue;
        }
        const int id = static_cast<int>(regions.size());
        Region region{0, w, h, -1, -1, 0};
        double luma = 0;
        stack.assign(1, start);
        label[static_cast<std::size_t>(start)] = id;
        while (!stack.empty()) {
            const int i = stack.back();
            stack.pop_back();
            const int x = i % w;
            const int y = i / w;
            if (bright[static_cast<std::size_t>(i)]) {
                ++region.cells;
                luma += grid.at(x, y).luma;
                region.x0 = std::min(region.x0, x);
                region.y0 = std::min(region.y0, y);
                region.x1 = std::max(region.x1, x);
                region.y1 = std::max(region.y1, y);
            }
            const int neighbours[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
            for (const auto& n : neighbours) {
                if (n[0] < 0 || n[1] < 0 || n[0] >= w || n[1] >= h) {
                    continue;
                }
                const int j = n[1] * w + n[0];
                if (grown[static_cast<std::size_t>(j)] && label[static_cast<std::size_t>(j)] < 0) {
                    label[static_cast<std::size_t>(j)] = id;
                    stack.push_back(j);
                }
            }
        }
        region.luma = region.cells > 0 ? static_cast<float>(luma / region.cells) : 0.0F;
        regions.push_back(region);
    }
    return regions;
}

// How sure a bright region is a window: a compact, mostly filled patch, framed by darker
// surroundings on at least three sides and much brighter than them.
float window_confidence(const Grid& grid, const Region& r, int id, const std::vector<int>& label)
{
    const int w = grid.width;
    const int h = grid.height;
    const float area = static_cast<float>(r.cells) / static_cast<float>(w * h);
    const int box_w = r.x1 - r.x0 + 1;
    const int box_h = r.y1 - r.y0 + 1;
    const float fill = static_cast<float>(r.cells) / static_cast<float>(box_w * box_h);
    const int open_sides = (r.x0 > 0) + (r.y0 > 0) + (r.x1 < w - 1) + (r.y1 < h - 1);
    if (area < 0.02F || area > 0.45F || fill < 0.45F || open_sides < 3 || box_w > 0.85F * w) {
        return 0.0F;
    }
    const int margin = std::max(1, static_cast<int>(std::lround(0.25 * std::min(box_w, box_h))));
    double ring = 0;
    int ring_cells = 0;
    for (int y = std::max(0, r.y0 - margin); y <= std::min(h - 1, r.y1 + margin); ++y) {
        for (int x = std::max(0, r.x0 - margin); x <= std::min(w - 1, r.x1 + margin); ++x) {
            const bool inside_box = x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1;
            if (inside_box || label[static_cast<std::size_t>(y * w + x)] == id) {
                continue;
            }
            ring += grid.at(x, y).luma;
            ++ring_cells;
        }
    }
    if (ring_cells == 0) {
        return 0.0F;
    }
    const float contrast = r.luma - static_cast<float>(ring / ring_cells);
    if (contrast < 0.3F) {
        return 0.0F;
    }
    return 0.3F + 0.35F * ramp(contrast, 0.3F, 0.7F) + 0.2F * ramp(fill, 0.45F, 0.9F);
}

void window_labels(const Grid& grid, const Sky& sky, float sky_seen, std::vector<Observation>& out)
{
    std::vector<int> label;
    const std::vector<Region> regions = bright_regions(grid, label);
    // A patch of sky between roofs is bright and framed too, but it is the sky. Without a sky
    // seen, a bright patch at the top may as well be a tall window.
    std::vector<int> in_sky(regions.size(), 0);
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (sky_seen > 0.0F && label[i] >= 0 && sky.mask[i] && is_bright(grid.cells[i])) {
            ++in_sky[static_cast<std::size_t>(label[i])];
        }
    }
    float best = 0.0F;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        if (2 * in_sky[i] >= regions[i].cells) {
            continue;
        }
        best = std::max(best, window_confidence(grid, regions[i], static_cast<int>(i), label));
    }
    if (best > 0.0F) {
        out.push_back({"window", best});
    }
}

} // namespace

std::vector<Observation> classify_pixels(const RgbImage& image)
{
    std::vector<Observation> out;
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() <
            static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3) {
        return out;
    }
    const Grid grid = make_grid(image);
    const Sky sky = find_sky(grid);
    const float sky_seen = sky_confidence(sky);
    outdoor_labels(grid, sky, sky_seen, out);
    ceiling_labels(grid, sky_seen, out);
    window_labels(grid, sky, sky_seen, out);
    for (Observation& o : out) {
        o.confidence = std::clamp(o.confidence, 0.0F, 1.0F);
    }
    return out;
}

std::optional<std::vector<Observation>> classify_image(const std::string& path)
{
    auto image = load_jpeg(path, k_decode_min_width);
    if (!image) {
        return std::nullopt;
    }
    return classify_pixels(*image);
}

} // namespace vistrel
