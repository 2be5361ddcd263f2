// Time per preview of the scene classifier, run as the scene sort runs it: one process over
// many previews. Previews are drawn scenes with sensor-like noise at the sizes cameras embed:
// a card thumbnail, the common reduced preview and a full-size preview.
#include "scenes.hpp"
#include "util/process.hpp"
#include "vistrel/classifier.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Takes the image by value, so the noise goes on a copy. The same seed gives the same noise again,
// which keeps the drawn previews alike from one benchmark run to the next.
vistrel::RgbImage noisy(vistrel::RgbImage image, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0F, 3.0F);
    for (auto& v : image.pixels) {
        // The clamp has to come before the narrowing cast: a pixel of 250 with noise of +7.6
        // becomes 257 and is held at 255, where the bare cast would wrap it round to a dark 1.
        v = static_cast<std::uint8_t>(
            std::clamp(static_cast<int>(static_cast<float>(v) + noise(rng)), 0, 255));
    }
    return image;
}

struct Size {
    int width;
    int height;
    // Previews handed to one process, and the divisor that turns a run's time into a time per
    // preview.
    int count;
};

// Sorts its own copy. The values must not be empty; of five runs it returns the third smallest, so
// one slow run can't move the result far.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    const fs::path root = fs::temp_directory_path() / ("vistrel-bench-" + std::to_string(::getpid()));
    const Size sizes[] = {{160, 120, 400}, {1620, 1080, 400}, {5472, 3648, 40}};
    constexpr int k_runs = 5;
    std::printf("vistrel: time per preview (target under 5 ms), median of %d runs\n", k_runs);
    for (const Size& size : sizes) {
        const fs::path folder = root / (std::to_string(size.width) + "x" + std::to_string(size.height));
        fs::create_directories(folder);
        const vistrel::RgbImage drawn[] = {noisy(scenes::lawn_under_sky(size.width, size.height), 1),
                                           noisy(scenes::evenly_lit_room(size.width, size.height), 2),
                                           noisy(scenes::window_in_dark_wall(size.width, size.height), 3)};
        std::vector<std::string> previews;
        std::uintmax_t bytes = 0;
        for (int i = 0; i < 3; ++i) {
            scenes::write_jpeg(folder / ("scene" + std::to_string(i) + ".jpg"), drawn[i]);
            bytes += fs::file_size(folder / ("scene" + std::to_string(i) + ".jpg"));
        }
        // The three scenes are dealt out in turn under separate names: of 400 previews 134 show
        // the first scene and 133 each of the others, so dark and bright scenes weigh about the
        // same in the time.
        for (int i = 0; i < size.count; ++i) {
            const fs::path preview = folder / ("r" + std::to_string(i) + ".jpg");
            fs::copy_file(folder / ("scene" + std::to_string(i % 3) + ".jpg"), preview);
            previews.push_back(preview.string());
        }

        std::vector<double> program_ms;
        std::vector<double> classify_ms;
        for (int run = 0; run < k_runs; ++run) {
            util::ProcessOptions options;
            options.program = VISTREL_PROGRAM;
            options.args = previews;
            options.env["OUT"] = (folder / "labels.json").string();
            // The clock spans the whole child process, its start-up and its labels file included,
            // shared over the previews: 800 ms for 400 of them counts as 2 ms each.
            const auto start = std::chrono::steady_clock::now();
            auto result = util::run_process(options);
            const auto end = std::chrono::steady_clock::now();
            if (!result || !result->success()) {
                std::fprintf(stderr, "vistrel failed: %s\n",
                             result ? result->err.c_str() : result.error().c_str());
                return 1;
            }
            program_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count() / size.count);

            // The same files again, classified one by one inside this process. What the program's
            // time has beyond this is the cost of running it as a process.
            const auto in_start = std::chrono::steady_clock::now();
            for (const std::string& preview : previews) {
                if (!vistrel::classify_image(preview)) {
                    std::fprintf(stderr, "could not classify %s\n", preview.c_str());
                    return 1;
                }
            }
            const auto in_end = std::chrono::steady_clock::now();
            classify_ms.push_back(std::chrono::duration<double, std::milli>(in_end - in_start).count() /
                                  size.count);
        }
        std::printf("  %5dx%-5d previews of %4ju KB on average, %3d per run: %6.2f ms per preview "
                    "(decode and classify alone %6.2f ms)\n",
                    size.width, size.height, bytes / 3 / 1024, size.count, median(program_ms),
                    median(classify_ms));
    }
    // The sizes' folders hold every copied preview, so they go only once the last size is
    // measured.
    fs::remove_all(root);
    return 0;
}
