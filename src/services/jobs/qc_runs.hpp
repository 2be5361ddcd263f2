#pragma once

#include "services/app/record_files.hpp"
#include "services/records/qc_state.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace services {

class App;

std::string_view qc_run_status_name(QcRunStatus status);

namespace photo_qc {

inline constexpr std::size_t k_recent_runs = 50;
inline constexpr const char* k_switched_off_error =
    "Editing on this computer was switched off part way through this run";
inline constexpr const char* k_quit_error = "The app quit before this run finished";

// The run as a JSON object with all 20 keys in order, absent values as null.
util::Json qc_run_json(const QcRun& run);
util::Json qc_runs_json(const std::vector<QcRun>& runs);
// The indented array of "qc-runs.json".
std::string qc_runs_file_text(const std::vector<QcRun>& runs);
// One record read strictly: keys in any order, unknown keys skipped, the seven required ones
// present; a bad status or a count outside 32 bits refused.
util::Result<QcRun> read_qc_run(const util::Json& value);

// "qc-runs.json" from its text: a document that is not one JSON array fails; an unreadable
// record is skipped, not the whole list.
util::Result<RecordsRead<QcRun>> parse_qc_runs_file(std::string_view text);

// The folder of the QC files: the application data folder, else ".palomex-qc" under the home
// folder, else ".palomex-qc" under the working folder.
std::filesystem::path qc_dir(const App& app);
// "qc-progress/<run id>.txt" in the QC folder, the folder made first (failure ignored).
std::filesystem::path progress_file_path(const App& app, std::string_view run_id);
// How many run logs "qc-logs" keeps: more than the runs on record.
inline constexpr std::size_t k_kept_run_logs = 60;

// Removes the logs (".log" files, links left alone) of the folder that were written longest ago,
// until `keep` are left.
void rotate_run_logs(const std::filesystem::path& folder, std::size_t keep);

// "qc-logs/<run id>.log" in the QC folder, the folder made first (failure ignored), and the
// oldest logs removed so that the new one is among the k_kept_run_logs there.
std::filesystem::path run_log_path(const App& app, std::string_view run_id);

// The local time now as RFC 3339 text with its offset, a fraction only when not zero.
std::string now_rfc3339(App& app);
// A run id: the local time now as "%Y%m%d-%H%M%S" and three digits of milliseconds.
std::string new_run_id(App& app);

// The text of an output line after its "[tag] ", trimmed.
std::string message_text(std::string_view line);

// Writes the runs through "qc-runs.json.tmp"; failures are ignored. Callers hold the lock of
// the runs.
void save_qc_runs(App& app, const std::vector<QcRun>& runs);

// Start-up: the runs of "qc-runs.json" with every running one turned failed ("The app quit
// before this run finished"), saved when one changed; a file with unreadable records keeps
// the readable ones and is copied aside before it is next written. Answers the list; the
// caller puts it into QcState.
std::vector<QcRun> load_qc_runs(App& app);

// The interruption texts an in-house run stopped part way carries as its error; the last is
// what records written by earlier versions say for the first.
inline constexpr std::array<std::string_view, 4> k_interruption_errors = {
    k_switched_off_error, "Automation was switched off part way through this run", k_quit_error,
    "Editing on this Mac was switched off part way through this run"};

// Whether a run's error is one of the interruption texts, whole text and case.
bool is_interruption_error(const std::optional<std::string>& error);

// Copies of the in-house runs that were stopped part way (their error is an interruption
// text), in record order.
std::vector<QcRun> find_interrupted_in_house_runs(const std::vector<QcRun>& runs);

// The two list steps of an insertion, under the lock of the runs.
void push_recent_run(std::vector<QcRun>& runs, QcRun run);
void truncate_recent_runs(std::vector<QcRun>& runs);

// Any thread: inserts the run first (keeping 50), saves, then sends "qc:update" and
// "jobs:update", and notifies when the run failed.
void record_qc_run(App& app, const QcRun& run);
// Removes every run with the id and saves.
void remove_qc_run(App& app, std::string_view run_id);
// A run is recorded as running, or a start holds the run slot.
bool qc_run_active(App& app);
// Sets `lastLine` of the first run with the id to the line's message text; memory only. The
// run's closing report (a JSON object, read into its counts) is no line for a person and
// leaves the last line as it was.
void set_last_line(App& app, std::string_view run_id, std::string_view line);
void set_queue_available(App& app, bool available);
// The queue read failed and is tried again `retry_ms`; none once it answers again.
void set_queue_retry(App& app, std::optional<std::int64_t> retry_ms);
void set_running_child(App& app, std::string run_id, pid_t pid);
std::vector<QcRun> qc_runs_snapshot(App& app);

// Stops the run going on this Mac (SIGTERM to its child), noting it as stopped, and answers
// that run's shoot (none when the run is not on record, or no run is going). The signal is
// sent only while the child is still registered, and a child is forgotten before it is reaped
// (wait_for_run_child), so a process id that may have been reused is never signalled.
std::optional<std::string> stop_running_child(App& app);

// The thread that waits for a run's child: waits until it has ended without reaping it,
// forgets it as the running child, and only then reaps it. Answers the wait status.
std::optional<int> wait_for_run_child(App& app, pid_t pid);
std::optional<int> wait_for_run_child(App& app, util::ChildProcess& child);

void emit_qc_update(App& app, const QcRun& run);
void emit_qc_progress(App& app, std::string_view run_id, std::string_view line);

// The notification that says how a run ended (title, body); none for a running in-house run.
// It names Lightroom only where Lightroom did the work; without it the shipped scripts did.
std::optional<std::pair<std::string, std::string>> run_finished_notice(const QcRun& run, bool with_lightroom);
void notify_run_finished(const QcRun& run, bool with_lightroom);

} // namespace photo_qc
} // namespace services
