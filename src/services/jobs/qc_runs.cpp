/*
 * Keeps the recent QC runs, newest first, in memory and in "qc-runs.json", tells the page and the
 * user about them, and looks after the child process of a run. The list in qc_state is shared and
 * changed under its lock, which is released before the job list is built from it. A child is
 * registered first, may then be stopped by a signal, and is forgotten under the running child's
 * lock before it is reaped; that order keeps a stop from reaching an unrelated process.
 */
#include "services/jobs/qc_runs.hpp"

#include "platform/notifications.hpp"
#include "services/app/app.hpp"
#include "services/jobs/jobs.hpp"
#include "services/records/shoot_folder.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <date/tz.h>
#include <fmt/core.h>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace services {

namespace {

constexpr std::array<std::string_view, 3> k_run_status_names = {"running", "done", "failed"};

// The upper bound lets the cast below keep the whole number. A missing count stays empty and is
// later shown as "?".
util::Result<std::optional<std::uint32_t>> read_run_count(const util::Json& record, std::string_view key)
{
    auto count = PALOMEX_TRY(util::get_optional_unsigned_up_to(record, key, UINT32_MAX, "u32"));
    return count ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*count)) : std::nullopt;
}

util::Result<QcRunStatus> read_run_status(const util::Json& record)
{
    std::string text = PALOMEX_TRY(util::get_string(record, "status"));
    for (std::size_t i = 0; i < k_run_status_names.size(); ++i) {
        if (k_run_status_names[i] == text) {
            return static_cast<QcRunStatus>(i);
        }
    }
    return util::fail(fmt::format("unknown variant `{}` for `status`", text));
}

std::string count_text(const std::optional<std::uint32_t>& count)
{
    return count ? std::to_string(*count) : std::string("?");
}

} // namespace

std::string_view qc_run_status_name(QcRunStatus status)
{
    return k_run_status_names[static_cast<std::size_t>(status)];
}

