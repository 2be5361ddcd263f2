#include "services/scan/scan_pipeline.hpp"

#include "services/account/provider.hpp"
#include "services/app/app.hpp"
#include "services/match/llm_review.hpp"
#include "services/scan/exif_reader.hpp"
#include "services/scan/iphone.hpp"
#include "services/scan/raw_scanner.hpp"
#include "services/scan/scan_completion.hpp"
#include "services/scan/scan_progress.hpp"
#include "util/file.hpp"
#include "util/local_time.hpp"

#include <cmath>
#include <exception>
#include <filesystem>
#include <fmt/core.h>
#include <map>
#include <set>
#include <string_view>
#include <sys/stat.h>

namespace services::scan {

namespace {

constexpr const char* k_match_diagnostics = "ve-zedovi-match-debug.json";

util::Json coordinate(const std::optional<double>& value)
{
    if (!value || !std::isfinite(*value)) {
        return nullptr;
    }
    return *value;
}

// A phase's value, or the sentence that ends the scan with "scan:error".
template <class T> using Phase = util::Result<T>;

struct Sources {
    std::vector<std::string> cards;
    std::vector<std::string> iphones;
};

Sources split_sources(const std::vector<std::string>& volumes)
{
    const std::string_view prefix = iphone::k_source_prefix;
    Sources s;
    for (const auto& v : volumes) {
        (v.starts_with(prefix) ? s.iphones : s.cards).push_back(v);
    }
    return s;
}

std::string udid_of(std::string_view source)
{
    const std::string_view prefix = iphone::k_source_prefix;
    std::string out(source);
    for (auto at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at)) {
        out.erase(at, prefix.size());
    }
    return out;
}

std::string first_message(std::size_t sources, ScanDepth depth)
{
    std::string label = sources == 1 ? std::string("source") : fmt::format("{} sources", sources);
    return depth == ScanDepth::full ? fmt::format("Full scan ({})...", label)
                                    : fmt::format("Scanning {} for files...", label);
}

// A quick scan takes what changed in the last 14 days; a full scan everything since 1970.
FileTime walk_cutoff(const App& app, ScanDepth depth)
{
    if (depth == ScanDepth::full) {
        return {};
    }
    std::int64_t now_ms = app.clock().now_ms();
    std::int64_t seconds = now_ms / 1000;
    std::int64_t nanos = now_ms % 1000 * 1'000'000;
    if (nanos < 0) {
        --seconds;
        nanos += 1'000'000'000;
    }
    return {seconds - raw_scanner::k_quick_scan_age_seconds, nanos};
}

struct Found {
    std::vector<MediaFile> card_files;
    std::vector<ScannedPhoto> iphone_videos;
};

// Where a card source leads ("card/DCIM/.." is "card"); the text itself for an iPhone, or for a
// folder that cannot be resolved.
std::string source_place(const std::string& source)
{
    if (source.starts_with(iphone::k_source_prefix) || source.find('\0') != std::string::npos) {
        return source;
    }
    std::error_code ec;
    std::filesystem::path place = std::filesystem::canonical(source, ec);
    return ec ? source : place.string();
}

// Each source once, in the order first given, as written first: a source listed twice, in
// whatever words, would give every file on it twice.
std::vector<std::string> distinct_sources(const std::vector<std::string>& volumes)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& v : volumes) {
        if (seen.insert(source_place(v)).second) {
            out.push_back(v);
        }
    }
    return out;
}

// A file reached through two sources (a card and a folder on it, under whatever path) is kept
// once, as the first source reached it.
void drop_repeated_files(std::vector<MediaFile>& files)
{
    std::set<std::pair<dev_t, ino_t>> seen_files;
    std::set<std::string> seen_paths;
    std::erase_if(files, [&](const MediaFile& f) {
        struct stat st {};
        if (::stat(f.path.c_str(), &st) == 0) {
            return !seen_files.emplace(st.st_dev, st.st_ino).second;
        }
        return !seen_paths.insert(f.path).second;
    });
}

