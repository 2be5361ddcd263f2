// Times an import of a generated card from `import_start` to "import:complete" (thumbnails on),
// beside `cp -r` of the card and `sync`, with the page cache dropped before each run when this
// runs as root. The card holds DNG photos as cameras write them (a thumbnail in IFD0, the raw
// data and a 1620 x 1080 JPEG preview in two SubIFDs) and H.264 clips. The two sides take turns
// going first, round by round; prints every round, the medians of 5 rounds, their ratio, the
// median of the rounds' ratios and the peak memory.
//   import_bench [photos (1000)] [megabytes per photo (6.2)] [clips (20)] [work folder]
// The card and the copies live in the work folder (a temporary folder on the disk of the data
// when none is given), which is removed at the end.
#include "cold_runs.hpp"
#include "services/app/app_state.hpp"
#include "services/app/config_store.hpp"
#include "services/import/import_run.hpp"
#include "support/held_scan.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_app.hpp"
#include "util/file.hpp"
#include "util/process.hpp"
#include "util/sigpipe.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/core.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using bench::Clock;
using bench::drop_caches;
using bench::load_average;
using bench::median;
using bench::seconds_since;

namespace {

constexpr int k_rounds = 5;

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

struct Round {
    double import_s = 0;
    // The last file handled (every "import:progress" sent) to "import:complete": the flush to
    // disk and the last thumbnail.
    double tail_s = 0;
    double copy_s = 0;
    long peak_mb = 0;
    std::size_t thumbs = 0;
    // CPU seconds of the tools the thumbnails start (ExifTool, ffmpeg), and of this process.
    double tools_cpu_s = 0;
    double own_cpu_s = 0;
};

double cpu_seconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// cp -r of the card and sync, as a user would copy it by hand.
double copy_by_hand(const fs::path& work)
{
    fs::remove_all(work / "cp");
    drop_caches();
    auto start = Clock::now();
    util::ProcessOptions cp;
    cp.program = "/bin/sh";
    cp.args = {"-c", "cp -r \"$0\" \"$1\" && sync", (work / "card").string(), (work / "cp").string()};
    (void)util::run_process(cp);
    return seconds_since(start);
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t photos = argc > 1 ? std::stoul(argv[1]) : 1000;
    double megabytes = argc > 2 ? std::stod(argv[2]) : 6.2;
    std::size_t clips = argc > 3 ? std::stoul(argv[3]) : 20;
    util::ignore_sigpipe();
    testing_support::TestApp t;
    // On the disk of the data, not in a memory file system.
    fs::path work =
        argc > 4 ? fs::path(argv[4]) / fmt::format("palomex-import-bench-{}", ::getpid()) : t.home / "bench";
    fs::path card = work / "card" / "DCIM" / "100CANON";
    auto generating = Clock::now();
    auto made = testing_support::make_camera_card(card, photos, megabytes, clips);
    std::vector<services::ScannedPhoto> files;
    for (std::size_t i = 0; i < made.photos.size(); ++i) {
        files.push_back(testing_support::card_file(made.photos[i],
                                                   1'700'000'000'000 + static_cast<std::int64_t>(i) * 1000));
    }
    for (const auto& clip : made.clips) {
        files.push_back(testing_support::card_file(clip, 1'700'000'000'000, true));
    }
    fmt::print("card: {} DNG photos of {:.1f} MB (preview {} KB), {} clips of {:.1f} MB, made in {:.0f} s\n",
               photos,
               photos > 0 ? static_cast<double>(fs::file_size(card / "IMG_0001.DNG")) / (1 << 20) : 0.0,
               testing_support::camera_preview_jpeg(1620, 1080).size() / 1024, clips,
               clips > 0 ? static_cast<double>(fs::file_size(card / "MVI_0001.MOV")) / (1 << 20) : 0.0,
               seconds_since(generating));
    auto& state = t->app_state();
    state.booking_candidates.lock()->assign(
        {testing_support::booked("b1", "1 Main St", "/Shoots/1 Main St")});
    (*state.booking_files.lock())["b1"] = files;
    fs::path root = work / "Dropbox";
    services::config_store::set_value(*t, "dropboxRoot", root.string());

    std::vector<Round> rounds;
    for (int round = 0; round < k_rounds; ++round) {
        // Whichever side goes first may find the disk busier or quieter: they take turns.
        bool import_first = round % 2 == 0;
        Round r;
        if (!import_first) {
            r.copy_s = copy_by_hand(work);
        }
        fs::remove_all(root);
        t.shell.clear_events();
        drop_caches();
        reset_peak();
        double tools_before = cpu_seconds(RUSAGE_CHILDREN);
        double own_before = cpu_seconds(RUSAGE_SELF);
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
        r.tools_cpu_s = cpu_seconds(RUSAGE_CHILDREN) - tools_before;
        r.own_cpu_s = cpu_seconds(RUSAGE_SELF) - own_before;
        if (import_first) {
            r.copy_s = copy_by_hand(work);
        }
        fmt::print(
            "round {} ({} first): import {:.2f} s (of which {:.2f} s after the last file), cp -r and sync "
            "{:.2f} s, ratio {:.3f}, peak {} MB, {} thumbnails sent (their tools {:.1f} s of CPU, the "
            "import {:.1f} s), load {}\n",
            round + 1, import_first ? "import" : "cp", r.import_s, r.tail_s, r.copy_s, r.import_s / r.copy_s,
            r.peak_mb, r.thumbs, r.tools_cpu_s, r.own_cpu_s, load_average());
        std::fflush(stdout);
        rounds.push_back(r);
    }
    std::vector<double> imports;
    std::vector<double> copies;
    std::vector<double> ratios;
    long peak = 0;
    for (const auto& r : rounds) {
        imports.push_back(r.import_s);
        copies.push_back(r.copy_s);
        ratios.push_back(r.import_s / r.copy_s);
        peak = std::max(peak, r.peak_mb);
    }
    double import_s = median(imports);
    double copy_s = median(copies);
    if (::geteuid() != 0) {
        fmt::print("(page cache not dropped: not root)\n");
    }
    fmt::print("import_start to import:complete: {:.2f} s (median of {})\n", import_s, k_rounds);
    fmt::print("cp -r and sync:                  {:.2f} s\n", copy_s);
    fmt::print("ratio of the medians: {:.3f}; median of the rounds' ratios: {:.3f} (target at most 1.15)\n",
               import_s / copy_s, median(ratios));
    fmt::print("peak memory of the importing process: {} MB\n", peak);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
