#include "services/queues/in_house_runner.hpp"

#include "platform/notifications.hpp"
#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/app/running_imports.hpp"
#include "services/app/worker.hpp"
#include "services/lightroom/automation_device.hpp"
#include "services/lightroom/lightroom_desktop.hpp"
#include "services/lightroom/lightroom_launcher.hpp"
#include "services/qc/in_house_requeue.hpp"
#include "services/qc/progress_heartbeat.hpp"
#include "services/qc/qc_run.hpp"
#include "services/qc/run_child.hpp"
#include "services/qc/run_hooks.hpp"
#include "services/qc/run_slot.hpp"
#include "services/queues/qc_queue_poller.hpp"
#include "services/records/shoot_folder.hpp"
#include "services/tools/editing_tools.hpp"
#include "services/tools/photo_qc.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/core.h>

namespace fs = std::filesystem;

namespace services::photo_qc {

namespace {

constexpr const char* k_run_record_name = ".palomex-run.json";
// "/bin/hostname" and "/bin/ps" answer at once; a hung one must not hold the runner.
constexpr auto k_resume_tool_timeout = std::chrono::seconds(10);

// The text before the first ".", in lower case.
std::string host_part(std::string_view name)
{
    std::string part(name.substr(0, name.find('.')));
    std::transform(part.begin(), part.end(), part.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return part;
}

util::Result<util::ProcessResult> run_resume_tool(std::string program, std::vector<std::string> args)
{
    util::ProcessOptions run;
    run.program = std::move(program);
    run.args = std::move(args);
    run.timeout = k_resume_tool_timeout;
    return util::run_process(run);
}

// This machine's host name as "/bin/hostname" prints it: trimmed, before its first ".", in
// lower case; none when it cannot be had.
std::optional<std::string> this_host_name()
{
    auto ran = run_resume_tool("/bin/hostname", {});
    if (!ran || !ran->success() || util::to_valid_utf8(ran->out) != ran->out) {
        return std::nullopt;
    }
    std::string host = host_part(util::trim(ran->out));
    if (host.empty()) {
        return std::nullopt;
    }
    return host;
}

bool process_alive(std::uint64_t pid)
{
    // The pid goes as one argument written here, whatever the record held.
    auto ran = run_resume_tool("/bin/ps", {"-p", fmt::format("{}", pid)});
    return ran && ran->success();
}

// One element of the record's runs: whether it is an unfinished run of this host whose script
// has gone.
bool entry_wants_resume(const util::Json& entry, std::string_view host,
                        const std::function<bool(std::uint64_t)>& alive)
{
    if (!entry.is_object()) {
        return false;
    }
    if (const util::Json* finished = util::find_member(entry, "finished"); finished && !finished->is_null()) {
        return false;
    }
    const util::Json* entry_host = util::find_member(entry, "host");
    if (entry_host == nullptr || !entry_host->is_string() ||
        host_part(entry_host->get<std::string>()) != host) {
        return false;
    }
    const util::Json* pid = util::find_member(entry, "pid");
    if (pid == nullptr || !pid->is_number_integer()) {
        return true;
    }
    if (!pid->is_number_unsigned() && pid->get<std::int64_t>() < 1) {
        return true;
    }
    auto value = pid->get<std::uint64_t>();
    return value < 1 || !alive(value);
}

std::optional<util::Json> read_run_record(const fs::path& raw_folder)
{
    auto text = util::read_record_bounded(raw_folder / k_run_record_name, k_max_run_record_bytes);
    if (!text) {
        return std::nullopt;
    }
    auto record = util::parse_json_strict(*text);
    if (!record) {
        return std::nullopt;
    }
    return std::move(*record);
}

bool record_wants_resume(const util::Json& record, std::string_view host,
                         const std::function<bool(std::uint64_t)>& alive)
{
    const util::Json* runs = record.is_object() ? util::find_member(record, "runs") : nullptr;
    if (runs == nullptr || !runs->is_array()) {
        return false;
    }
    return std::any_of(runs->begin(), runs->end(),
                       [&](const util::Json& entry) { return entry_wants_resume(entry, host, alive); });
}

const InHouseQueued* first_ready(const std::vector<InHouseQueued>& entries)
{
    auto ready = std::find_if(entries.begin(), entries.end(),
                              [](const InHouseQueued& entry) { return entry.status == "ready"; });
    return ready == entries.end() ? nullptr : &*ready;
}

bool lightroom_ready(App& app, std::string_view shoot)
{
    return lightroom_launcher::ensure_lightroom_open(app, shoot_folder::short_name(shoot),
                                                     k_brackets_script) ==
           lightroom_launcher::LaunchResult::ready;
}

// The checks of a pass, in order. The third only looks for a run: the run slot is taken once
// there is a job to run, so that a pass with none never turns away a QC run asked meanwhile.
bool runner_may_take_work(App& app)
{
    return config_store::qc_enabled(app) && config_store::flag_default_on(app, "lrEditorEnabled") &&
           !qc_run_active(app) && import::imports_running().load() == 0 &&
           scripts_dir_with(app, k_brackets_script) && ensure_editing_tools(app).ok &&
           automation_device::holds_automation(app);
}

// The record of an attempt at the job, as it is written when the child has started.
QcRun runner_record(App& app, const InHouseJob& job, const std::string& run_id)
{
    QcRun run;
    run.id = run_id;
    run.shoot = job.shoot;
    run.folder = job.raw_folder;
    run.collection = job.collection;
    run.booking_id = job.booking_id;
    run.job_id = job.job_id;
    run.status = QcRunStatus::running;
    run.started_at = now_rfc3339(app);
    run.log_path = util::path_text(run_log_path(app, run_id));
    run.kind = "in_house";
    return run;
}

util::SpawnOptions brackets_command(const std::string& python, const fs::path& script, const InHouseJob& job,
                                    const fs::path& progress)
{
    util::SpawnOptions command;
    command.program = python;
    command.args = photo_qc::isolated_python_args({"-u", script.native(), job.raw_folder, "--collection",
                                                   job.collection, "--progress", progress.native()});
    if (!job.categories.empty()) {
        std::string joined;
        for (const auto& name : job.categories) {
            joined += joined.empty() ? name : "," + name;
        }
        command.args.emplace_back("--categories");
        command.args.push_back(std::move(joined));
    }
    if (job.resume) {
        command.args.emplace_back("--resume");
    }
    command.env["PYTHONUNBUFFERED"] = "1";
    // A run that outlived this process would go on editing the shoot beside the run that
    // resumes it at the next start.
    command.end_with_starter = true;
    return command;
}

// The tools checked again right before the start, and the child started.
util::Result<RunChild> start_brackets(App& app, const InHouseJob& job, const fs::path& progress)
{
    EditingToolsStatus tools = editing_tools_status(app);
    auto scripts = scripts_dir_with(app, k_brackets_script);
    if (!tools.path || !tools.ok || !scripts) {
        return util::fail("Python or the photo QC scripts went missing");
    }
    std::error_code ec;
    if (!fs::is_regular_file(*scripts / k_brackets_script, ec)) {
        return util::fail("This version of the QC scripts has no brackets.py");
    }
    auto child = RunChild::start(brackets_command(*tools.path, *scripts / k_brackets_script, job, progress));
    if (!child) {
        return util::fail(python_start_failure(child.error(), *tools.path));
    }
    return child;
}

// The attempt is on record: the shoot leaves this Mac's queue now, so that the finish can queue
// it again (and a crash leaves a running record that the next start queues again).
void attempt_recorded(App& app, const InHouseJob& job, std::optional<RunSlot>& slot)
{
    slot.reset();
    if (!job.job_id) {
        take_out_of_local_queue(app, job.raw_folder);
    }
}

PassOutcome record_failed_start(App& app, const InHouseJob& job, QcRun run, std::string error,
                                std::optional<RunSlot>& slot)
{
    run.status = QcRunStatus::failed;
    run.finished_at = now_rfc3339(app);
    run.error = std::move(error);
    record_qc_run(app, run);
    attempt_recorded(app, job, slot);
    // A claimed job that never ran would otherwise stay with this Mac on the service.
    report_to_queue(app, run);
    return PassOutcome::tried;
}

// A folder the editing script may work on: never the Dropbox folder itself, nor a relative path.
std::optional<std::string> local_folder_refusal(App& app, const InHouseJob& job)
{
    std::string root = config_store::dropbox_root(app);
    if (!fs::path(job.raw_folder).is_absolute() ||
        (!root.empty() && util::same_folder(job.raw_folder, root))) {
        return fmt::format("The queued folder \"{}\" isn't a shoot folder", job.raw_folder);
    }
    return std::nullopt;
}

PassOutcome run_in_house_job(App& app, const InHouseJob& job, std::optional<std::string> refused,
                             std::optional<RunSlot>& slot)
{
    if (!refused && !job.job_id) {
        refused = local_folder_refusal(app, job);
    }
    if (!refused && !lightroom_ready(app, job.shoot)) {
        if (job.job_id) {
            // Claimed in this pass; another Mac (or a later pass) can take it while Lightroom
            // opens.
            hand_back_in_house_job(app, *job.job_id);
        }
        return PassOutcome::idle;
    }
    std::string run_id = new_run_id(app);
    QcRun run = runner_record(app, job, run_id);
    if (refused) {
        return record_failed_start(app, job, std::move(run), std::move(*refused), slot);
    }
    fs::path progress = progress_file_path(app, run_id);
    auto child = start_brackets(app, job, progress);
    if (!child) {
        return record_failed_start(app, job, std::move(run), child.error(), slot);
    }
    set_running_child(app, run_id, child->pid());
    record_qc_run(app, run);
    attempt_recorded(app, job, slot);
    spawn_progress_heartbeat(app, run_id, progress, job.job_id);
    // Without Lightroom here, the shipped scripts do the editing.
    platform::show_notification(jobs::lightroom_found(app) ? "Processing in Lightroom"
                                                           : "Editing with the editing tools",
                                shoot_folder::short_name(job.shoot));

    RunEnd end = watch_run_child(app, run_id, run.log_path, *child, run_hooks(app).watch);
    if (end.abandoned) {
        return PassOutcome::tried;
    }
    finish_qc_run(app, run_id, end.success, end.output);
    return end.success && end.output.nothing_to_do ? PassOutcome::nothing_to_do : PassOutcome::tried;
}

std::chrono::milliseconds runner_idle_wait()
{
    std::chrono::milliseconds wait = k_in_house_wait;
#ifdef PALOMEX_TEST_BUILD
    // A test of the whole program need not wait half a minute between passes.
    if (const char* given = std::getenv("PALOMEX_TEST_IN_HOUSE_WAIT_MS"); given != nullptr) {
        if (auto ms = util::decimal_u32(given)) {
            wait = std::chrono::milliseconds(*ms);
        }
    }
#endif
    return wait;
}

} // namespace

bool service_goes_first(const InHouseJob& local, const InHouseQueued& service)
{
    return service_turn_first(local, service.priority, service.queued_at);
}

bool interrupted_run_beside(const fs::path& raw_folder)
{
    auto record = read_run_record(raw_folder);
    if (!record) {
        return false;
    }
    auto host = this_host_name();
    return host && record_wants_resume(*record, *host, process_alive);
}

std::optional<ClaimedInHouseJob> claim_in_house_job(App& app, const std::vector<InHouseQueued>& entries)
{
    const InHouseQueued* entry = first_ready(entries);
    if (entry == nullptr || !lightroom_ready(app, entry->shoot)) {
        return std::nullopt;
    }
    auto acked = ack_in_house_job(app, config_store::api_key(app), entry->job_id,
                                  {{"device_id", automation_device::device_id(app)}});
    if (!acked) {
        util::log("in-house", "could not claim {}: {}", entry->shoot, acked.error().sentence());
        return std::nullopt;
    }
    if (*acked == AckOutcome::taken) {
        return std::nullopt;
    }
    ClaimedInHouseJob claimed;
    std::string root = config_store::dropbox_root(app);
    auto folder = queued_shoot_folder(root, entry->raw_path);
    InHouseJob& job = claimed.job;
    job.raw_folder = folder ? util::path_text(*folder) : util::join_under_root(root, entry->raw_path);
    if (!folder) {
        claimed.refused = folder.error();
    }
    job.collection = entry->collection;
    job.shoot = entry->shoot;
    job.queued_at = now_rfc3339(app);
    job.priority = entry->priority;
    job.job_id = entry->job_id;
    job.booking_id = entry->booking_id;
    job.categories = entry->categories;
    job.resume = !claimed.refused && interrupted_run_beside(job.raw_folder);
    if (job.resume) {
        util::log("in-house", "{} has an interrupted run of ours beside it; resuming", entry->shoot);
    }
    return claimed;
}

PassOutcome in_house_pass(App& app)
{
    bool may_take_work = runner_may_take_work(app);
    // Mirrored in every pass, so the job list shows the service's queue also while this Mac
    // takes none of it.
    auto entries = check_in_house_queue(app);
    if (!may_take_work) {
        return PassOutcome::idle;
    }
    std::vector<InHouseJob> local = load_in_house_queue(app);
    const InHouseQueued* ready = entries ? first_ready(*entries) : nullptr;
    bool service_first = ready != nullptr && (local.empty() || service_goes_first(local.front(), *ready));
    if (!service_first && local.empty()) {
        return PassOutcome::idle;
    }
    // Taken before the claim, so that a job is never claimed for a run that cannot start.
    std::optional<RunSlot> slot = RunSlot::take(app);
    if (!slot) {
        return PassOutcome::idle;
    }
    if (service_first) {
        if (auto claimed = claim_in_house_job(app, *entries)) {
            return run_in_house_job(app, claimed->job, claimed->refused, slot);
        }
    }
    if (local.empty()) {
        return PassOutcome::idle;
    }
    return run_in_house_job(app, local.front(), std::nullopt, slot);
}

void in_house_runner(App& app)
{
    InHouseRunnerHooks hooks;
    hooks.sleep = app_sleep(app);
    hooks.idle_wait = runner_idle_wait();
    in_house_runner(app, hooks);
}

void in_house_runner(App& app, const InHouseRunnerHooks& hooks)
{
    run_worker({
        .area = "in-house",
        .first_wait = std::nullopt,
        // A shoot that had nothing to do is back in its queue; taken again at once it would find
        // nothing again.
        .pass =
            [&app, &hooks] {
                return in_house_pass(app) == PassOutcome::tried ? std::chrono::milliseconds(0)
                                                                : hooks.idle_wait;
            },
        .failed = "a pass ended with an error",
        .after_failure = hooks.idle_wait,
        .sleep = hooks.sleep,
    });
}

} // namespace services::photo_qc
