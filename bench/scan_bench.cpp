// Times a quick scan of a generated card of 2,000 photos in 500 brackets, from `scan_start` to
// "scan:complete" against the fake service, beside one bare ExifTool run that reads the same
// files' tags, and prints both and their ratio.
#include "services/app/app_state.hpp"
#include "services/app/config_store.hpp"
#include "services/scan/exif_reader.hpp"
#include "services/scan/scan_pipeline.hpp"
#include "support/fake_service.hpp"
#include "support/shoot_card.hpp"
#include "support/test_app.hpp"
#include "util/process.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/core.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::FakeAnswer;

namespace {

constexpr std::size_t k_brackets = 500;
constexpr std::size_t k_frames = 4;
constexpr int k_rounds = 3;

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main()
{
    ::setenv("TZ", "UTC", 1);
    auto exiftool = services::exif_reader::exiftool_path();
    if (!exiftool) {
        fmt::print(stderr, "no ExifTool\n");
        return 1;
    }
    testing_support::ExifToolUserTags user_tags;
    testing_support::FakeService fake;
    testing_support::TestApp t{fake.origin()};
    fs::path card = t.root / "media" / "user" / "EOS_DIGITAL";
    std::int64_t first = util::parse_datetime("2024-05-06T14:05:00Z");
    auto shoot =
        testing_support::bracket_photos({card / "DCIM" / "100CANON", k_brackets, k_frames, first, 20});
    auto made = Clock::now();
    testing_support::make_card(shoot.photos);
    for (const auto& photo : shoot.photos) {
        if (!fs::exists(photo.path)) {
            fmt::print(stderr, "the card could not be made: {} is missing\n", photo.path.string());
            return 1;
        }
    }
    fmt::print("card: {} photos in {} brackets, made in {:.1f} s\n", shoot.photos.size(), k_brackets,
               seconds_since(made));

    fs::create_directories(*t->paths().exe_dir);
    fs::copy_file(VISTREL_PROGRAM, *t->paths().exe_dir / "vistrel");
    services::config_store::set_api_key(*t, "key-1");
    util::Json booking = {{"id", "b1"},
                          {"start_time", "2024-05-06T14:00:00Z"},
                          {"end_time", "2024-05-06T18:00:00Z"},
                          {"address", {{"line1", "1 Main St"}, {"lat", 40.7127764}, {"lng", -74.0059728}}}};
    fake.answer("GET", "/api/external/bookings", FakeAnswer::json(200, {{"bookings", {booking}}}));
    fake.answer("POST", "/api/ve-zedovi/match",
                FakeAnswer::json(200, {{"assignments", util::Json::array()}}));
    fake.answer("GET", "/api/desktop/routes", FakeAnswer::json(200, util::Json::object()));

    std::vector<double> scans;
    std::size_t sorted = 0;
    std::size_t right = 0;
    for (int round = 0; round < k_rounds; ++round) {
        t.shell.clear_events();
        auto start = Clock::now();
        auto status = services::scan::run_scan(*t, {card.string()}, services::scan::ScanDepth::quick);
        double took = seconds_since(start);
        auto completed = t.shell.events_named("scan:complete");
        if (!status || completed.size() != 1 || completed[0].payload["bookings"].size() != 1) {
            fmt::print(stderr, "the scan did not complete: {}\n", status ? "no result" : status.error());
            return 1;
        }
        scans.push_back(took);
        const auto& files = completed[0].payload["bookings"][0]["files"];
        auto categories = t->app_state().file_categories.snapshot();
        sorted = categories.size();
        right = 0;
        for (std::size_t i = 0; i < shoot.photos.size(); ++i) {
            auto it = categories.find(shoot.photos[i].path.string());
            right += it != categories.end() && it->second == shoot.categories[i] ? 1 : 0;
        }
        if (files.size() != shoot.photos.size()) {
            fmt::print(stderr, "the shoot holds {} files, not {}\n", files.size(), shoot.photos.size());
            return 1;
        }
    }

    // The tags both reads of the scan take (capture times and positions, then the bracket and
    // exposure tags), in one ExifTool process over every file.
    util::ProcessOptions bare;
    bare.program = *exiftool;
    bare.args = {"-json",
                 "-n",
                 "-DateTimeOriginal",
                 "-CreateDate",
                 "-GPSLatitude",
                 "-GPSLongitude",
                 "-SubSecTimeOriginal",
                 "-BracketMode",
                 "-AEBBracketValue",
                 "-ExposureTime",
                 "-FNumber",
                 "-ISO",
                 "-Make",
                 "-XMP-drone-dji:GimbalPitchDegree",
                 "-fast",
                 "--"};
    for (const auto& photo : shoot.photos) {
        bare.args.push_back(photo.path.string());
    }
    std::vector<double> bares;
    for (int round = 0; round < k_rounds; ++round) {
        auto start = Clock::now();
        auto result = util::run_process(bare);
        bares.push_back(seconds_since(start));
        if (!result || !result->success()) {
            fmt::print(stderr, "the bare ExifTool run failed\n");
            return 1;
        }
    }

    double scan = median(scans);
    double bare_time = median(bares);
    fmt::print("median of {} rounds\n", k_rounds);
    fmt::print("quick scan, scan_start to scan:complete: {:.3f} s ({} photos sorted, {} as their scene)\n",
               scan, sorted, right);
    fmt::print("one bare ExifTool run over the same tags: {:.3f} s\n", bare_time);
    fmt::print("ratio scan / bare:                        {:.2f} (target at most 2.5)\n", scan / bare_time);
    return 0;
}
