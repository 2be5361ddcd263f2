/*
 * Keeps the app's stored jobs in memory and in "jobs.json", and sends the page a newly built job
 * list when they change. load_jobs replaces the whole stored list at start-up, so it has to run
 * before anything is added. Later changes run under the stored jobs' lock and, apart from progress
 * updates, are saved before it is released. The QC waiting list and the in-house mirror are
 * replaced whole, without a save. Locks are released before sending, because building the list
 * takes them again.
 */
#include "services/jobs/jobs.hpp"

#include "services/app/app.hpp"
#include "services/jobs/job_list.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/core.h>
#include <mutex>

namespace fs = std::filesystem;

namespace services {

namespace {

// A name's position is the number of its JobKind value, and the name is what "jobs.json" holds, so
// reordering or renaming changes what files already written mean.
constexpr std::array<std::string_view, 5> k_kind_names = {"import", "editing", "straightening", "skies",
                                                          "publishing"};
constexpr std::array<std::string_view, 4> k_status_names = {"waiting", "running", "done", "failed"};

// Finished jobs beyond this many, counted from the front, go when a job is added.
constexpr std::size_t k_kept_finished = 60;

// Held while one "jobs:update" is built and handed to the shell, so that two changes on two
// threads cannot send their lists in the other order and leave the page with the older one.
struct JobsUpdateTurn {
    std::mutex mutex;
};

// Turns the index of the matching name into the enum value: "skies", at index 3 of k_kind_names,
// becomes the JobKind numbered 3. The match is exact, and a text outside the table is an error.
template <class Enum, std::size_t N>
util::Result<Enum> read_name(const util::Json& record, std::string_view key,
                             const std::array<std::string_view, N>& names)
{
    std::string text = PALOMEX_TRY(util::get_string(record, key));
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) {
            return static_cast<Enum>(i);
        }
    }
    return util::fail(fmt::format("unknown variant `{}` for `{}`", text, key));
}

} // namespace

std::string_view job_kind_name(JobKind kind)
{
    return k_kind_names[static_cast<std::size_t>(kind)];
}

std::string_view job_status_name(JobStatus status)
{
    return k_status_names[static_cast<std::size_t>(status)];
}

namespace jobs {

namespace {

std::string now_text(App& app)
{
    return util::format_rfc3339_local(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(app.clock().now_ms())));
}

// Keeps waiting and running jobs wherever they stand, and the first finished ones.
void trim_finished(std::vector<Job>& jobs)
{
    // Counts finished jobs only, since the && skips the increment for the others: with 3 running
    // and 62 finished jobs, the last 2 finished ones go and 63 jobs remain. Captured by reference
    // because the algorithm may copy the predicate.
    std::size_t finished = 0;
    std::erase_if(jobs,
                  [&finished](const Job& job) { return job.finished() && ++finished > k_kept_finished; });
}

void end_job(App& app, Job& job, JobStatus status)
{
    job.status = status;
    job.finished_at = now_text(app);
    job.progress.reset();
    job.caption.reset();
}

// Runs a change of the stored jobs under their lock, saves them with the lock held, then
// sends the job list once the lock is gone.
template <class Change> void change_and_save(App& app, Change change)
{
    {
        // One lock spans the change and the save, so the file receives the lists in the order the
        // changes were made. A change that finds nothing to do still leads to a save and an
        // update.
        auto stored = app.jobs_state().stored.lock();
        change(*stored);
        save_jobs(app, *stored);
    }
    emit_jobs_update(app);
}

} // namespace

// Depends on the booking alone, so adding this job again for the same booking replaces the earlier
// one in add_job.
std::string autoenhance_job_id(std::string_view booking_id)
{
    return fmt::format("autoenhance-{}", booking_id);
}

util::Json progress_value(std::optional<float> progress)
{
    if (!progress || !std::isfinite(*progress)) {
        return nullptr;
    }
    // The float's shortest text, read back as the double that writes out as that same text.
    std::array<char, 32> buffer{};
    // Widening 0.1f directly would write 0.10000000149011612, while "0.1" parsed as a double
    // writes 0.1 again. to_chars adds no terminator, which strtod needs; 32 characters leave room
    // for it.
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), *progress);
    if (error != std::errc()) {
        return static_cast<double>(*progress);
    }
    *end = '\0';
    return std::strtod(buffer.data(), nullptr);
}

