/*
 * Starts the photo QC script on a shoot's JPEG folder, leaves the child to a watcher thread and,
 * when it ends, records the outcome and tells the queue the run came from. A start holds the run
 * slot through its checks and the cloud wait until the running record is saved. The thread that
 * starts the child also watches it: it hands back the process id, waits for a go, then follows the
 * child to its end and finishes the run. Start and finish meet in the application's QC state: the
 * run list, the running child and the mark of a stopped run.
 */
#include "services/qc/qc_run.hpp"

#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/jobs/jobs.hpp"
#include "services/lightroom/lightroom_desktop.hpp"
#include "services/lightroom/lightroom_heartbeat.hpp"
#include "services/qc/in_house_queue.hpp"
#include "services/qc/in_house_requeue.hpp"
#include "services/qc/progress_heartbeat.hpp"
#include "services/qc/qc_queue.hpp"
#include "services/qc/run_child.hpp"
#include "services/qc/run_slot.hpp"
#include "services/tools/editing_tools.hpp"
#include "services/tools/photo_qc.hpp"
#include "util/clock.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <fmt/core.h>
#include <future>
#include <memory>

namespace fs = std::filesystem;

namespace services::photo_qc {

namespace {

// Only A to Z are folded, so the locale plays no part; other bytes, such as those of accented
// letters, must match exactly.
bool same_ascii_letters(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// The names of a path's parts, "." parts left out, as a path compares part by part.
std::vector<std::string> run_folder_parts(const fs::path& path)
{
    auto parts = util::path_components(path.native());
    std::erase(parts, ".");
    return parts;
}

util::Status tools_refusal(const EditingToolsStatus& tools)
{
    // An ok status without a path is refused too, which is why start_qc_run may dereference the
    // path once this has passed.
    if (tools.ok && tools.path) {
        return {};
    }
    return util::fail(tools_not_ready_sentence(tools));
}

util::Result<fs::path> choose_jpeg_folder(const std::string& folder)
{
    // The folder itself wins even when its "Photos" folder holds JPEGs as well; the two are not
    // combined. An unreadable folder counts as 0 and ends in the same sentence as an empty one.
    if (count_jpegs(folder) > 0) {
        return fs::path(folder);
    }
    fs::path photos = fs::path(folder) / "Photos";
    if (count_jpegs(photos) > 0) {
        return photos;
    }
    return util::fail(fmt::format("No JPEGs in {}", folder));
}

util::Result<std::vector<std::string>> list_jpegs(const fs::path& folder)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // Opening is checked again here, so a folder that became unreadable after it was counted gives
    // the system's reason instead of an empty list.
    if (ec) {
        return util::fail(fmt::format("Couldn't read {}: {}", util::path_text(folder), ec.message()));
    }
    std::vector<std::string> jpegs;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (is_jpeg(it->path().filename().native())) {
            jpegs.push_back(it->path().native());
        }
    }
    return jpegs;
}

std::string qc_run_shoot_name(const std::optional<std::string>& collection, const fs::path& jpeg_folder)
{
    // A blank collection counts as none. script_command makes the same test, so a run named after
    // its folder is also one started without "--collection".
    if (collection) {
        if (auto name = util::trim(*collection); !name.empty()) {
            return std::string(name);
        }
    }
    return shoot_name_from_folder(jpeg_folder);
}

util::SpawnOptions script_command(const std::string& python, const fs::path& script,
                                  const fs::path& jpeg_folder, const fs::path& progress,
                                  const std::optional<std::string>& collection, bool dry_run)
{
    util::SpawnOptions command;
    command.program = python;
    // "-u" turns off Python's output buffering, so the script's lines can be read as they are
    // printed instead of in late blocks.
    command.args = photo_qc::isolated_python_args(
        {"-u", script.native(), jpeg_folder.native(), "--progress", progress.native()});
    if (collection) {
        if (auto name = util::trim(*collection); !name.empty()) {
            command.args.emplace_back("--collection");
            command.args.emplace_back(name);
        }
    }
    if (dry_run) {
        command.args.emplace_back("--dry-run");
    }
    command.env["PYTHONUNBUFFERED"] = "1";
    // The script works on the shoot: it must not go on after the program, killed or not, has
    // given the run up (a new start would mark it failed and may run on the same folder).
    command.end_with_starter = true;
    return command;
}

// A child started by its watcher's thread, so that it ends with that thread: what the start gave,
// then whether the run was recorded and the watch may begin.
struct ChildLaunch {
    // Set once by the watcher: the child's process id, or why it could not start.
    std::promise<util::Result<pid_t>> started;
    // Set once through LaunchGo: true to watch the child, false to give it up.
    std::promise<bool> go;
};

// Tells the watcher to stop when the start goes no further.
class LaunchGo {
  public:
    explicit LaunchGo(ChildLaunch& launch) : m_launch(launch) {}
    // A promise takes one value only, hence the check. The watcher holds its own share of the
    // launch, so the promise would outlive an abandoned start, and without this answer the thread
    // would wait forever.
    ~LaunchGo()
    {
        if (!m_sent) {
            m_launch.go.set_value(false);
        }
    }
    LaunchGo(const LaunchGo&) = delete;
    LaunchGo& operator=(const LaunchGo&) = delete;

