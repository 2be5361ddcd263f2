// Times an import of a generated card from `import_start` to "import:complete" (thumbnails on),
// beside `cp -r` of the card and `sync`, with the page cache dropped before each run when this
// runs as root; prints the medians of 3 rounds, their ratio and the peak memory.
//   import_bench [photos (1000)] [megabytes per photo (6)] [clips (20)]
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
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int k_rounds = 3;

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

// A photo: a small real JPEG, padded with random bytes to the size wanted.
void write_photo(const fs::path& path, const std::string& head, std::size_t bytes, std::mt19937_64& random)
{
    std::string data = head;
    data.resize(bytes);
    for (std::size_t i = head.size(); i + 8 <= data.size(); i += 8) {
        std::uint64_t v = random();
        std::memcpy(data.data() + i, &v, 8);
    }
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t photos = argc > 1 ? std::stoul(argv[1]) : 1000;
    std::size_t megabytes = argc > 2 ? std::stoul(argv[2]) : 6;
    std::size_t clips = argc > 3 ? std::stoul(argv[3]) : 20;
    util::ignore_sigpipe();
    testing_support::TestApp t;
    // On the disk of the data, not in a memory file system.
    fs::path work = t.home / "bench";
    fs::path card = work / "card" / "DCIM" / "100CANON";
    fs::create_directories(card);
    std::string head = *util::read_file(testing_support::base_jpeg());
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
        testing_support::make_clip(path, "2024-05-06T14:00:00Z");
        files.push_back(testing_support::card_file(path, 1'700'000'000'000, true));
    }
    auto& state = t->app_state();
    state.booking_candidates.lock()->assign(
        {testing_support::booked("b1", "1 Main St", "/Shoots/1 Main St")});
    (*state.booking_files.lock())["b1"] = files;
    fs::path root = work / "Dropbox";
    services::config_store::set_value(*t, "dropboxRoot", root.string());

    std::vector<double> imports;
    std::vector<double> copies;
    for (int round = 0; round < k_rounds; ++round) {
        fs::remove_all(root);
        fs::remove_all(work / "cp");
        t.shell.clear_events();
        drop_caches();
        auto start = Clock::now();
        std::thread run([&] {
            services::import::ImportArgs args;
            args.selected_ids = {"b1"};
            (void)services::import::import_start_body(*t, args);
        });
        t.shell.wait_for_event("import:complete", std::chrono::hours(1));
        imports.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        run.join();

        drop_caches();
        start = Clock::now();
        util::ProcessOptions cp;
        cp.program = "/bin/sh";
        cp.args = {"-c", "cp -r \"$0\" \"$1\" && sync", (work / "card").string(), (work / "cp").string()};
        (void)util::run_process(cp);
        copies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    double import_s = median(imports);
    double copy_s = median(copies);
    fmt::print("card: {} photos of {} MB, {} clips{}\n", photos, megabytes, clips,
               ::geteuid() == 0 ? "" : " (page cache not dropped: not root)");
    fmt::print("import_start to import:complete: {:.2f} s (median of {})\n", import_s, k_rounds);
    fmt::print("cp -r and sync:                  {:.2f} s\n", copy_s);
    fmt::print("ratio: {:.3f} (target at most 1.15)\n", import_s / copy_s);
    fmt::print("peak memory: {} MB\n", usage.ru_maxrss / 1024);
    return 0;
}