Phase<Found> find_media(App& app, const Sources& sources, ScanDepth depth)
{
    Found found;
    FileTime cutoff = walk_cutoff(app, depth);
    for (const auto& card : sources.cards) {
        raw_scanner::collect_media_files(card, cutoff, found.card_files);
    }
    drop_repeated_files(found.card_files);
    for (const auto& source : sources.iphones) {
        std::string udid = udid_of(source);
        if (!iphone::valid_udid(udid)) {
            return util::fail("Invalid iPhone device identifier.");
        }
        emit_scan_progress(app, {"scanning", found.card_files.size(), 0, "Scanning iPhone for videos..."});
        auto videos = iphone::list_videos(app, udid);
        found.iphone_videos.insert(found.iphone_videos.end(), videos.begin(), videos.end());
    }
    return found;
}

// The card records, then the iPhone videos (their times came with the listing). The scene
// sort's tags of every photo are read in the same commands, into `frames`. A fault inside the
// capture-time task fails the command itself.
util::Result<std::vector<ScannedPhoto>> read_capture_times(App& app, const Found& found,
                                                           categories::KnownFrames& frames)
{
    emit_scan_progress(app, {"reading-exif", 0, found.card_files.size(), "Reading timestamps..."});
    exif_reader::AlsoRead sort_tags{categories::frame_tags(), [&frames](const util::Json& entry) {
                                        if (auto frame = categories::parse_frame(entry)) {
                                            frames.insert_or_assign(frame->source_file, std::move(*frame));
                                        }
                                    }};
    util::Result<std::vector<ScannedPhoto>> photos = util::fail("");
    try {
        photos = exif_reader::read_exif_task(
            found.card_files,
            [&app, turn = ScanTurn::of_this_thread()](std::size_t done, std::size_t total) {
                emit_exif_progress(app, done, total, turn);
            },
            sort_tags);
    } catch (const std::exception& e) {
        photos = util::fail(e.what());
    }
    if (!photos) {
        return util::fail(fmt::format("EXIF read failed: {}", photos.error()));
    }
    photos->insert(photos->end(), found.iphone_videos.begin(), found.iphone_videos.end());
    return photos;
}

Phase<std::vector<BookingCandidate>> fetch_candidates(App& app, const std::vector<ScannedPhoto>& photos)
{
    emit_scan_progress(app, {"fetching-bookings", 0, 0, "Fetching shoots..."});
    std::vector<std::int64_t> times;
    times.reserve(photos.size());
    for (const auto& p : photos) {
        times.push_back(p.captured_ms);
    }
    auto candidates = provider::bookings_for_times(app, times);
    if (!candidates) {
        // The fetch words each kind of failure for the user, an expired sign-in (auth_expired) as
        // "Authentication expired. Please log out and log back in.", so all of them follow the same
        // lead-in. Nothing reads the words: a network error naming port 34010, or a reply whose
        // entry 401 cannot be read, is never taken for an expired sign-in.
        return util::fail(fmt::format("Failed to fetch shoots: {}", candidates.error().sentence()));
    }
    return std::move(*candidates);
}

Phase<MatchOutcome> match(App& app, const std::vector<ScannedPhoto>& photos,
                          const std::vector<MatchBooking>& bookings)
{
    emit_scan_progress(app, {"matching", 0, 0, "Matching photos to shoots..."});
    if (bookings.empty()) {
        return MatchOutcome{{}, photos};
    }
    auto outcome = llm_review::match_clusters(app, photos, bookings);
    if (!outcome) {
        return util::fail(
            fmt::format("Photo matching failed \u2014 check your internet connection and try again.\n\n{}",
                        outcome.error().sentence()));
    }
    return std::move(*outcome);
}

// The file holds clients' addresses and positions: private to this user, and written so that
// a planted link cannot redirect it. A failed write changes nothing else.
void write_match_diagnostics(App& app, const std::vector<MatchBooking>& bookings,
                             const std::vector<ScannedPhoto>& photos, const MatchOutcome& outcome)
{
    auto content = util::dump_json(match_diagnostics(bookings, photos, outcome), 2);
    platform::write_diagnostics(app.paths(), k_match_diagnostics, content);
}

} // namespace