namespace photo_qc {

// Serves both the "qc:update" event and the records of the file, so a key changed here affects the
// page as well as read_qc_run, which looks up the same keys.
util::Json qc_run_json(const QcRun& run)
{
    return util::Json{
        {"id", run.id},
        {"shoot", run.shoot},
        {"folder", run.folder},
        {"bookingId", json_or_null(run.booking_id)},
        {"jobId", json_or_null(run.job_id)},
        {"dryRun", run.dry_run},
        {"status", qc_run_status_name(run.status)},
        {"startedAt", run.started_at},
        {"finishedAt", json_or_null(run.finished_at)},
        {"photos", json_or_null(run.photos)},
        {"needCorrection", json_or_null(run.need_correction)},
        {"corrected", json_or_null(run.corrected)},
        {"reverted", json_or_null(run.reverted)},
        {"collection", json_or_null(run.collection)},
        {"error", json_or_null(run.error)},
        {"logPath", run.log_path},
        {"lastLine", json_or_null(run.last_line)},
        {"progress", jobs::progress_value(run.progress)},
        {"caption", json_or_null(run.caption)},
        {"kind", json_or_null(run.kind)},
    };
}

util::Json qc_runs_json(const std::vector<QcRun>& runs)
{
    util::Json list = util::Json::array();
    for (const auto& run : runs) {
        list.push_back(qc_run_json(run));
    }
    return list;
}

std::string qc_runs_file_text(const std::vector<QcRun>& runs)
{
    return util::dump_json(qc_runs_json(runs), 2);
}

// Asks for more than read_job does: folder, start time and log path have to be there, or the
// record is refused.
util::Result<QcRun> read_qc_run(const util::Json& value)
{
    PALOMEX_TRY_STATUS(util::expect_object(value, "a QC run"));
    QcRun run;
    run.id = PALOMEX_TRY(util::get_string(value, "id"));
    run.shoot = PALOMEX_TRY(util::get_string(value, "shoot"));
    run.folder = PALOMEX_TRY(util::get_string(value, "folder"));
    run.booking_id = PALOMEX_TRY(util::get_optional_string(value, "bookingId"));
    run.job_id = PALOMEX_TRY(util::get_optional_string(value, "jobId"));
    run.dry_run = PALOMEX_TRY(util::get_bool(value, "dryRun"));
    run.status = PALOMEX_TRY(read_run_status(value));
    run.started_at = PALOMEX_TRY(util::get_string(value, "startedAt"));
    run.finished_at = PALOMEX_TRY(util::get_optional_string(value, "finishedAt"));
    run.photos = PALOMEX_TRY(read_run_count(value, "photos"));
    run.need_correction = PALOMEX_TRY(read_run_count(value, "needCorrection"));
    run.corrected = PALOMEX_TRY(read_run_count(value, "corrected"));
    run.reverted = PALOMEX_TRY(read_run_count(value, "reverted"));
    run.collection = PALOMEX_TRY(util::get_optional_string(value, "collection"));
    run.error = PALOMEX_TRY(util::get_optional_string(value, "error"));
    run.log_path = PALOMEX_TRY(util::get_string(value, "logPath"));
    run.last_line = PALOMEX_TRY(util::get_optional_string(value, "lastLine"));
    run.progress = PALOMEX_TRY(jobs::read_progress(value));
    run.caption = PALOMEX_TRY(util::get_optional_string(value, "caption"));
    run.kind = PALOMEX_TRY(util::get_optional_string(value, "kind"));
    return run;
}

util::Result<RecordsRead<QcRun>> parse_qc_runs_file(std::string_view text)
{
    return parse_records<QcRun>(text, read_qc_run);
}

fs::path qc_dir(const App& app)
{
    const auto& paths = app.paths();
    if (paths.app_data) {
        return *paths.app_data;
    }
    if (paths.home) {
        return *paths.home / ".palomex-qc";
    }
    return ".palomex-qc";
}

// Makes the folder but not the file. A failure to make it does not throw, and the path is returned
// all the same.
fs::path progress_file_path(const App& app, std::string_view run_id)
{
    fs::path folder = qc_dir(app) / "qc-progress";
    std::error_code ec;
    fs::create_directories(folder, ec);
    return folder / (std::string(run_id) + ".txt");
}

void rotate_run_logs(const fs::path& folder, std::size_t keep)
{
    struct Log {
        fs::file_time_type written;
        fs::path path;
    };
    std::vector<Log> logs;
    std::error_code ec;
    // With the error code forms, a missing or unreadable folder ends the loop instead of throwing.
    // Each entry has an error of its own, so one bad entry is passed over and the rest are still
    // read.
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_error;
        // is_regular_file follows links, so a link to a log would pass it; the second test leaves
        // links out of both the count and the removal.
        if (it->path().extension() != ".log" || !it->is_regular_file(entry_error) ||
            it->is_symlink(entry_error)) {
            continue;
        }
        auto written = it->last_write_time(entry_error);
        if (!entry_error) {
            logs.push_back({written, it->path()});
        }
    }
    if (logs.size() <= keep) {
        return;
    }
    std::sort(logs.begin(), logs.end(), [](const Log& a, const Log& b) {
        return a.written != b.written ? a.written < b.written : a.path < b.path;
    });
    // Removes the oldest until keep are left: with 13 logs and keep 10, indexes 0, 1 and 2 go. A
    // file that cannot be removed is passed over.
    for (std::size_t i = 0; i + keep < logs.size(); ++i) {
        fs::remove(logs[i].path, ec);
    }
}

// May delete an old log, so it is for starting a run, not for finding an earlier run's log.
// k_kept_run_logs must be at least 1, or the subtraction would give a huge limit that removes
// nothing.
fs::path run_log_path(const App& app, std::string_view run_id)
{
    fs::path folder = qc_dir(app) / "qc-logs";
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Room for the new one among the logs kept.
    rotate_run_logs(folder, k_kept_run_logs - 1);
    return folder / (std::string(run_id) + ".log");
}

std::string now_rfc3339(App& app)
{
    return util::format_rfc3339_local(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(app.clock().now_ms())));
}

// Local time to the millisecond, with the milliseconds padded to three digits: at 14:07:09 and 42
// ms the id ends in "-140709042". The fixed width makes ids sort by local time as text. Two calls
// in the same millisecond give the same id.
std::string new_run_id(App& app)
{
    auto instant =
        std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(app.clock().now_ms()));
    auto local = date::make_zoned(util::local_zone(), instant).get_local_time();
    // Cut to whole seconds because %S would otherwise print the fraction too, as "09.042".
    auto second = date::floor<std::chrono::seconds>(local);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(local - second).count();
    return date::format("%Y%m%d-%H%M%S", second) + fmt::format("{:03}", millis);
}

// Drops one leading tag: "[3/10] straightening a.jpg" becomes "straightening a.jpg". A line that
// has no "] " after its opening bracket is kept whole, only trimmed.
std::string message_text(std::string_view line)
{
    if (line.starts_with('[')) {
        if (std::size_t end = line.find("] "); end != std::string_view::npos) {
            return std::string(util::trim(line.substr(end + 2)));
        }
    }
    return std::string(util::trim(line));
}

// Callers hold the runs' lock, so two writes of the file cannot overlap. A failed write is ignored
// and the list in memory stands.
void save_qc_runs(App& app, const std::vector<QcRun>& runs)
{
    (void)write_record(app, qc_dir(app) / "qc-runs.json", qc_runs_file_text(runs));
}