    void go()
    {
        m_sent = true;
        m_launch.go.set_value(true);
    }

  private:
    ChildLaunch& m_launch;
    bool m_sent = false;
};

// The watcher's thread: the run ends with its child, unless the application went away first.
void run_output_logger(App& app, const std::string& run_id, const fs::path& log_path, RunChild& child,
                       const WatchOptions& options)
{
    RunEnd end = watch_run_child(app, run_id, log_path, child, options);
    if (!end.abandoned) {
        finish_qc_run(app, run_id, end.success, end.output);
    }
}

} // namespace

void report_to_queue(App& app, const QcRun& run)
{
    std::string key = config_store::api_key(app);
    // Without a key the report is dropped, with nothing logged.
    if (key.empty()) {
        return;
    }
    bool ok = run.status == QcRunStatus::done;
    // The key "error" is sent for a successful run too, then with an empty value.
    util::Json error = run.error ? util::Json(*run.error) : util::Json();
    // The run's origin decides both the queue and the id. An in-house run without a job id, or a
    // QC run without a booking id, matches neither branch and is not reported.
    if (run.in_house() && run.job_id) {
        auto sent = post_in_house_done(app, key, *run.job_id, {{"error", error}, {"ok", ok}});
        if (!sent) {
            util::log("in-house", "done report failed for {}: {}", *run.job_id, sent.error().sentence());
        }
    } else if (!run.in_house() && run.booking_id) {
        // Counts the script never gave go out as 0, so a run that failed early reports 0 corrected
        // and 0 reverted.
        util::Json body = {{"corrected", run.corrected.value_or(0)},
                           {"error", error},
                           {"ok", ok},
                           {"reverted", run.reverted.value_or(0)}};
        auto sent = post_qc_queue_action(app, key, *run.booking_id, "done", body);
        if (!sent) {
            util::log("qc", "done report failed for {}: {}", *run.booking_id, sent.error().sentence());
        }
    }
}

namespace {

// An in-house run that found nothing to do, or was stopped, goes back to its queue and off the
// records: a claimed service job is handed back (a second job would leave the claimed one with
// this Mac for good), a shoot of this Mac's queue is queued again, to resume when it was
// stopped. False for every other run.
bool back_to_queue(App& app, const QcRun& run, bool nothing_to_do, bool stopped)
{
    if (!run.in_house() || !(nothing_to_do || stopped)) {
        return false;
    }
    if (run.job_id) {
        hand_back_in_house_job(app, *run.job_id);
    } else {
        (void)requeue_in_house_run(app, run);
    }
    // The caller still announces the run after this, which works because it passes its own copy
    // and not the record removed here.
    remove_qc_run(app, run.id);
    return true;
}

} // namespace

bool is_jpeg(std::string_view name)
{
    // Dots in folder names must not count: "a.jpg/notes" is judged by "notes" and refused.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    auto dot = name.rfind('.');
    // A name such as ".jpg" is all name and no extension, while "a.b.JPG" is judged by its last
    // part and accepted.
    if (dot == std::string_view::npos || dot == 0) {
        return false;
    }
    std::string_view ext = name.substr(dot + 1);
    return same_ascii_letters(ext, "jpg") || same_ascii_letters(ext, "jpeg");
}

std::size_t count_jpegs(const fs::path& folder)
{
    // The error-code overloads keep a missing or unreadable folder from throwing; the loop is then
    // skipped.
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    std::size_t count = 0;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (is_jpeg(it->path().filename().native())) {
            ++count;
        }
    }
    return count;
}