util::Json match_diagnostics(const std::vector<MatchBooking>& bookings,
                             const std::vector<ScannedPhoto>& photos, const MatchOutcome& outcome)
{
    // Keys of every object in ascending byte order.
    util::Json booking_list = util::Json::array();
    for (const auto& b : bookings) {
        booking_list.push_back(
            util::Json{{"address", b.address},
                       {"end", util::format_local_seconds(b.end_ms)},
                       {"id", b.id},
                       {"lat", coordinate(b.lat)},
                       {"lng", coordinate(b.lng)},
                       {"parent", b.parent_id ? util::Json(*b.parent_id) : util::Json(nullptr)},
                       {"start", util::format_local_seconds(b.start_ms)}});
    }
    // A path listed under two bookings shows the one walked last.
    std::map<std::string_view, std::string_view> booking_of;
    for (const auto& [id, list] : outcome.assigned) {
        for (const auto& photo : list) {
            booking_of[photo.path] = id;
        }
    }
    util::Json file_list = util::Json::array();
    for (const auto& photo : photos) {
        auto found = booking_of.find(photo.path);
        util::Json gps = nullptr;
        if (photo.gps) {
            gps = fmt::format("{:.6f},{:.6f}", photo.gps->lat, photo.gps->lng);
        }
        file_list.push_back(
            util::Json{{"assigned_to",
                        found == booking_of.end() ? std::string("UNMATCHED") : std::string(found->second)},
                       {"gps", std::move(gps)},
                       {"is_video", photo.is_video},
                       {"name", photo.name},
                       {"ts", util::format_local_seconds(photo.captured_ms)},
                       {"ts_ms", photo.captured_ms}});
    }
    return util::Json{{"bookings", std::move(booking_list)},
                      {"files", std::move(file_list)},
                      {"unmatched_count", outcome.unmatched.size()}};
}

util::Result<std::optional<MatchedScan>> scan_through_match(App& app, const std::vector<std::string>& given,
                                                            ScanDepth depth)
{
    const std::vector<std::string> volumes = distinct_sources(given);
    auto end_with = [&app](const std::string& message) -> util::Result<std::optional<MatchedScan>> {
        if (scan_may_speak(app)) {
            app.emit("scan:error", util::Json{{"message", message}});
        }
        return std::nullopt;
    };
    if (volumes.empty()) {
        return end_with("No volumes selected.");
    }
    emit_scan_progress(app, {"scanning", 0, 0, first_message(volumes.size(), depth)});
    auto found = find_media(app, split_sources(volumes), depth);
    if (!found) {
        return end_with(found.error());
    }
    std::size_t files_found = found->card_files.size() + found->iphone_videos.size();
    if (files_found == 0) {
        return end_with(volumes.size() == 1 ? "No media files found."
                                            : "No media files found on any source.");
    }
    categories::KnownFrames frames;
    auto photos = PALOMEX_TRY(read_capture_times(app, *found, frames));
    if (photos.empty()) {
        return end_with(
            exif_reader::exiftool_path()
                ? "No files with valid timestamps found."
                : "Couldn't read photo timestamps \u2014 exiftool is missing. Reinstall the app or "
                  "contact support.");
    }
    auto candidates = fetch_candidates(app, photos);
    if (!candidates) {
        return end_with(candidates.error());
    }
    auto bookings = to_match_bookings(*candidates);
    auto outcome = match(app, photos, bookings);
    if (!outcome) {
        return end_with(outcome.error());
    }
    write_match_diagnostics(app, bookings, photos, *outcome);
    return MatchedScan{std::move(photos), std::move(*candidates), std::move(*outcome), files_found,
                       std::move(frames)};
}

util::Status run_scan(App& app, const std::vector<std::string>& volumes, ScanDepth depth)
{
    ScanTurn turn(app);
    auto matched = scan_through_match(app, volumes, depth);
    if (!matched) {
        // A scan that a newer one has replaced has nothing more to say, its failure included.
        if (!scan_may_speak(app)) {
            return {};
        }
        return util::fail(matched.error());
    }
    if (*matched) {
        complete_scan(app, **matched);
    }
    return {};
}

} // namespace services::scan
