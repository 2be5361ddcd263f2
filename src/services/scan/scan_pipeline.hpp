#pragma once

#include "services/account/booking_records.hpp"
#include "services/match/booking_matcher.hpp"
#include "services/match/scene_frames.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace services {
class App;
}

// The scan of cards and iPhones: the card walk and the iPhones' videos, capture times, the
// bookings around them, the match, then its completion (scan_completion.hpp), which publishes
// the result for review.
namespace services::scan {

// The content of the match diagnostics file: the bookings as the match took them, every file
// of the photo list with the booking it went to, and the count left unmatched.
util::Json match_diagnostics(const std::vector<MatchBooking>& bookings,
                             const std::vector<ScannedPhoto>& photos, const MatchOutcome& outcome);

// What a scan holds once every file has been matched: the photo list (card records, then
// iPhone videos), the booking candidates in fetch order, the match, how many files the sources
// held, and the scene sort's tags of the card's photos, read with their capture times.
struct MatchedScan {
    std::vector<ScannedPhoto> photos;
    std::vector<BookingCandidate> candidates;
    MatchOutcome outcome;
    std::size_t files_found = 0;
    categories::KnownFrames frames;
};

// Blocking: walks the cards, lists the iPhones' videos, reads capture times, fetches the
// bookings around them, matches, and leaves the match diagnostics file. Progress and every end
// the user sees go out as events: "scan:progress", and "scan:error" with one sentence, after
// which the answer is none. Fails only with "EXIF read failed: {}".
// A quick scan takes the files changed in the last 14 days; a full scan every file.
enum class ScanDepth { quick, full };

util::Result<std::optional<MatchedScan>> scan_through_match(App& app, const std::vector<std::string>& volumes,
                                                            ScanDepth depth);

// Task (blocks for the whole scan): the scan up to the match, then its completion, which ends
// with "scan:complete" and the result held for review. Fails only with "EXIF read failed: {}".
util::Status run_scan(App& app, const std::vector<std::string>& volumes, ScanDepth depth);

} // namespace services::scan