std::string shoot_name_from_folder(const fs::path& folder)
{
    auto parts = run_folder_parts(folder);
    // Both "/Shoots/12 Oak/Photos" and "/Shoots/12 Oak" give "12 Oak".
    if (!parts.empty() && same_ascii_letters(parts.back(), "photos")) {
        parts.pop_back();
        // What stands above "Photos" is no name here, so the parent path is given as it is:
        // "../Photos" gives "..".
        if (parts.empty() || parts.back() == ".." || parts.back() == "/") {
            fs::path parent;
            for (const auto& part : parts) {
                parent /= part;
            }
            return util::path_text(parent);
        }
    }
    if (parts.empty() || parts.back() == ".." || parts.back() == "/") {
        return util::path_text(folder);
    }
    // File names may hold bytes that are not UTF-8, so the name is made valid before it is used as
    // text.
    return util::to_valid_utf8(parts.back());
}

util::Status wait_for_cloud_files(const std::vector<std::string>& jpegs, const RunHooks& hooks,
                                  const util::Clock& clock)
{
    auto first = std::find_if(jpegs.begin(), jpegs.end(), [&hooks](const std::string& path) {
        return hooks.cloud_file(path) == CloudFile::online_only;
    });
    if (first == jpegs.end()) {
        return {};
    }
    std::vector<std::string> waiting = {*first};
    // The files before the first hit have just been checked, so only those after it are asked.
    std::copy_if(
        std::next(first), jpegs.end(), std::back_inserter(waiting),
        [&hooks](const std::string& path) { return hooks.cloud_file(path) == CloudFile::online_only; });
    util::log("qc", "{} of {} files are online-only; asking Dropbox for them", waiting.size(), jpegs.size());
    for (const auto& path : waiting) {
        hooks.request_download(path);
    }
    // A steady clock keeps a change of the system time from shortening or stretching the wait.
    auto deadline = clock.steady_now() + hooks.cloud_limit;
    for (;;) {
        // Stricter than the test that chose these files: one that is no longer online-only but not
        // yet local still counts as missing.
        auto still = std::count_if(waiting.begin(), waiting.end(), [&hooks](const std::string& path) {
            return hooks.cloud_file(path) != CloudFile::local;
        });
        if (still == 0) {
            util::log("qc", "all {} files are down", waiting.size());
            return {};
        }
        // Checked after the count, so files that arrive during the last poll still let the run
        // start.
        if (clock.steady_now() >= deadline) {
            // The total is every JPEG of the folder, not just those waited for: with 40 files, 12
            // of them online-only and 3 still missing, it says "3 of 40".
            return util::fail(
                fmt::format("{} of {} files are still in the cloud after 20 minutes. Dropbox may "
                            "be paused, or set to keep this folder online-only.",
                            still, jpegs.size()));
        }
        if (!hooks.sleep(hooks.cloud_poll)) {
            return util::fail(k_quit_before_start);
        }
    }
}