// The list is handed back, and putting it into qc_state is left to the caller. The lock below is
// held for the write alone, as the list is still local.
std::vector<QcRun> load_qc_runs(App& app)
{
    std::vector<QcRun> runs = load_records<QcRun>(app, qc_dir(app) / "qc-runs.json", "qc", read_qc_run);
    bool changed = false;
    for (auto& run : runs) {
        if (run.status == QcRunStatus::running) {
            run.status = QcRunStatus::failed;
            run.error = k_quit_error;
            run.finished_at = now_rfc3339(app);
            changed = true;
        }
    }
    if (changed) {
        auto held = app.qc_state().runs.lock();
        save_qc_runs(app, runs);
    }
    return runs;
}

// Compares whole texts, so rewording one of the constants would stop runs saved with the old text
// from being recognised.
bool is_interruption_error(const std::optional<std::string>& error)
{
    return error && std::find(k_interruption_errors.begin(), k_interruption_errors.end(), *error) !=
                        k_interruption_errors.end();
}

// Goes by the error text without looking at the status, and returns copies, so the caller can work
// on them without the runs' lock.
std::vector<QcRun> find_interrupted_in_house_runs(const std::vector<QcRun>& runs)
{
    std::vector<QcRun> found;
    for (const auto& run : runs) {
        if (run.in_house() && is_interruption_error(run.error)) {
            found.push_back(run);
        }
    }
    return found;
}

void push_recent_run(std::vector<QcRun>& runs, QcRun run)
{
    runs.insert(runs.begin(), std::move(run));
}

void truncate_recent_runs(std::vector<QcRun>& runs)
{
    // Without this test, resize would lengthen a short list with blank runs. Cutting the end drops
    // the oldest, as push_recent_run adds at the front.
    if (runs.size() > k_recent_runs) {
        runs.resize(k_recent_runs);
    }
}

// Adds the run without looking for one with the same id, so recording an id twice lists it twice.
// The events wait until the lock is gone, because building the job list reads the runs.
void record_qc_run(App& app, const QcRun& run)
{
    {
        auto runs = app.qc_state().runs.lock();
        push_recent_run(*runs, run);
        truncate_recent_runs(*runs);
        save_qc_runs(app, *runs);
    }
    emit_qc_update(app, run);
    jobs::emit_jobs_update(app);
    // What a failed run says names no editor.
    if (run.status == QcRunStatus::failed) {
        notify_run_finished(run, false);
    }
}

// Saves but sends no event, so a caller that wants the page to follow has to send one.
void remove_qc_run(App& app, std::string_view run_id)
{
    auto runs = app.qc_state().runs.lock();
    std::erase_if(*runs, [run_id](const QcRun& run) { return run.id == run_id; });
    save_qc_runs(app, *runs);
}

bool qc_run_active(App& app)
{
    if (app.qc_state().slot_taken.snapshot()) {
        return true;
    }
    auto runs = app.qc_state().runs.lock();
    return std::any_of(runs->begin(), runs->end(),
                       [](const QcRun& run) { return run.status == QcRunStatus::running; });
}

void set_last_line(App& app, std::string_view run_id, std::string_view line)
{
    auto runs = app.qc_state().runs.lock();
    auto it =
        std::find_if(runs->begin(), runs->end(), [run_id](const QcRun& run) { return run.id == run_id; });
    // The tag is dropped before the test, so a tagged line whose message starts with a brace is
    // skipped like a bare one and the earlier last line stays. The result is neither saved nor
    // sent here.
    std::string text = message_text(line);
    if (it != runs->end() && !text.starts_with('{')) {
        it->last_line = std::move(text);
    }
}

// Clears the retry time in both cases, so a retry time has to be set after this call, not before
// it.
void set_queue_available(App& app, bool available)
{
    app.qc_state().queue_available.replace(available ? QueueAvailability::yes : QueueAvailability::no);
    app.qc_state().queue_retry_ms.replace(std::nullopt);
}

void set_queue_retry(App& app, std::optional<std::int64_t> retry_ms)
{
    app.qc_state().queue_retry_ms.replace(retry_ms);
}

// Holds one child at a time. Register it before waiting for it: wait_for_run_child clears the
// entry, and one made after that would keep naming an ended process.
void set_running_child(App& app, std::string run_id, pid_t pid)
{
    app.qc_state().running_child.replace(QcChild{std::move(run_id), pid});
}

std::vector<QcRun> qc_runs_snapshot(App& app)
{
    return app.qc_state().runs.snapshot();
}