util::Result<std::optional<float>> read_progress(const util::Json& record)
{
    auto value = PALOMEX_TRY(util::get_optional_number(record, "progress"));
    if (!value) {
        return std::optional<float>();
    }
    return std::optional<float>(static_cast<float>(*value));
}

// The keys are the ones read_job looks up, so a key renamed here has to be renamed there too.
util::Json job_json(const Job& job)
{
    return util::Json{
        {"id", job.id},
        {"shoot", job.shoot},
        {"bookingId", json_or_null(job.booking_id)},
        {"collection", json_or_null(job.collection)},
        {"kind", job_kind_name(job.kind)},
        {"status", job_status_name(job.status)},
        {"startedAt", json_or_null(job.started_at)},
        {"finishedAt", json_or_null(job.finished_at)},
        {"progress", progress_value(job.progress)},
        {"caption", json_or_null(job.caption)},
        {"summary", json_or_null(job.summary)},
        {"error", json_or_null(job.error)},
        {"folder", json_or_null(job.folder)},
        {"logPath", json_or_null(job.log_path)},
        {"queuePlace", json_or_null(job.queue_place)},
        {"retryable", job.retryable},
    };
}

util::Json jobs_json(const std::vector<Job>& jobs)
{
    util::Json list = util::Json::array();
    for (const auto& job : jobs) {
        list.push_back(job_json(job));
    }
    return list;
}

std::string serialize_job_list(const std::vector<Job>& jobs)
{
    return util::dump_json(jobs_json(jobs));
}

std::string jobs_file_text(const std::vector<Job>& jobs)
{
    return util::dump_json(jobs_json(jobs), 2);
}

util::Result<Job> read_job(const util::Json& value)
{
    PALOMEX_TRY_STATUS(util::expect_object(value, "a job"));
    Job job;
    job.id = PALOMEX_TRY(util::get_string(value, "id"));
    job.shoot = PALOMEX_TRY(util::get_string(value, "shoot"));
    job.booking_id = PALOMEX_TRY(util::get_optional_string(value, "bookingId"));
    job.collection = PALOMEX_TRY(util::get_optional_string(value, "collection"));
    job.kind = PALOMEX_TRY(read_name<JobKind>(value, "kind", k_kind_names));
    job.status = PALOMEX_TRY(read_name<JobStatus>(value, "status", k_status_names));
    job.started_at = PALOMEX_TRY(util::get_optional_string(value, "startedAt"));
    job.finished_at = PALOMEX_TRY(util::get_optional_string(value, "finishedAt"));
    job.progress = PALOMEX_TRY(read_progress(value));
    job.caption = PALOMEX_TRY(util::get_optional_string(value, "caption"));
    job.summary = PALOMEX_TRY(util::get_optional_string(value, "summary"));
    job.error = PALOMEX_TRY(util::get_optional_string(value, "error"));
    job.folder = PALOMEX_TRY(util::get_optional_string(value, "folder"));
    job.log_path = PALOMEX_TRY(util::get_optional_string(value, "logPath"));
    // Looked up first because the place may be missing or null, which leaves it empty. With any
    // other value the read has to yield an unsigned number, or the whole record is refused.
    if (const util::Json* place = util::find_member(value, "queuePlace");
        place != nullptr && !place->is_null()) {
        job.queue_place = PALOMEX_TRY(util::get_unsigned(value, "queuePlace"));
    }
    job.retryable = PALOMEX_TRY(util::get_bool(value, "retryable"));
    return job;
}

util::Result<RecordsRead<Job>> parse_jobs_file(std::string_view text)
{
    return parse_records<Job>(text, read_job);
}

