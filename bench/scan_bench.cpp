// Times a scan of a generated camera card (DNG photos as cameras write them, with a thumbnail in
// IFD0 and a JPEG preview in a SubIFD, and H.264 clips), from the walk to "scan:complete"
// against the fake service, whose only booking is elsewhere, so that every photo is unmatched
// and sorted. Beside it, in the same run, one bare ExifTool process reads the four capture-time
// tags of the same files; the two take turns going first, each after the page cache is dropped
// (when run as root). Prints every round with the scan's phases (walk, EXIF, bookings, match,
// sort), the categories found and what the scan logged, then the medians and their ratio.
//   scan_bench [photos (1000)] [megabytes per photo (6.2)] [clips (20)] [rounds (5)] [work folder]
// The card is made in a temporary folder on the disk of the data and removed at the end, or,
// when a work folder is given, made there unless an earlier run left it, and left in place.
#include "cold_runs.hpp"
#include "services/app/app_state.hpp"
#include "services/app/config_store.hpp"
#include "services/scan/exif_reader.hpp"
#include "services/scan/scan_pipeline.hpp"
#include "support/fake_service.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_app.hpp"
#include "util/file.hpp"
#include "util/process.hpp"
#include "util/sigpipe.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/core.h>
#include <map>
#include <mutex>
#include <sched.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::seconds_between;
using bench::seconds_since;
using testing_support::FakeAnswer;

namespace {

struct ScanRound {
    double walk = 0, exif = 0, bookings = 0, match = 0, sort = 0, total = 0;
    // Of the sort: until every preview is out (its progress reaches 935), the classifiers' runs
    // going on beside the extraction.
    double previews = 0;
    // Processor time of the scan's threads and of the children it waited for.
    double cpu = 0;
    std::array<std::size_t, 3> categories{}; // aerial, interior, exterior
    bool exposure_only = false;
    std::vector<std::string> log_lines;
};

// Standard error of this process goes to a file while it lives, and is read back.
class StderrToFile {
  public:
    explicit StderrToFile(const fs::path& file) : m_file(file)
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile() { restore(); }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

    std::vector<std::string> lines()
    {
        restore();
        std::vector<std::string> out;
        std::string text = util::read_file(m_file).value_or("");
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            end = end == std::string::npos ? text.size() : end;
            if (end > at) {
                out.push_back(text.substr(at, end - at));
            }
            at = end + 1;
        }
        return out;
    }

  private:
    void restore()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
        }
    }

    fs::path m_file;
    int m_saved = -1;
};

// The moment each event was sent, in the order the shell recorded them.
struct Sent {
    std::mutex mutex;
    std::vector<std::pair<std::string, Clock::time_point>> events;
};

Clock::time_point first_event(const std::vector<testing_support::RecordedEvent>& events, Sent& sent,
                              std::string_view name, std::string_view phase = {}, std::uint64_t at_least = 0)
{
    std::lock_guard lock(sent.mutex);
    for (std::size_t i = 0; i < events.size() && i < sent.events.size(); ++i) {
        const auto& e = events[i];
        if (e.name == name && (phase.empty() || e.payload.value("phase", "") == phase) &&
            e.payload.value("current", std::uint64_t{0}) >= at_least) {
            return sent.events[i].second;
        }
    }
    return {};
}

// Processor seconds (user and system) used so far by this process's threads and by the children
// it has waited for.
double cpu_seconds()
{
    auto seconds = [](int who) {
        rusage use{};
        ::getrusage(who, &use);
        return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
               static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    };
    return seconds(RUSAGE_SELF) + seconds(RUSAGE_CHILDREN);
}

