#pragma once

#include "services/service/service_call.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace services {
class App;
}

// The heartbeat of a running run: once a tick it reads the progress file the script keeps and
// carries it into the run's record, to the page (with a picture of the photo being worked on)
// and, for a job of the service's in-house queue, to the service.
namespace services::photo_qc {

// One reading of a progress file: "<fraction> <message>".
struct ProgressReading {
    // Clamped to 0..1.
    float fraction = 0;
    std::string message;
    bool operator==(const ProgressReading&) const = default;
};

// The file's text trimmed, split at its first space; none without a space or when the fraction
// is not a number.
std::optional<ProgressReading> read_progress_text(std::string_view text);

// The photo a message names: the text before " (" when the parentheses after it hold " of "
// ("IMG_0042 (3 of 40)" names "IMG_0042").
std::optional<std::string> photo_named(std::string_view message);
// The counter of a message: what its first parentheses hold, when that holds " of ".
std::optional<std::string> message_counter(std::string_view message);

// Lower-cased file stem to file, from the run folder and then its "RAW" folder: raw files win
// over JPEG and PNG files of the same name, else the first found stays.
std::map<std::string, std::filesystem::path> photo_index(const std::filesystem::path& run_folder);

// A service job's progress is reported when its counter changes, or first, or a minute after
// the last report.
inline constexpr std::chrono::seconds k_progress_report_gap{60};
inline constexpr std::chrono::seconds k_progress_report_timeout{8};

// Starts the heartbeat of a run just recorded as running, on a thread the application waits for
// when it goes away. `job_id` is the service's in-house job of the run, none for other runs.
void spawn_progress_heartbeat(App& app, std::string run_id, std::filesystem::path progress_file,
                              std::optional<std::string> job_id);

// The thread's body: a tick every `tick` until the run is no longer running (or gone from the
// records, or the application goes away); then the progress file is removed.
void progress_heartbeat(App& app, const std::string& run_id, const std::filesystem::path& progress_file,
                        const std::optional<std::string>& job_id, std::chrono::milliseconds tick);

// Blocking (8 s at most): POST {caption, progress} for the in-house job (its id reduced to
// letters, digits and "-"). Any reply counts; only no answer fails.
service::CallResult<util::http::Response>
post_in_house_progress(App& app, std::string_view api_key, std::string_view job_id, const util::Json& body);

} // namespace services::photo_qc
