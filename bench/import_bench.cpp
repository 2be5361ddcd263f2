// Times an import of a generated card from `import_start` to "import:complete" (thumbnails on),
// beside `cp -r` of the card and `sync`, with the page cache dropped before each run when this
// runs as root; prints every round, the medians of 3 rounds, their ratio and the peak memory.
//   import_bench [photos (1000)] [megabytes per photo (6)] [clips (20)] [work folder]
// The card and the copies live in the work folder (a temporary folder on the disk of the data
// when none is given), which is removed at the end.
#include "services/app/app_state.hpp"
#include "services/app/config_store.hpp"
#include "services/import/import_run.hpp"
#include "support/held_scan.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_app.hpp"
#include "util/file.hpp"
#include "util/process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/core.h>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int k_rounds = 3;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void drop_caches()
{
    ::sync();
    if (::geteuid() == 0) {
        std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
    }
}

std::string load_average()
{
    std::string text = util::read_file("/proc/loadavg").value_or("?");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// The process's own peak resident size since the last reset, in MB (VmHWM).
long peak_megabytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            return std::stol(line.substr(6)) / 1024;
        }
    }
    return -1;
}

void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5\n";
}

// A photo as a camera writes it: a JPEG head with its EXIF thumbnail, then the bulk of the
// raw data (random bytes, so nothing on the way can compress it).
void write_photo(const fs::path& path, const std::string& head, std::size_t bytes, std::mt19937_64& random)
{
    std::string data = head;
    data.resize(std::max(bytes, head.size()));
    for (std::size_t i = head.size(); i + 8 <= data.size(); i += 8) {
        std::uint64_t v = random();
        std::memcpy(data.data() + i, &v, 8);
    }
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A clip as a camera writes it: 4 seconds of 1080p H.264 (a few MB).
void write_clip(const fs::path& path)
{
    testing_support::run_tool("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc2=s=1920x1080:d=4:r=30", "-c:v", "libx264", "-preset",
                                         "ultrafast", "-pix_fmt", "yuv420p", "-metadata",
                                         "creation_time=2024-05-06T14:00:00Z", "-f", "mov", path.string()});
}

struct Round {
    double import_s = 0;
    // The last file handled (every "import:progress" sent) to "import:complete": the flush to
    // disk and the last thumbnail.
    double tail_s = 0;
    double copy_s = 0;
    long peak_mb = 0;
    std::size_t thumbs = 0;
};

} // namespace

int main(int argc, char** argv)
{
    std::size_t photos = argc > 1 ? std::stoul(argv[1]) : 1000;
    std::size_t megabytes = argc > 2 ? std::stoul(argv[2]) : 6;
    std::size_t clips = argc > 3 ? std::stoul(argv[3]) : 20;
    util::ignore_sigpipe();
    testing_support::TestApp t;
    // On the disk of the data, not in a memory file system.
    fs::path work =
        argc > 4 ? fs::path(argv[4]) / fmt::format("palomex-import-bench-{}", ::getpid()) : t.home / "bench";
    fs::path card = work / "card" / "DCIM" / "100CANON";
    fs::create_directories(card);
    auto generating = Clock::now();
    fs::path tagged = work / "tagged.jpg";
    testing_support::CaptureTags tags = testing_support::CaptureTags::dated("2024:05:06 14:00:00");
    tags.thumbnail = true;
    testing_support::make_photo(tagged, tags);
    std::string head = *util::read_file(tagged);
    fs::remove(tagged);
    std::mt19937_64 random(7);
    std::vector<services::ScannedPhoto> files;
    for (std::size_t i = 0; i < photos; ++i) {
        fs::path path = card / fmt::format("IMG_{:04}.CR3", i + 1);
        write_photo(path, head, megabytes << 20, random);
        files.push_back(
            testing_support::card_file(path, 1'700'000'000'000 + static_cast<std::int64_t>(i) * 1000));
    }
    for (std::size_t i = 0; i < clips; ++i) {
        fs::path path = card / fmt::format("MVI_{:04}.MOV", i + 1);
        if (i == 0) {
            write_clip(path);
        } else {
            fs::copy_file(card / "MVI_0001.MOV", path);
        }
        files.push_back(testing_support::card_file(path, 1'700'000'000'000, true));
    }
    fmt::print("card: {} photos of {} MB, {} clips of {:.1f} MB, made in {:.0f} s\n", photos, megabytes,
               clips, clips > 0 ? static_cast<double>(fs::file_size(card / "MVI_0001.MOV")) / (1 << 20) : 0.0,
               seconds_since(generating));
    auto& state = t->app_state();
    state.booking_candidates.lock()->assign(
        {testing_support::booked("b1", "1 Main St", "/Shoots/1 Main St")});
    (*state.booking_files.lock())["b1"] = files;
    fs::path root = work / "Dropbox";
    services::config_store::set_value(*t, "dropboxRoot", root.string());

    std::vector<Round> rounds;
    for (int round = 0; round < k_rounds; ++round) {
        fs::remove_all(root);
        fs::remove_all(work / "cp");
        t.shell.clear_events();
        Round r;
        drop_caches();
        reset_peak();
        auto start = Clock::now();
        std::thread run([&] {
            services::import::ImportArgs args;
            args.selected_ids = {"b1"};
            (void)services::import::import_start_body(*t, args);
        });
        t.shell.wait_for_event("import:progress", std::chrono::hours(1), files.size());
        double last_file = seconds_since(start);
        t.shell.wait_for_event("import:complete", std::chrono::hours(1));
        r.import_s = seconds_since(start);
        r.tail_s = r.import_s - last_file;
        r.peak_mb = peak_megabytes();
        r.thumbs = t.shell.events_named("import:thumb").size();
        run.join();

        drop_caches();
        start = Clock::now();
        util::ProcessOptions cp;
        cp.program = "/bin/sh";
        cp.args = {"-c", "cp -r \"$0\" \"$1\" && sync", (work / "card").string(), (work / "cp").string()};
        (void)util::run_process(cp);
        r.copy_s = seconds_since(start);
        fmt::print(
            "round {}: import {:.2f} s (of which {:.2f} s after the last file), cp -r and sync {:.2f} s, "
            "ratio {:.3f}, peak {} MB, {} thumbnails sent, load {}\n",
            round + 1, r.import_s, r.tail_s, r.copy_s, r.import_s / r.copy_s, r.peak_mb, r.thumbs,
            load_average());
        std::fflush(stdout);
        rounds.push_back(r);
    }
    std::vector<double> imports;
    std::vector<double> copies;
    long peak = 0;
    for (const auto& r : rounds) {
        imports.push_back(r.import_s);
        copies.push_back(r.copy_s);
        peak = std::max(peak, r.peak_mb);
    }
    double import_s = median(imports);
    double copy_s = median(copies);
    if (::geteuid() != 0) {
        fmt::print("(page cache not dropped: not root)\n");
    }
    fmt::print("import_start to import:complete: {:.2f} s (median of {})\n", import_s, k_rounds);
    fmt::print("cp -r and sync:                  {:.2f} s\n", copy_s);
    fmt::print("ratio: {:.3f} (target at most 1.15)\n", import_s / copy_s);
    fmt::print("peak memory of the importing process: {} MB\n", peak);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