std::size_t cpu_count()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<std::size_t>(CPU_COUNT(&set)) : 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t photos = argc > 1 ? std::stoul(argv[1]) : 1000;
    double megabytes = argc > 2 ? std::stod(argv[2]) : 6.2;
    std::size_t clips = argc > 3 ? std::stoul(argv[3]) : 20;
    int rounds = argc > 4 ? std::stoi(argv[4]) : 5;
    util::ignore_sigpipe();
    ::setenv("TZ", "UTC", 1);
    auto exiftool = services::exif_reader::exiftool_path();
    if (!exiftool) {
        fmt::print(stderr, "no ExifTool\n");
        return 1;
    }
    testing_support::FakeService fake;
    testing_support::TestApp t{fake.origin()};
    // On the disk of the data, not in a memory file system.
    const bool keep = argc > 5;
    fs::path work =
        keep ? fs::path(argv[5]) / fmt::format("palomex-scan-bench-{}-{}-{}", photos, megabytes, clips)
             : t.home / "bench";
    fs::path card = work / "card";
    fs::path folder = card / "DCIM" / "100CANON";
    auto generating = Clock::now();
    testing_support::CameraCard made;
    if (keep && fs::exists(work / "made")) {
        for (std::size_t i = 0; i < photos; ++i) {
            made.photos.push_back(folder / fmt::format("IMG_{:04}.DNG", i + 1));
        }
        for (std::size_t i = 0; i < clips; ++i) {
            made.clips.push_back(folder / fmt::format("MVI_{:04}.MOV", i + 1));
        }
    } else {
        made = testing_support::make_camera_card(folder, photos, megabytes, clips);
        (void)util::write_private_file(work / "made", "");
    }
    fmt::print("card: {} DNG photos of {:.1f} MB, {} clips, made in {:.0f} s\n", photos,
               photos > 0 ? static_cast<double>(fs::file_size(made.photos.front())) / (1 << 20) : 0.0, clips,
               seconds_since(generating));

    fs::create_directories(*t->paths().exe_dir);
    fs::copy_file(VISTREL_PROGRAM, *t->paths().exe_dir / "vistrel");
    services::config_store::set_api_key(*t, "key-1");
    // The service's one booking is on another day, far away: nothing on the card matches it.
    util::Json booking = {{"id", "b1"},
                          {"start_time", "2021-03-02T14:00:00Z"},
                          {"end_time", "2021-03-02T16:00:00Z"},
                          {"address", {{"line1", "1 Main St"}, {"lat", 40.7127764}, {"lng", -74.0059728}}}};
    fake.answer("GET", "/api/external/bookings", FakeAnswer::json(200, {{"bookings", {booking}}}));
    fake.answer("POST", "/api/ve-zedovi/match",
                FakeAnswer::json(200, {{"assignments", util::Json::array()}}));
    fake.answer("GET", "/api/desktop/routes", FakeAnswer::json(200, util::Json::object()));

    // The bare read: the capture-time tags of every file, in one process.
    util::ProcessOptions bare;
    bare.program = *exiftool;
    bare.args = {"-json",         "-c",    "%+.6f", "-DateTimeOriginal", "-CreateDate", "-GPSLatitude",
                 "-GPSLongitude", "-fast", "--"};
    for (const auto& list : {made.photos, made.clips}) {
        for (const auto& path : list) {
            bare.args.push_back(path.string());
        }
    }

    // The scan sends its events one at a time, so the hook sees them in the order they are kept.
    Sent sent;
    t.shell.set_before_emit([&sent](std::string_view name) {
        std::lock_guard lock(sent.mutex);
        sent.events.emplace_back(std::string(name), Clock::now());
    });

    bool dropped = true;
    std::vector<ScanRound> scans;
    std::vector<double> bares;
    std::vector<double> ratios;
    std::vector<double> bare_cpus;
    for (int round = 0; round < rounds; ++round) {
        // Whichever goes first may find the disk busier or quieter: they take turns.
        bool scan_first = round % 2 == 0;
        double bare_s = 0;
        double bare_cpu = 0;
        auto run_bare = [&] {
            dropped = bench::drop_caches() && dropped;
            auto start = Clock::now();
            double cpu_before = cpu_seconds();
            auto result = util::run_process(bare);
            bare_s = seconds_since(start);
            bare_cpu = cpu_seconds() - cpu_before;
            if (!result || !result->success()) {
                fmt::print(stderr, "the bare ExifTool run failed\n");
                std::exit(1);
            }
        };
        if (!scan_first) {
            run_bare();
        }
        dropped = bench::drop_caches() && dropped;
        t.shell.clear_events();
        {
            std::lock_guard lock(sent.mutex);
            sent.events.clear();
        }
        ScanRound r;
        auto start = Clock::now();
        double cpu_before = cpu_seconds();
        util::Status status;
        {
            StderrToFile log(t.root / "scan.log");
            status = services::scan::run_scan(*t, {card.string()}, services::scan::ScanDepth::quick);
            r.log_lines = log.lines();
        }
        auto end = Clock::now();
        r.cpu = cpu_seconds() - cpu_before;
        auto events = t.shell.events();
        auto completed = t.shell.events_named("scan:complete");
        if (!status || completed.size() != 1) {
            fmt::print(stderr, "the scan did not complete: {}\n", status ? "no result" : status.error());
            for (const auto& line : r.log_lines) {
                fmt::print(stderr, "  {}\n", line);
            }
            return 1;
        }
        if (scan_first) {
            run_bare();
        }
        auto exif_at = first_event(events, sent, "scan:progress", "reading-exif");
        auto bookings_at = first_event(events, sent, "scan:progress", "fetching-bookings");
        auto match_at = first_event(events, sent, "scan:progress", "matching");
        auto sort_at = first_event(events, sent, "scan:progress", "sorting");
        auto complete_at = first_event(events, sent, "scan:complete");
        auto previews_at = first_event(events, sent, "scan:progress", "sorting", 935);
        r.walk = seconds_between(start, exif_at);
        r.exif = seconds_between(exif_at, bookings_at);
        r.bookings = seconds_between(bookings_at, match_at);
        r.match = seconds_between(match_at, sort_at);
        r.sort = seconds_between(sort_at, complete_at);
        r.previews = previews_at == Clock::time_point{} ? 0.0 : seconds_between(sort_at, previews_at);
        r.total = seconds_between(start, end);
        for (const auto& [path, category] : t->app_state().file_categories.snapshot()) {
            ++r.categories.at(static_cast<std::size_t>(category));
        }
        r.exposure_only = completed[0].payload.value("categoriesFromExposureOnly", true);
        fmt::print(
            "round {} ({} first): scan {:.2f} s (walk {:.2f}, EXIF {:.2f}, bookings {:.2f}, match {:.2f}, "
            "sort {:.2f}, its previews out after {:.2f}), bare ExifTool {:.2f} s, ratio {:.3f}; processor "
            "time: scan {:.1f} s, bare {:.1f} s, ratio {:.2f}; {} aerial, {} interior, {} exterior, "
            "categoriesFromExposureOnly {}; load {}\n",
            round + 1, scan_first ? "scan" : "bare", r.total, r.walk, r.exif, r.bookings, r.match, r.sort,
            r.previews, bare_s, r.total / bare_s, r.cpu, bare_cpu, r.cpu / bare_cpu, r.categories[0],
            r.categories[1], r.categories[2], r.exposure_only, bench::load_average());
        std::set<std::string> said;
        for (const auto& line : r.log_lines) {
            if (said.insert(line).second) {
                fmt::print("  logged: {}\n", line);
            }
        }
        std::fflush(stdout);
        ratios.push_back(r.total / bare_s);
        bares.push_back(bare_s);
        bare_cpus.push_back(bare_cpu);
        scans.push_back(std::move(r));
    }

    auto med = [&](double ScanRound::*field) {
        std::vector<double> values;
        for (const auto& r : scans) {
            values.push_back(r.*field);
        }
        return median(values);
    };
    std::size_t sorted = scans.back().categories[0] + scans.back().categories[1] + scans.back().categories[2];
    if (!dropped) {
        fmt::print("(page cache not dropped: not root)\n");
    }
    fmt::print("medians of {} rounds on {} cores:\n", rounds, cpu_count());
    fmt::print(
        "  scan, walk to scan:complete: {:.2f} s (walk {:.2f}, EXIF {:.2f}, bookings {:.2f}, match {:.2f}, "
        "sort {:.2f}, its previews out after {:.2f})\n",
        med(&ScanRound::total), med(&ScanRound::walk), med(&ScanRound::exif), med(&ScanRound::bookings),
        med(&ScanRound::match), med(&ScanRound::sort), med(&ScanRound::previews));
    fmt::print("  one bare ExifTool over the same files: {:.2f} s\n", median(bares));
    // What the scan would take on that many free cores, whatever else the machine is doing.
    fmt::print(
        "  processor time: scan {:.1f} s, bare ExifTool {:.1f} s, ratio {:.2f} (on four free cores the "
        "scan can take no less than a quarter of it)\n",
        med(&ScanRound::cpu), median(bare_cpus), med(&ScanRound::cpu) / median(bare_cpus));
    fmt::print(
        "  ratio of the medians {:.3f}, median of the rounds' ratios {:.3f} (target at most 0.6 on four "
        "cores or more)\n",
        med(&ScanRound::total) / median(bares), median(ratios));
    fmt::print("  sorted {} of {} photos; the last round's categoriesFromExposureOnly: {} (target false)\n",
               sorted, photos, scans.back().exposure_only);
    if (!keep) {
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    return 0;
}
