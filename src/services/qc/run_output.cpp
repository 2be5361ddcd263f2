/*
 * Turns a script's printed lines into a few counts and texts, one line at a time. A line is
 * reduced to its message text, which goes to three readers in turn; each leaves the values alone
 * when the text is not in its form. Order matters between lines: the first photo count stays
 * unless a later JSON report replaces it, while correction counts and messages are overwritten.
 */
#include "services/qc/run_output.hpp"

#include "services/jobs/qc_runs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace services::photo_qc {

namespace {

constexpr std::string_view k_photos_suffix = " photos";
constexpr std::string_view k_need_correction = " need correction";

// A JSON value that is an integer of 0 or more, taken modulo 2^32; none for any other value.
std::optional<std::uint32_t> json_report_count(const util::Json& report, std::string_view key)
{
    const util::Json* value = util::find_member(report, key);
    if (value == nullptr || !value->is_number_integer()) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        // The cast keeps the low 32 bits: 4294967298 is read as 2.
        return static_cast<std::uint32_t>(value->get<std::uint64_t>());
    }
    auto signed_value = value->get<std::int64_t>();
    if (signed_value < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(signed_value));
}

void read_photo_count(std::string_view text, RunOutput& out)
{
    // The last ": " counts, so a text with several colons, such as "Export: done: 40 photos",
    // still gives 40.
    auto colon = text.rfind(": ");
    if (out.photos || colon == std::string_view::npos) {
        return;
    }
    std::string_view part = text.substr(colon + 2);
    if (part.size() <= k_photos_suffix.size() || !part.ends_with(k_photos_suffix)) {
        return;
    }
    if (auto n = util::decimal_u32(part.substr(0, part.size() - k_photos_suffix.size()))) {
        out.photos = n;
    }
}

void read_correction_count(std::string_view text, RunOutput& out)
{
    auto need = text.find(k_need_correction);
    if (need == std::string_view::npos) {
        return;
    }
    // For "12 of 38 need correction" this is "12 of 38": 12 need correction, and 38 serves as the
    // photo count if none is known yet. Both numbers must be readable, or neither is taken.
    std::string_view before = text.substr(0, need);
    auto of = before.find(" of ");
    if (of == std::string_view::npos) {
        return;
    }
    auto needing = util::decimal_u32(util::trim(before.substr(0, of)));
    auto all = util::decimal_u32(util::trim(before.substr(of + 4)));
    if (needing && all) {
        out.need_correction = needing;
        if (!out.photos) {
            out.photos = all;
        }
    }
}

void read_json_report(std::string_view text, RunOutput& out)
{
    if (!text.starts_with('{')) {
        return;
    }
    auto report = util::parse_json(text, util::DuplicateKeys::last_wins);
    if (!report) {
        return;
    }
    out.corrected.reset();
    out.reverted.reset();
    out.collection.reset();
    if (!report->is_object()) {
        return;
    }
    if (auto photos = json_report_count(*report, "photos")) {
        out.photos = photos;
    }
    if (auto corrected = json_report_count(*report, "corrected")) {
        out.corrected = corrected;
    }
    if (auto reverted = json_report_count(*report, "upright_reverted")) {
        out.reverted = reverted;
    }
    if (const util::Json* collection = util::find_member(*report, "collection");
        collection != nullptr && collection->is_string()) {
        out.collection = collection->get<std::string>();
    }
    // Comes after the plain counts because it replaces them: fused 10 and singles 5 give 15 photos
    // and 10 corrected, whatever "photos" and "corrected" said. Missing singles count as 0.
    if (auto fused = json_report_count(*report, "fused")) {
        out.photos = *fused + json_report_count(*report, "singles").value_or(0);
        out.corrected = fused;
    }
}

} // namespace

void RunOutput::add_line(std::string_view line)
{
    std::string text = message_text(line);
    read_photo_count(text, *this);
    read_correction_count(text, *this);
    read_json_report(text, *this);
    // A line without message text leaves the earlier message in place, so blank lines at the end
    // do not erase it.
    if (!text.empty()) {
        last_message = std::string(util::first_characters(text, k_run_error_characters));
    }
    if (line.find("nothing to do") != std::string_view::npos) {
        nothing_to_do = true;
    }
}

RunOutput read_run_output(const std::vector<std::string>& lines)
{
    RunOutput out;
    for (const auto& line : lines) {
        out.add_line(line);
    }
    return out;
}

} // namespace services::photo_qc
