#pragma once

#include "services/account/booking_records.hpp"
#include "services/match/booking_matcher.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace services {
class App;
}

namespace commands {
class Registry;

// `scan_start`, `list_volumes` and `eject_volume`.
void register_scan_commands(Registry& registry);

namespace scan {

// The payload of "scan:progress".
struct ScanProgress {
    std::string phase;
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::string message;
};

// Any thread: sends "scan:progress" {phase, current, total, message}.
void emit_scan_progress(services::App& app, const ScanProgress& progress);
// Any thread: "reading-exif" with "Reading timestamps... (done/total)".
void emit_exif_progress(services::App& app, std::size_t done, std::size_t total);
// Any thread: "sorting" with n of 1000.
void emit_sorting_progress(services::App& app, std::uint64_t n);
// Any thread: the scene sort's preview phase (p from 0 to 1) as the part of the sorting
// progress from 350 to 1000.
void sorting_progress(services::App& app, double p);

// The content of the match diagnostics file: the bookings as the match took them, every file
// of the photo list with the booking it went to, and the count left unmatched.
util::Json match_diagnostics(const std::vector<services::MatchBooking>& bookings,
                             const std::vector<services::ScannedPhoto>& photos,
                             const services::MatchOutcome& outcome);

// What a scan holds once every file has been matched: the photo list (card records, then
// iPhone videos), the booking candidates in fetch order, the match, and how many files the
// sources held.
struct MatchedScan {
    std::vector<services::ScannedPhoto> photos;
    std::vector<services::BookingCandidate> candidates;
    services::MatchOutcome outcome;
    std::size_t files_found = 0;
};

// Blocking: walks the cards, lists the iPhones' videos, reads capture times, fetches the
// bookings around them, matches, and leaves the match diagnostics file. Progress and every end
// the user sees go out as events: "scan:progress", and "scan:error" with one sentence, after
// which the answer is none. Fails only with "EXIF read failed: {}".
util::Result<std::optional<MatchedScan>>
scan_through_match(services::App& app, const std::vector<std::string>& volumes, bool full_scan);

// Task (blocks for the whole scan): the scan up to the match, then its completion, which ends
// with "scan:complete" and the result held for review. Fails only with "EXIF read failed: {}".
util::Status scan_start_body(services::App& app, const std::vector<std::string>& volumes, bool full_scan);

// `list_volumes`: the cards, then "iphone:<UDID>" once for each attached iPhone.
util::Json list_volumes(const services::App& app);

} // namespace scan
} // namespace commands