// Tries the same folders in the same order as photo_qc::qc_dir, so "jobs.json" and "qc-runs.json"
// end up side by side.
fs::path jobs_file_path(const App& app)
{
    const auto& paths = app.paths();
    if (paths.app_data) {
        return *paths.app_data / "jobs.json";
    }
    if (paths.home) {
        return *paths.home / ".palomex-qc" / "jobs.json";
    }
    return fs::path(".palomex-qc") / "jobs.json";
}

void save_jobs(App& app, const std::vector<Job>& jobs)
{
    (void)write_record(app, jobs_file_path(app), jobs_file_text(jobs));
}

void load_jobs(App& app)
{
    std::vector<Job> jobs = load_records<Job>(app, jobs_file_path(app), "jobs", read_job);
    bool changed = false;
    for (auto& job : jobs) {
        // A job saved as running belongs to a session that has ended, so it is closed here.
        // Waiting jobs are kept as they are.
        if (job.status == JobStatus::running) {
            end_job(app, job, JobStatus::failed);
            job.error = "The app quit before this finished";
            changed = true;
        }
    }
    // Taken before the save because save_jobs expects it held. The move into the store comes last,
    // since it empties the list being written.
    auto stored = app.jobs_state().stored.lock();
    if (changed) {
        save_jobs(app, jobs);
    }
    *stored = std::move(jobs);
}

// A repeated id replaces the whole record, so the finish time, summary and error of an earlier
// attempt are gone once it runs again.
void add_job(App& app, std::string id, std::string shoot, JobKind kind, std::optional<std::string> booking_id)
{
    Job job;
    job.id = std::move(id);
    job.shoot = std::move(shoot);
    job.kind = kind;
    job.booking_id = std::move(booking_id);
    job.status = JobStatus::running;
    job.started_at = now_text(app);
    change_and_save(app, [&job](std::vector<Job>& jobs) {
        auto same = std::find_if(jobs.begin(), jobs.end(), [&job](const Job& j) { return j.id == job.id; });
        if (same != jobs.end()) {
            *same = std::move(job);
        } else {
            jobs.insert(jobs.begin(), std::move(job));
        }
        trim_finished(jobs);
    });
}

// The change runs with the stored jobs' lock held, so it must not call functions that take it,
// such as is_job_running. What it alters reaches the file with the next save made for another
// reason.
void update_job(App& app, std::string_view id, const std::function<void(Job&)>& change)
{
    {
        auto stored = app.jobs_state().stored.lock();
        auto it = std::find_if(stored->begin(), stored->end(), [id](const Job& j) { return j.id == id; });
        if (it == stored->end()) {
            return;
        }
        change(*it);
    }
    emit_jobs_update(app);
}

// The caller keeps last_percent between calls and starts it empty for each import, which lets the
// first call through. With 1000 files, 11 and 12 done both give 1 percent, so the second call is
// dropped without building a list.
void update_copy_progress(App& app, std::string_view id, std::uint64_t done, std::uint64_t total,
                          std::string_view file_name, std::optional<std::uint64_t>& last_percent)
{
    // Avoids a division by zero: 0 of 0 gives 0 percent, while the caption still shows the real
    // total.
    std::uint64_t whole = std::max<std::uint64_t>(total, 1);
    std::uint64_t percent = done * 100 / whole;
    if (last_percent == percent) {
        return;
    }
    last_percent = percent;
    update_job(app, id, [&](Job& job) {
        job.progress = static_cast<float>(static_cast<double>(done) / static_cast<double>(whole));
        job.caption = fmt::format("copying {} ({} of {})", file_name, done, total);
    });
}

void finish_job(App& app, std::string_view id, std::optional<std::string> summary,
                std::optional<std::string> error)
{
    change_and_save(app, [&](std::vector<Job>& jobs) {
        auto it = std::find_if(jobs.begin(), jobs.end(), [id](const Job& j) { return j.id == id; });
        if (it == jobs.end()) {
            return;
        }
        // The presence of an error decides, not its text, so an empty one still means failed.
        // Summary and error are both overwritten, so an absent one clears what was there.
        end_job(app, *it, error ? JobStatus::failed : JobStatus::done);
        it->summary = std::move(summary);
        it->error = std::move(error);
    });
}

