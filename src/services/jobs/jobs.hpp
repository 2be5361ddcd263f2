#pragma once

#include "services/app/record_files.hpp"
#include "services/jobs/in_house_records.hpp"
#include "services/records/job_records.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {

class App;

std::string_view job_kind_name(JobKind kind);
std::string_view job_status_name(JobStatus status);

namespace jobs {

// The job that stands for a booking's auto-enhancement when it could not be started.
std::string autoenhance_job_id(std::string_view booking_id);

// The "progress" value of a job or a QC run: the 32-bit fraction written in its shortest
// decimal form, null when absent or not finite.
util::Json progress_value(std::optional<float> progress);
// A record's "progress": null, or any JSON number read as a 32-bit fraction.
util::Result<std::optional<float>> read_progress(const util::Json& record);

// The job as a JSON object, every key present (absent values as null), in field order.
util::Json job_json(const Job& job);
util::Json jobs_json(const std::vector<Job>& jobs);
// The compact array of the "jobs:update" payload and the `jobs_list` answer.
std::string serialize_job_list(const std::vector<Job>& jobs);
// The indented array of "jobs.json" ("[]" when empty).
std::string jobs_file_text(const std::vector<Job>& jobs);

// One record read strictly: `id`, `shoot`, `kind`, `status` and `retryable` required, the
// others null when missing, unknown keys skipped, an unknown kind or status refused.
util::Result<Job> read_job(const util::Json& value);

// "jobs.json" read from its text: one JSON array with only white space after it. A document
// that is not such an array fails; an unreadable record is skipped, not the whole list.
util::Result<RecordsRead<Job>> parse_jobs_file(std::string_view text);

// "jobs.json" in the application data folder, else in ".palomex-qc" under the home folder,
// else under the working folder.
std::filesystem::path jobs_file_path(const App& app);

// Writes the list through "jobs.json.tmp"; failures are ignored. Callers hold the stored
// jobs' lock, so two saves never overlap.
void save_jobs(App& app, const std::vector<Job>& jobs);

// Start-up, once, before any job is added: the stored jobs of "jobs.json" with every running
// job turned failed ("The app quit before this finished"); saved when one changed. A file
// with unreadable records keeps the readable ones and is copied aside before it is next
// written. No event is sent.
void load_jobs(App& app);

// Any thread. Each of these changes the stored jobs under their lock and sends "jobs:update"
// after releasing it.

// Starts a job (running, started now): it replaces a job with the same id in its place, else
// goes first; only the 60 newest finished jobs are kept. Saved.
void add_job(App& app, std::string id, std::string shoot, JobKind kind,
             std::optional<std::string> booking_id);
// Applies the change to the first job with the id, in memory only; nothing for an unknown id.
void update_job(App& app, std::string_view id, const std::function<void(Job&)>& change);
// An import's copy progress, only when the whole percentage moves on from `last_percent`
// (none before the first call): progress and the caption "copying {file} ({done} of {total})".
void update_copy_progress(App& app, std::string_view id, std::uint64_t done, std::uint64_t total,
                          std::string_view file_name, std::optional<std::uint64_t>& last_percent);
// Ends the first job with the id: failed with an error, else done. Saved and sent also when
// no job has the id.
void finish_job(App& app, std::string_view id, std::optional<std::string> summary,
                std::optional<std::string> error);
// Every running import job fails with the text. Saved.
void fail_running_imports(App& app, std::string_view error);
// Removes every job with the id. Saved.
void remove_job(App& app, std::string_view id);
bool is_job_running(App& app, std::string_view id);

// Replaces the QC waiting list unless it holds the same booking ids in the same order.
void set_waiting_list(App& app, std::vector<WaitingShoot> list);
// The mirror entry of one service entry: "running" and "done" keep their state, every other
// status waits.
InHouseMirrorEntry mirror_entry(const photo_qc::InHouseQueued& entry);
// Replaces the in-house mirror unless ids, states, progress, captions and times are the same.
void set_in_house_queue(App& app, const std::vector<photo_qc::InHouseQueued>& entries);

// Builds the job list and sends it as "jobs:update"; never fails.
void emit_jobs_update(App& app);

// Any thread: whether any entry of the job list is running (a stored job, a QC run, or a job of
// the service's in-house queue). Built afresh each time, like the list, but without reading
// the routing records in the shoot folders (their entries never run).
bool any_job_running(App& app);
// The same, counting only the running entries `which` picks.
bool any_job_running(App& app, const std::function<bool(const Job&)>& which);

} // namespace jobs
} // namespace services
