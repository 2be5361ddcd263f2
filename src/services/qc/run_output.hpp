#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the finish of a run reads from its script's output.
namespace services::photo_qc {

// A failed run's error is the message text of its last line that has one, cut to this length.
inline constexpr std::size_t k_run_error_characters = 300;

// Gathered line by line as the lines arrive, so that a run holds these few values however much
// its script prints, never the lines themselves.
struct RunOutput {
    std::optional<std::uint32_t> photos;
    std::optional<std::uint32_t> need_correction;
    std::optional<std::uint32_t> corrected;
    std::optional<std::uint32_t> reverted;
    std::optional<std::string> collection;
    // The message text of the last line that had one, at most k_run_error_characters long.
    std::optional<std::string> last_message;
    // Some line holds "nothing to do".
    bool nothing_to_do = false;

    // One line as received (without its line end). Its message text is read in turn as a photo
    // count ("…: 40 photos", the first one counts), a correction count ("12 of 38 need
    // correction", the last one counts) and a JSON report ("{…}": photos, corrected,
    // upright_reverted, collection, fused and singles; each report first empties corrected,
    // reverted and collection).
    void add_line(std::string_view line);
};

RunOutput read_run_output(const std::vector<std::string>& lines);

} // namespace services::photo_qc