util::Result<std::string> start_qc_run(App& app, const std::string& folder,
                                       const std::optional<std::string>& booking_id,
                                       const std::optional<std::string>& collection, bool dry_run)
{
    // Taken before the other checks, because the cloud wait can last many minutes and a second
    // start must be turned away all that time.
    auto slot = RunSlot::take(app);
    if (!slot) {
        return util::fail(k_run_going);
    }
    RunHooks hooks = run_hooks(app);
    EditingToolsStatus tools = editing_tools_status(app);
    PALOMEX_TRY_STATUS(tools_refusal(tools));
    auto scripts = scripts_dir_with(app, k_qc_script);
    if (!scripts) {
        return util::fail("Couldn't find the photo QC scripts (run-qc.py)");
    }
    fs::path jpeg_folder = PALOMEX_TRY(choose_jpeg_folder(folder));
    std::vector<std::string> jpegs = PALOMEX_TRY(list_jpegs(jpeg_folder));
    // The slow wait follows the quick checks, so missing tools or an empty folder are reported at
    // once. The plug-in is checked after it, since an answer from before a long wait could be out
    // of date.
    PALOMEX_TRY_STATUS(wait_for_cloud_files(jpegs, hooks, app.clock()));
    // Where Lightroom is found the script works through its plug-in; elsewhere the script does
    // the work itself with the tools checked above.
    if (!dry_run && jobs::lightroom_found(app) && !lightroom_plugin_alive(app)) {
        return util::fail(std::string(k_plugin_not_answering));
    }

    std::string run_id = new_run_id(app);
    fs::path log_path = run_log_path(app, run_id);
    fs::path progress = progress_file_path(app, run_id);
    // Shared, because either side may leave first: the thread returns early when the child cannot
    // start, and this function returns while the thread goes on watching.
    auto launch = std::make_shared<ChildLaunch>();
    auto started_pid = launch->started.get_future();
    // The thread runs on after this function returns, so it keeps its own copies of everything
    // except the application, which waits for its threads.
    app.start_thread([&app, run_id, log_path, launch, watch = hooks.watch,
                      command = script_command(*tools.path, *scripts / k_qc_script, jpeg_folder, progress,
                                               collection, dry_run)] {
        auto started = RunChild::start(command);
        if (!started) {
            launch->started.set_value(util::fail(started.error()));
            return;
        }
        auto go = launch->go.get_future();
        launch->started.set_value(started->pid());
        // A start given up before its run was recorded kills the child with its handle.
        if (go.get()) {
            run_output_logger(app, run_id, log_path, *started, watch);
        }
    });
    // Built as soon as the thread runs, so that each way out from here on, an exception included,
    // answers the watcher.
    LaunchGo go(*launch);
    auto started = started_pid.get();
    if (!started) {
        return util::fail(python_start_failure(started.error(), *tools.path));
    }
    // Set before the go, so the watcher's finish_qc_run finds this child and clears it.
    set_running_child(app, run_id, *started);

    QcRun run;
    run.id = run_id;
    run.shoot = qc_run_shoot_name(collection, jpeg_folder);
    run.folder = util::path_text(jpeg_folder);
    run.booking_id = booking_id;
    run.dry_run = dry_run;
    run.status = QcRunStatus::running;
    run.started_at = now_rfc3339(app);
    run.log_path = util::path_text(log_path);
    {
        // Adding, trimming and saving share one lock, so what is saved is the list exactly as this
        // start left it.
        auto runs = app.qc_state().runs.lock();
        push_recent_run(*runs, run);
        truncate_recent_runs(*runs);
        save_qc_runs(app, *runs);
    }
    // The running record holds the run's place from here on.
    slot.reset();
    emit_qc_update(app, run);
    jobs::emit_jobs_update(app);

    // The heartbeat ends when its run is not on record as running, so it must come after the
    // record is added.
    spawn_progress_heartbeat(app, run_id, progress, std::nullopt);
    // This comes last because a short script may end at once: finish_qc_run ignores a run that is
    // not on record, and its outcome would be lost.
    go.go();
    return run_id;
}

void finish_qc_run(App& app, std::string_view run_id, bool success, const RunOutput& output)
{
    bool stopped = false;
    {
        // Compared by id, so the end of one run cannot clear the child of another.
        auto child = app.qc_state().running_child.lock();
        if (*child && (*child)->run_id == run_id) {
            child->reset();
        }
        // Taken while the child's lock is still held; code that needs both must lock them in this
        // order or risk a deadlock. The mark is used up here, so it counts for one run only.
        auto stopped_run = app.qc_state().stopped_run.lock();
        if (*stopped_run && **stopped_run == run_id) {
            stopped_run->reset();
            stopped = true;
        }
    }
    QcRun copy;
    {
        auto runs = app.qc_state().runs.lock();
        auto run =
            std::find_if(runs->begin(), runs->end(), [run_id](const QcRun& r) { return r.id == run_id; });
        if (run == runs->end()) {
            return;
        }
        run->status = success ? QcRunStatus::done : QcRunStatus::failed;
        run->finished_at = now_rfc3339(app);
        run->photos = output.photos;
        run->need_correction = output.need_correction;
        run->corrected = output.corrected;
        run->reverted = output.reverted;
        // For a run from start_qc_run this is where the collection is first set; until now its
        // record had only the shoot's name.
        run->collection = output.collection;
        // Being stopped wins over the script's last message, which would only tell where it was
        // cut off.
        if (stopped) {
            run->error = k_switched_off_error;
        } else if (success) {
            run->error.reset();
        } else {
            run->error = output.last_message;
        }
        // The copy lets the events, the notification and the queue report, which may wait on the
        // network, go on without the lock.
        copy = *run;
        save_qc_runs(app, *runs);
    }
    // Having nothing to do counts only when the script succeeded; a failed in-house run that was
    // not stopped stays on record as failed.
    if (back_to_queue(app, copy, success && output.nothing_to_do, stopped)) {
        emit_qc_update(app, copy);
        jobs::emit_jobs_update(app);
        return;
    }
    emit_qc_update(app, copy);
    jobs::emit_jobs_update(app);
    notify_run_finished(copy, jobs::lightroom_found(app));
    // Reported last, so a slow service holds up neither the page's update nor the notification.
    report_to_queue(app, copy);
}

} // namespace services::photo_qc