// An empty result does not mean that nothing was stopped: a child whose run is not in the list is
// signalled too, but has no shoot to return.
std::optional<std::string> stop_running_child(App& app)
{
    auto child = app.qc_state().running_child.snapshot();
    if (!child) {
        return std::nullopt;
    }
    std::optional<std::string> shoot;
    for (const auto& run : qc_runs_snapshot(app)) {
        if (run.id == child->run_id) {
            shoot = run.shoot;
            break;
        }
    }
    // Marked before the signal, so that code seeing the child end can already tell which run was
    // stopped.
    app.qc_state().stopped_run.replace(child->run_id);
    // The waiter forgets the child under this lock before it reaps it, so while the child is
    // still registered here its process id cannot have been handed to another process.
    auto registered = app.qc_state().running_child.lock();
    // The child may have ended or been replaced since the copy was taken, so it must still be the
    // registered one. A pid of 0 or -1 would make kill signal a whole group or every process it
    // may reach.
    if (*registered == child && child->pid > 0) {
        ::kill(child->pid, SIGTERM);
    }
    return shoot;
}

namespace {

// Waits until the child has ended, leaving it to be reaped, then forgets it as the running child.
bool observe_end(App& app, pid_t pid)
{
    siginfo_t info{};
    int observed;
    do {
        // WNOWAIT leaves the ended child as a zombie, which keeps its process id reserved until it
        // is reaped. A wait interrupted by a signal is started again.
        observed = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (observed != 0 && errno == EINTR);
    auto registered = app.qc_state().running_child.lock();
    if (*registered && (*registered)->pid == pid) {
        registered->reset();
    }
    return observed == 0;
}

} // namespace

// Blocks until the child ends and gives the raw wait status, to be read with WIFEXITED and its
// relatives: exit code 1 arrives as 256, an end by SIGTERM as 15.
std::optional<int> wait_for_run_child(App& app, pid_t pid)
{
    if (!observe_end(app, pid)) {
        return std::nullopt;
    }
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != pid) {
        return std::nullopt;
    }
    return status;
}

// The object's own wait does the reaping, after the registration is gone, and its -1 becomes an
// empty result.
std::optional<int> wait_for_run_child(App& app, util::ChildProcess& child)
{
    if (!observe_end(app, child.pid())) {
        return std::nullopt;
    }
    int status = child.wait();
    return status == -1 ? std::nullopt : std::optional(status);
}

void emit_qc_update(App& app, const QcRun& run)
{
    app.emit("qc:update", qc_run_json(run));
}

// Sends the line as it came, with its tag and including the lines set_last_line skips.
void emit_qc_progress(App& app, std::string_view run_id, std::string_view line)
{
    app.emit("qc:progress", util::Json{{"runId", run_id}, {"line", line}});
}

std::optional<std::pair<std::string, std::string>> run_finished_notice(const QcRun& run, bool with_lightroom)
{
    std::string shoot = shoot_folder::short_name(run.shoot);
    std::string error = run.error.value_or("the run failed");
    if (run.in_house()) {
        switch (run.status) {
        case QcRunStatus::running:
            return std::nullopt;
        case QcRunStatus::failed:
            return std::pair{std::string("In-house shoot needs attention"),
                             fmt::format("{}: {}", shoot, error)};
        case QcRunStatus::done:
            return std::pair{std::string(with_lightroom ? "Shoot ready in Lightroom" : "Shoot edited"),
                             fmt::format("{}: {} images to review", shoot, count_text(run.photos))};
        }
    }
    // In-house runs have returned by now. For the others a running status lands here as well, so
    // ask for the notice only once such a run has ended.
    if (run.status != QcRunStatus::done) {
        return std::pair{std::string("Photo QC needs attention"), fmt::format("{}: {}", shoot, error)};
    }
    if (run.dry_run) {
        return std::pair{std::string("Photo QC test finished"),
                         fmt::format("{}: {} of {} need straightening", shoot,
                                     count_text(run.need_correction), count_text(run.photos))};
    }
    // Tests that a count is present, not that it is above zero: 0 gives "0 of 30 corrected" for 30
    // photos, and only a missing count leads to the last notice.
    if (run.corrected) {
        return std::pair{std::string("Photos straightened"),
                         fmt::format("{}: {} of {} corrected{}", shoot, count_text(run.corrected),
                                     count_text(run.photos), with_lightroom ? ", ready in Lightroom" : "")};
    }
    return std::pair{std::string("Photo QC finished"),
                     fmt::format("{}: nothing needed straightening", shoot)};
}

void notify_run_finished(const QcRun& run, bool with_lightroom)
{
    if (auto notice = run_finished_notice(run, with_lightroom)) {
        platform::show_notification(notice->first, notice->second);
    }
}

} // namespace photo_qc
} // namespace services
