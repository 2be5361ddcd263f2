#include "scenes.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <turbojpeg.h>

namespace scenes {

namespace {

vistrel::RgbImage blank(int width, int height)
{
    vistrel::RgbImage image;
    image.width = width;
    image.height = height;
    image.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 0);
    return image;
}

void put(vistrel::RgbImage& image, int x, int y, int r, int g, int b)
{
    auto* p = &image.pixels[static_cast<std::size_t>((y * image.width + x) * 3)];
    p[0] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
    p[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
    p[2] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
}

int lerp(int a, int b, double t)
{
    return a + static_cast<int>((b - a) * t);
}

// Texture grains about a 200th of the width wide, so a scaled-down picture keeps them.
int grain(int width)
{
    return std::max(1, width / 200);
}

} // namespace

vistrel::RgbImage lawn_under_sky(int width, int height)
{
    auto image = blank(width, height);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> shade(-35, 35);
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
            int s = shade(rng);
            for (int y = by; y < std::min(height, by + g); ++y) {
                for (int x = bx; x < std::min(width, bx + g); ++x) {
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
    const int plank = std::max(2, height / 30);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (y < ceiling_end) {
                int falloff = 6 * y / std::max(1, ceiling_end);
                put(image, x, y, 222 - falloff, 216 - falloff, 206 - falloff);
            } else if (y < floor_start) {
                bool door = x > width * 15 / 100 && x < width * 30 / 100 && y > height * 40 / 100;
                bool picture = x > width * 55 / 100 && x < width * 80 / 100 && y > height * 40 / 100 &&
                               y < height * 60 / 100;
                if (door) {
                    put(image, x, y, 120, 88, 60);
                } else if (picture) {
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
            bool mullion = std::abs(x - mid_x) < bar || std::abs(y - mid_y) < bar;
            if (pane && !mullion) {
                put(image, x, y, 250, 251, 252);
            } else if (pane) {
                put(image, x, y, 80, 70, 62);
            } else {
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

void write_jpeg(const std::filesystem::path& path, const vistrel::RgbImage& image)
{
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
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
    if (!out) {
        throw std::runtime_error("could not write " + path.string());
    }
}

} // namespace scenes
