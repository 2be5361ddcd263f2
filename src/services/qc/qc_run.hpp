#pragma once

#include "services/jobs/qc_runs.hpp"
#include "services/qc/run_hooks.hpp"
#include "services/qc/run_output.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {
class Clock;
}

namespace services {
class App;
}

// A QC run: "run-qc.py" on a folder of JPEG files exported from a shoot, started, watched and
// finished.
namespace services::photo_qc {

inline constexpr const char* k_qc_script = "run-qc.py";
inline constexpr const char* k_run_going = "A photo QC run is already going. Try again when it finishes.";
inline constexpr const char* k_quit_before_start = "The app quit before this run could start";

// "jpg" or "jpeg" in any case after the last dot of the final name, that dot not its first
// character.
bool is_jpeg(std::string_view name);
// JPEG entries directly in the folder; 0 when it cannot be read.
std::size_t count_jpegs(const std::filesystem::path& folder);
// The folder's name, or its parent's when it is a "Photos" folder; the whole path when there is
// no name.
std::string shoot_name_from_folder(const std::filesystem::path& folder);

// The cloud wait of a start: from the first online-only file on, every online-only file is
// waited for, asked again each poll, until all are local or the limit has passed. A wait cut
// short because the application is going away fails with "The app quit before this run could
// start".
util::Status wait_for_cloud_files(const std::vector<std::string>& jpegs, const RunHooks& hooks,
                                  const util::Clock& clock);

// Blocking (the cloud wait may last 20 minutes): checks that no run is going, the editing tools,
// the script and the JPEG files (in the folder, else its "Photos" folder), waits for online-only
// files, and for a real run the Lightroom plug-in; then starts the script, records the run as
// running and leaves it to a watcher thread that finishes it. Answers the run's id, or the
// sentence of the check that failed; nothing is recorded then.
util::Result<std::string> start_qc_run(App& app, const std::string& folder,
                                       const std::optional<std::string>& booking_id,
                                       const std::optional<std::string>& collection, bool dry_run);

// Blocking (20 s at most): reports a run's end to the queue it came from, when an API key is
// stored: an in-house run under its job id {error, ok}, a QC run under its booking id. A report
// that gets no answer is logged.
void report_to_queue(App& app, const QcRun& run);

// The end of a run whose child has ended (on the thread that watched it): its counts, status and
// error recorded and saved, then "qc:update", "jobs:update", the notification and the end
// reported to the queue the run came from (the QC queue under its booking id, the in-house
// queue under its job id). An in-house run that found nothing to do or was stopped goes back to
// its queue instead, and off the records, without a notification. A run no longer on record ends
// here silently.
void finish_qc_run(App& app, std::string_view run_id, bool success, const RunOutput& output);

} // namespace services::photo_qc
