#pragma once

#include "services/booking_matcher.hpp"
#include "util/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace services {
class App;
}

namespace commands {
class Registry;

// `list_volumes` and `eject_volume`.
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

// `list_volumes`: the cards, then "iphone:<UDID>" once for each attached iPhone.
util::Json list_volumes(const services::App& app);

} // namespace scan
} // namespace commands