void fail_running_imports(App& app, std::string_view error)
{
    change_and_save(app, [&](std::vector<Job>& jobs) {
        for (auto& job : jobs) {
            if (job.kind == JobKind::import && job.status == JobStatus::running) {
                end_job(app, job, JobStatus::failed);
                job.error = std::string(error);
            }
        }
    });
}

void remove_job(App& app, std::string_view id)
{
    change_and_save(app, [id](std::vector<Job>& jobs) {
        std::erase_if(jobs, [id](const Job& j) { return j.id == id; });
    });
}

// Looks at the stored jobs alone and answers for the moment of the lock, so the job may end before
// the caller acts on the result.
bool is_job_running(App& app, std::string_view id)
{
    auto stored = app.jobs_state().stored.lock();
    return std::any_of(stored->begin(), stored->end(),
                       [id](const Job& j) { return j.id == id && j.status == JobStatus::running; });
}

void set_waiting_list(App& app, std::vector<WaitingShoot> list)
{
    {
        auto waiting = app.jobs_state().waiting.lock();
        // Sizes are compared first because std::equal with a single end for the second list would
        // read past it if it were shorter. A list that differs only in fields other than the
        // booking id leaves the old entries and sends nothing.
        bool same =
            waiting->size() == list.size() && std::equal(waiting->begin(), waiting->end(), list.begin(),
                                                         [](const WaitingShoot& a, const WaitingShoot& b) {
                                                             return a.booking_id == b.booking_id;
                                                         });
        if (same) {
            return;
        }
        *waiting = std::move(list);
    }
    emit_jobs_update(app);
}

InHouseMirrorEntry mirror_entry(const photo_qc::InHouseQueued& entry)
{
    InHouseMirrorEntry mirror;
    mirror.job_id = entry.job_id;
    mirror.shoot = entry.shoot;
    mirror.collection = entry.collection;
    mirror.booking_id = entry.booking_id;
    mirror.caption = entry.caption;
    mirror.progress_at = entry.progress_at;
    mirror.finished_at = entry.finished_at;
    mirror.progress = entry.progress;
    mirror.priority = entry.priority;
    mirror.queued_at = entry.queued_at;
    // Any status other than these two falls back to waiting. Offered is narrower, as it needs
    // exactly the default status.
    mirror.state = entry.status == "running" ? InHouseMirrorEntry::State::running
                   : entry.status == "done"  ? InHouseMirrorEntry::State::done
                                             : InHouseMirrorEntry::State::waiting;
    mirror.offered = entry.status == photo_qc::default_in_house_status();
    return mirror;
}

void set_in_house_queue(App& app, const std::vector<photo_qc::InHouseQueued>& entries)
{
    std::vector<InHouseMirrorEntry> fresh;
    fresh.reserve(entries.size());
    for (const auto& entry : entries) {
        fresh.push_back(mirror_entry(entry));
    }
    // Shoot, collection and booking id are left out, so a difference in those alone does not
    // replace the mirror. A field whose change has to reach the page belongs in this comparison.
    auto same_work = [](const InHouseMirrorEntry& a, const InHouseMirrorEntry& b) {
        return a.job_id == b.job_id && a.state == b.state && a.progress == b.progress &&
               a.caption == b.caption && a.progress_at == b.progress_at && a.finished_at == b.finished_at &&
               a.offered == b.offered && a.priority == b.priority && a.queued_at == b.queued_at;
    };
    {
        auto mirror = app.jobs_state().in_house.lock();
        if (mirror->size() == fresh.size() &&
            std::equal(mirror->begin(), mirror->end(), fresh.begin(), same_work)) {
            return;
        }
        *mirror = std::move(fresh);
    }
    emit_jobs_update(app);
}

void emit_jobs_update(App& app)
{
    // Taken before the list is built, not just around the sending, so a list sent later is also
    // built later. Callers must hold none of the source locks, because the build takes them inside
    // this one.
    std::lock_guard turn(app.state<JobsUpdateTurn>().mutex);
    app.emit("jobs:update", jobs_json(build_job_list(app)));
}

} // namespace jobs
} // namespace services
