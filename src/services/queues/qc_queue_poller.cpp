/*
 * Takes shoots from the QC queue and starts straightening runs for them on this Mac, one pass at a
 * time. A pass fetches the queue, drops the shoots already finished here, publishes the rest as
 * the waiting list and, if this Mac may take work and Lightroom is ready, claims shoots in order
 * until one runs. Each pass answers how long to wait, and the thread body sleeps that long before
 * the next. The finished runs kept in the app's QC state decide what still counts as waiting.
 */
#include "services/queues/qc_queue_poller.hpp"

#include "platform/notifications.hpp"
#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/app/worker.hpp"
#include "services/dropbox/dropbox.hpp"
#include "services/jobs/jobs.hpp"
#include "services/lightroom/automation_device.hpp"
#include "services/lightroom/lightroom_desktop.hpp"
#include "services/lightroom/lightroom_launcher.hpp"
#include "services/qc/qc_run.hpp"
#include "services/records/shoot_folder.hpp"
#include "services/tools/editing_tools.hpp"
#include "services/tools/photo_qc.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <fmt/core.h>

namespace fs = std::filesystem;

namespace services::photo_qc {

namespace {

// A queued shoot with the folder its run would work on (or why it has none).
struct QueueCandidate {
    QueuedShoot shoot;
    // A refusal is kept instead of dropping the shoot, so that the shoot can still be listed,
    // claimed and answered with the reason.
    util::Result<fs::path> folder;
};

bool has_finished_run(App& app, const fs::path& folder)
{
    // The lock is held for the whole scan. Test runs and runs with any status other than done
    // don't count, so a shoot whose run failed stays in the waiting list and can be claimed again
    // in a later pass.
    auto runs = app.qc_state().runs.lock();
    return std::any_of(runs->begin(), runs->end(), [&folder](const QcRun& run) {
        return run.status == QcRunStatus::done && !run.dry_run && util::same_folder(run.folder, folder);
    });
}

// The shoots still waiting, in queue order: a shoot whose folder had a finished run that was
// not a test is done with.
std::vector<QueueCandidate> waiting_shoots(App& app, const QueueResponse& queue)
{
    std::string root = config_store::dropbox_root(app);
    std::vector<QueueCandidate> waiting;
    for (const auto& shoot : queue.shoots) {
        QueueCandidate candidate{shoot, queued_shoot_folder(root, shoot.dropbox_folder_path)};
        // A shoot without a usable folder can't be matched to a run, so it always stays in the
        // list.
        if (candidate.folder && has_finished_run(app, *candidate.folder)) {
            continue;
        }
        waiting.push_back(std::move(candidate));
    }
    return waiting;
}

void publish_waiting(App& app, const std::vector<QueueCandidate>& waiting)
{
    std::vector<WaitingShoot> list;
    for (const auto& candidate : waiting) {
        list.push_back({queued_shoot_name(candidate.shoot), candidate.shoot.booking_id});
    }
    jobs::set_waiting_list(app, std::move(list));
}

// No run going, the tools and the script there, a shoot waiting, and this Mac's turn.
bool ready_to_take(App& app, const std::vector<QueueCandidate>& waiting)
{
    // The checks stop at the first that fails, so the editing tools are not looked at while a run
    // is going. The test for an empty list must stay: qc_queue_tick takes waiting.front() right
    // after this answers true.
    return !qc_run_active(app) && ensure_editing_tools(app).ok && scripts_dir_with(app, k_qc_script) &&
           !waiting.empty() && automation_device::holds_automation(app);
}

// Claims the shoot and starts its run: true when it runs. A start that fails is reported
// "done" with ok false.
bool claim_and_start(App& app, const std::string& key, const QueueCandidate& candidate, bool& claim_failed)
{
    const QueuedShoot& shoot = candidate.shoot;
    // The service is answered under the delivery id when there is one, otherwise the booking id;
    // "ack" and "done" must use the same one. The run itself is given the booking id in either
    // case.
    const std::string& entry = shoot.delivery_id ? *shoot.delivery_id : shoot.booking_id;
    std::string short_name = shoot_folder::short_name(queued_shoot_name(shoot));
    // The claim comes before the start, so no run begins on a shoot the service has not granted.
    // The flag tells the caller a failed claim from a failed start, since both answer false.
    if (auto acked = post_qc_queue_action(app, key, entry, "ack", util::Json::object()); !acked) {
        util::log("qc", "ack failed for {}: {}", entry, acked.error().sentence());
        claim_failed = true;
        return false;
    }
    // A refused folder is turned into the same kind of error as a failed start, so both are
    // reported and notified by the code below.
    auto started = candidate.folder ? start_qc_run(app, util::path_text(*candidate.folder), shoot.booking_id,
                                                   shoot.collection_name, false)
                                    : util::Result<std::string>(std::unexpected(candidate.folder.error()));
    if (started) {
        platform::show_notification(jobs::lightroom_found(app) ? "Straightening in Lightroom"
                                                               : "Straightening with the editing tools",
                                    short_name);
        return true;
    }
    // The shoot is already claimed here, so the service is told that nothing was corrected or
    // reverted. The result of this post is ignored, and the caller goes on to the next shoot
    // either way.
    util::Json body = {{"corrected", 0}, {"error", started.error()}, {"ok", false}, {"reverted", 0}};
    (void)post_qc_queue_action(app, key, entry, "done", body);
    platform::show_notification("Photo QC needs attention",
                                fmt::format("{}: {}", short_name, started.error()));
    return false;
}

} // namespace

util::Result<fs::path> queued_shoot_folder(std::string_view dropbox_root, std::string_view relative)
{
    auto folder = dropbox::shoot_folder(dropbox_root, relative);
    if (folder) {
        return *folder;
    }
    switch (folder.error()) {
    case dropbox::FolderRefusal::no_dropbox:
        return util::fail("Couldn't find the Dropbox folder on this computer");
    case dropbox::FolderRefusal::whole_dropbox:
        return util::fail(
            fmt::format("The queued folder \"{}\" isn't a shoot folder inside Dropbox", relative));
    // Leaves the switch for the return below it, which words this refusal.
    case dropbox::FolderRefusal::leads_out:
        break;
    }
    return util::fail(fmt::format("The queued folder \"{}\" leads out of the Dropbox folder", relative));
}

std::chrono::seconds qc_queue_tick(App& app)
{
    // Either setting being off empties the waiting list. The other early returns before
    // publish_waiting leave the list as the last pass set it.
    if (!config_store::qc_enabled(app) || !config_store::flag_default_on(app, "lrQcEnabled")) {
        jobs::set_waiting_list(app, {});
        return k_queue_next;
    }
    std::string key = config_store::api_key(app);
    if (key.empty()) {
        return k_queue_next;
    }
    auto fetched = fetch_qc_queue(app, key);
    if (!fetched) {
        util::log("qc", "queue check failed: {}", fetched.error().sentence());
        // The retry time is absolute, in milliseconds: with the clock at 1,000,000 it is
        // 1,600,000, matching the 600 s wait answered below.
        set_queue_retry(app, app.clock().now_ms() +
                                 std::chrono::duration_cast<std::chrono::milliseconds>(k_queue_next).count());
        return k_queue_next;
    }
    if (!*fetched) {
        set_queue_available(app, false);
        return k_queue_missing;
    }
    set_queue_available(app, true);
    std::vector<QueueCandidate> waiting = waiting_shoots(app, **fetched);
    // Published before the check for taking work, so the list is also kept up to date while a run
    // is going or another Mac holds the role.
    publish_waiting(app, waiting);
    if (!ready_to_take(app, waiting)) {
        return k_queue_next;
    }
    std::string first = shoot_folder::short_name(queued_shoot_name(waiting.front().shoot));
    // Nothing has been claimed yet, so a pass that ends here leaves every shoot in the queue for
    // the next one.
    switch (lightroom_launcher::ensure_lightroom_open(app, first, k_qc_script)) {
    case lightroom_launcher::LaunchResult::ready:
        break;
    case lightroom_launcher::LaunchResult::opening:
        return k_queue_soon;
    case lightroom_launcher::LaunchResult::failed:
        return k_queue_next;
    }
    // At most one run starts per pass. With three shoots waiting and the first one's folder
    // refused, the first is claimed and reported as failed, the second starts, and the third waits
    // for a later pass. A failed claim ends the pass at once.
    for (const auto& candidate : waiting) {
        bool claim_failed = false;
        if (claim_and_start(app, key, candidate, claim_failed) || claim_failed) {
            return k_queue_next;
        }
    }
    return k_queue_next;
}

void qc_queue_thread(App& app)
{
    // The temporary hooks live until this call returns, which matters because the worker's lambdas
    // hold them by reference.
    qc_queue_thread(app, {[sleep = app_sleep(app)](std::chrono::seconds wait) { return sleep(wait); }, {}});
}

void qc_queue_thread(App& app, const QueueThreadHooks& hooks)
{
    run_worker({
        .area = "qc",
        .first_wait = k_queue_first_wait,
        .pass =
            [&app, &hooks] {
                return std::chrono::milliseconds(hooks.pass ? hooks.pass() : qc_queue_tick(app));
            },
        .failed = "a queue pass ended with an error",
        .after_failure = k_queue_next,
        // The queue's waits are whole seconds.
        .sleep =
            [&hooks](std::chrono::milliseconds wait) {
                // The cast would cut off a fraction, but the waits given to run_worker here all
                // began as whole seconds, so 600,000 ms comes back as exactly 600 s.
                return hooks.sleep(std::chrono::duration_cast<std::chrono::seconds>(wait));
            },
    });
}

} // namespace services::photo_qc
