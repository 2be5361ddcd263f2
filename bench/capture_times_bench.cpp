// Times the capture-time read of a whole card against one bare ExifTool run over the same
// files with the same tags, and prints both and their ratio.
#include "services/scan/exif_reader.hpp"
#include "services/scan/exiftool_session.hpp"
#include "util/process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/core.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The card's make-up is fixed here. Photo names are padded to four digits, so the numbers run from
// IMG_0000 to IMG_1999.
constexpr int k_photos = 2000;
// make_card places a clip each k_photos / k_clips photos: 2000 / 20 = 100, so clips follow photos
// 0, 100 and so on up to 1900. Keep this a divisor of k_photos: 30 would give a step of 66 and 31
// clips, and a value above k_photos would make the step 0, a division by zero in the modulo.
constexpr int k_clips = 20;
constexpr int k_rounds = 5;

// Used to build the card, where a failed tool must stop the benchmark instead of leaving a partial
// card to be timed. A program that gave no result is reported through error(), one that ran and
// failed through its own error output.
void run(const std::string& program, std::vector<std::string> args)
{
    util::ProcessOptions options;
    options.program = program;
    options.args = std::move(args);
    auto result = util::run_process(options);
    if (!result || !result->success()) {
        throw std::runtime_error(
            fmt::format("{} failed: {}", program, result ? result->err : result.error()));
    }
}

// A card of photos (copies of a few tagged JPEGs under RAW names) and clips.
std::vector<services::MediaFile> make_card(const fs::path& card)
{
    // The masters sit beside DCIM and never enter the returned list, so the timed reads cover just
    // the copies.
    auto masters = card / "masters";
    fs::create_directories(masters);
    fs::create_directories(card / "DCIM" / "100CANON");
    run("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=160x120", "-frames:v", "1",
                   (masters / "base.jpg").string()});
    std::vector<fs::path> tagged;
    // Four masters give the photos differing capture times: m0 gets 2024:05:01 10:03:22 and m3
    // gets 2024:05:04 13:03:22. The format string writes a fixed "0" before i + 1 and a fixed "1"
    // before i, so it holds for at most nine masters.
    for (int i = 0; i < 4; ++i) {
        auto master = masters / fmt::format("m{}.jpg", i);
        // copy_file throws when the target exists, so this relies on main having emptied the card
        // folder first.
        fs::copy_file(masters / "base.jpg", master);
        run("exiftool",
            {"-q", "-overwrite_original", fmt::format("-DateTimeOriginal=2024:05:0{} 1{}:03:22", i + 1, i),
             "-GPSLatitude=40.7127764", "-GPSLatitudeRef=N", "-GPSLongitude=74.0059728", "-GPSLongitudeRef=W",
             "--", master.string()});
        tagged.push_back(master);
    }
    run("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=160x120:d=1", "-metadata",
                   "creation_time=2024-05-01T14:03:22Z", "-f", "mov", (masters / "clip.mov").string()});

    std::vector<services::MediaFile> files;
    for (int i = 0; i < k_photos; ++i) {
        auto path = card / "DCIM" / "100CANON" / fmt::format("IMG_{:04}.CR2", i);
        // Photo i is a copy of master i % 4, so photo 5 carries the tags of m1.
        fs::copy_file(tagged[static_cast<std::size_t>(i) % tagged.size()], path);
        files.push_back({path.string(), false});
        if (i % (k_photos / k_clips) == 0) {
            auto clip = card / "DCIM" / "100CANON" / fmt::format("MVI_{:04}.MOV", i);
            fs::copy_file(masters / "clip.mov", clip);
            // The clip is listed right after its photo, so videos are spread through the list and
            // the reader has to cope with a mixed order.
            files.push_back({clip.string(), true});
        }
    }
    return files;
}

// Runs the work k_rounds times and takes the middle of the sorted times: with five rounds, the
// third smallest, so one slow round does not move the figure. An even count would take the upper
// of the two middle ones.
template <class Work> double median_seconds(Work work)
{
    std::vector<double> times;
    for (int i = 0; i < k_rounds; ++i) {
        auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main()
{
    auto program = services::exif_reader::exiftool_path();
    if (!program) {
        fmt::print(stderr, "no ExifTool\n");
        return 1;
    }
    // The process id keeps two benchmarks running at once apart. The folder is cleared first
    // because an earlier process with the same id may have left one.
    auto card = fs::temp_directory_path() / fmt::format("palomex-bench-{}", ::getpid());
    fs::remove_all(card);
    auto files = make_card(card);

    std::size_t records = 0;
    std::size_t reports = 0;
    double ours = median_seconds([&] {
        // Reset in each round, so that the count printed at the end is that of the last round and
        // not the sum of five.
        reports = 0;
        records = services::exif_reader::read_exif_task(files, [&](std::size_t, std::size_t) {
                      ++reports;
                  })->size();
    });

    // Built before the clock starts, so that the bare run is charged for the process alone.
    std::vector<std::string> bare_args = services::exif_reader::capture_time_options();
    bare_args.emplace_back("--");
    for (const auto& f : files) {
        bare_args.push_back(f.path);
    }
    double bare = median_seconds([&] {
        util::ProcessOptions options;
        options.program = *program;
        options.args = bare_args;
        (void)util::run_process(options);
    });
    // For comparison: the same commands, one ExifTool process each.
    double separate = median_seconds([&] {
        std::vector<std::string> photos;
        for (const auto& f : files) {
            if (f.is_video) {
                (void)services::exif_reader::run_single_command(*program, {{f.path}, {}});
            } else {
                photos.push_back(f.path);
            }
            // A clip gets a command of its own at once, while photos collect until a batch is
            // full; the call after the loop takes what is left.
            if (photos.size() == services::exif_reader::k_batch_size) {
                (void)services::exif_reader::run_single_command(*program, {photos, {}});
                // Without this the size would pass k_batch_size, the equality test would never
                // hold again, and the rest would end up in one command.
                photos.clear();
            }
        }
        (void)services::exif_reader::run_single_command(*program, {photos, {}});
    });
    // The three measurements read the same files, so the card goes only once the last of them is
    // done.
    fs::remove_all(card);

    fmt::print("card: {} photos and {} clips; median of {} rounds\n", k_photos, k_clips, k_rounds);
    fmt::print("capture-time read (ours): {:.3f} s ({} records, {} progress reports)\n", ours, records,
               reports);
    fmt::print("one bare ExifTool run:    {:.3f} s\n", bare);
    // Above 1 means the capture-time read was slower than the bare run. The target is only
    // printed: missing it does not change the exit code.
    fmt::print("ratio ours / bare:        {:.2f} (target at most 1.20)\n", ours / bare);
    fmt::print("(one process per command: {:.3f} s, ratio {:.2f})\n", separate, separate / bare);
    return 0;
}
