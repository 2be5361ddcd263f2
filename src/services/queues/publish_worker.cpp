#include "services/queues/publish_worker.hpp"

#include "platform/notifications.hpp"
#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/app/worker.hpp"
#include "services/jobs/jobs.hpp"
#include "services/jobs/qc_runs.hpp"
#include "services/lightroom/automation_device.hpp"
#include "services/lightroom/lightroom_desktop.hpp"
#include "services/lightroom/lightroom_launcher.hpp"
#include "services/qc/published_jobs.hpp"
#include "services/qc/shoot_delivery.hpp"
#include "services/qc/shoot_export.hpp"
#include "services/queues/publish_queue.hpp"
#include "services/records/shoot_folder.hpp"
#include "services/tools/photo_qc.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <fmt/core.h>

namespace services::publish_queue {

namespace {

// Whether the log has said that no display answers; said once for the application's life.
struct PublishNoDisplayNote {
    std::atomic<bool> said{false};
};

constexpr const char* k_publish_unconfirmed_delivery = "The service didn't confirm the delivery";
constexpr const char* k_publish_still_waiting = "The service was still waiting to deliver after 45 minutes";
// What the log line of items passed over shows of the service's texts.
constexpr std::size_t k_logged_collection_characters = 200;

std::string publish_job_id_of(const PublishJob& job)
{
    return "publish-" + job.request_id;
}

void notify_publishing(std::string_view title, std::string_view shoot, std::string_view what)
{
    platform::show_notification(title, fmt::format("{} \u00b7 {}", shoot, what));
}

// The items listed without an id at the last read: they can be neither claimed nor reported on.
struct PublishItemsWithoutId {
    util::Guarded<std::vector<PublishJob>> listed;
};

// The items that can be worked on. Those without an id are passed over, so that they hold up
// nothing behind them; one log line counts them whenever they differ from the last reply's,
// however many a reply holds.
std::vector<PublishJob> items_with_ids(App& app, const std::vector<PublishJob>& jobs)
{
    std::vector<PublishJob> usable;
    std::vector<PublishJob> without_id;
    for (const auto& job : jobs) {
        (job.request_id.empty() ? without_id : usable).push_back(job);
    }
    auto listed = app.state<PublishItemsWithoutId>().listed.lock();
    if (!without_id.empty() && without_id != *listed) {
        const PublishJob& first = without_id.front();
        std::string_view collection =
            util::first_characters(first.collection, k_logged_collection_characters);
        std::string_view phase = util::first_characters(first.phase, k_logged_collection_characters);
        if (without_id.size() == 1) {
            util::log("publish",
                      "the queue's reply: passed over an item that has no id (collection \"{}\", phase {})",
                      collection, phase);
        } else {
            util::log(
                "publish",
                "the queue's reply: passed over {} items that have no id (the first: collection \"{}\", "
                "phase {})",
                without_id.size(), collection, phase);
        }
    }
    *listed = std::move(without_id);
    return usable;
}

// Reports every listed item not reported yet; one whose report fails is tried again next pass.
void hold_back_items(App& app, const std::string& key, const std::vector<PublishJob>& jobs)
{
    auto& held = app.state<HeldPublishRequests>().ids;
    for (const auto& job : jobs) {
        bool reported = false;
        {
            auto ids = held.lock();
            reported = std::find(ids->begin(), ids->end(), job.request_id) != ids->end();
        }
        if (reported) {
            continue;
        }
        auto posted = post_publish_action(app, key, job.request_id, "hold", hold_body());
        if (posted) {
            held.lock()->push_back(job.request_id);
        } else {
            util::log("publish", "hold report failed for {}: {}", job.request_id, posted.error().sentence());
        }
    }
}

void report_action(App& app, const std::string& key, const PublishJob& job, std::string_view action,
                   const util::Json& body)
{
    if (auto posted = post_publish_action(app, key, job.request_id, action, body); !posted) {
        util::log("publish", "{} report failed for {}: {}", action, job.request_id,
                  posted.error().sentence());
    }
}

void run_measure_phase(App& app, const std::string& key, const PublishJob& job)
{
    if (!claim_publish_job(app, key, job, "measure")) {
        return;
    }
    auto measured = photo_qc::export_shoot(app, job.min_stars, true, job.collection);
    report_action(app, key, job, "preview", preview_body(measured));
}

// The export kept as a job, and the notification of how it ended.
util::Result<photo_qc::ExportResult> export_published(App& app, const PublishJob& job, std::string_view shoot)
{
    photo_qc::ExportJob record{publish_job_id_of(job), std::string(shoot), job.booking_id, job.collection,
                               job.min_stars};
    auto exported = photo_qc::export_as_job(app, record);
    if (!exported) {
        notify_publishing("Couldn't export", shoot, exported.error());
    } else {
        notify_publishing("Exported", shoot, photo_qc::exported_summary(*exported));
    }
    return exported;
}

// Asks the service to deliver until it does, refuses, or has kept the shoot waiting past the
// limit. The "delivered" body, or none when the application went away while waiting.
std::optional<util::Json> deliver_published(App& app, const PublishJob& job,
                                            const photo_qc::ExportResult& exported, const WorkerHooks& hooks)
{
    std::optional<std::filesystem::path> folder;
    if (exported.destination) {
        folder = *exported.destination;
    }
    const auto first_attempt = app.clock().steady_now();
    while (true) {
        auto answer =
            photo_qc::deliver_shoot(app, *job.booking_id, exported.exported, job.require_payment, folder);
        if (!answer) {
            return failed_body(answer.error());
        }
        if (!answer->waiting) {
            // A reply that claims nothing is no delivery the client got.
            if (photo_qc::reached_client(*answer)) {
                photo_qc::record_delivery(app, publish_job_id_of(job),
                                          answer->photos ? answer->photos : exported.exported);
                return delivered_body(answer->aryeo);
            }
            return failed_body(k_publish_unconfirmed_delivery);
        }
        if (app.clock().steady_now() - first_attempt >= k_deliver_limit) {
            const std::string& reason = *answer->waiting;
            return failed_body(util::trim(reason).empty() ? std::string(k_publish_still_waiting) : reason);
        }
        if (!hooks.sleep(k_deliver_retry)) {
            return std::nullopt;
        }
    }
}

void run_publish_phase(App& app, const std::string& key, const PublishJob& job, std::string_view shoot,
                       const WorkerHooks& hooks)
{
    if (!claim_publish_job(app, key, job, "publish")) {
        return;
    }
    auto exported = export_published(app, job, shoot);
    report_action(app, key, job, "done", done_body(exported));
    // A failed export has nothing to deliver.
    if (!job.booking_id || !job.deliver || !exported) {
        return;
    }
    auto delivered = deliver_published(app, job, *exported, hooks);
    if (!delivered) {
        return;
    }
    bool ok = delivered->at("ok").get<bool>();
    notify_publishing(ok ? "Delivered" : "Couldn't deliver", shoot,
                      ok ? std::string("sent to the client") : delivered->at("error").get<std::string>());
    report_action(app, key, job, "delivered", *delivered);
}

// The checks that cost no request come first, so a Mac that may not take work never asks; the
// secret store is asked for the key only once editing on this Mac is on. The key, or none when
// the pass stops here.
std::optional<std::string> key_when_taking_work(App& app)
{
    if (!config_store::qc_enabled(app)) {
        return std::nullopt;
    }
    std::string key = config_store::api_key(app);
    if (key.empty() || !automation_device::holds_automation(app) || photo_qc::qc_run_active(app) ||
        !photo_qc::scripts_dir_with(app, photo_qc::k_export_script)) {
        return std::nullopt;
    }
    return key;
}

} // namespace

WorkerHooks default_worker_hooks(App& app)
{
    WorkerHooks hooks;
    hooks.sleep = app_sleep(app);
#ifdef PALOMEX_TEST_BUILD
    // Tests of the whole program need not wait out the first 20 s.
    if (const char* first = std::getenv("PALOMEX_TEST_PUBLISH_FIRST_WAIT_MS"); first != nullptr) {
        std::string_view text(first);
        unsigned ms = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
        if (error == std::errc() && end == text.data() + text.size()) {
            hooks.first_wait = std::chrono::milliseconds(ms);
        }
    }
#endif
    return hooks;
}

bool lightroom_in_use(App& app)
{
    auto& tools = app.state<jobs::DesktopTools>();
    auto activity = tools.activity->current();
    if (!activity) {
        if (!app.state<PublishNoDisplayNote>().said.exchange(true)) {
            util::log("publish",
                      "no X display answers, so nobody counts as working in Lightroom at this machine");
        }
        return false;
    }
    if (!activity->focused_process || !activity->idle || tools.lightroom_executable.empty()) {
        return false;
    }
    return *activity->idle < k_in_use_idle &&
           tools.processes->runs_program(*activity->focused_process, tools.lightroom_executable);
}

std::chrono::milliseconds run_publish_pass(App& app, const WorkerHooks& hooks)
{
    const auto taking = key_when_taking_work(app);
    if (!taking) {
        return k_idle_wait;
    }
    const std::string& key = *taking;
    auto queue = fetch_publish_queue(app, key);
    if (!queue) {
        util::log("publish", "queue check failed: {}", queue.error().sentence());
        return k_idle_wait;
    }
    if (!*queue) {
        return k_no_queue_wait;
    }
    const auto items = items_with_ids(app, (*queue)->jobs);
    if (items.empty()) {
        return k_idle_wait;
    }
    if (lightroom_in_use(app)) {
        hold_back_items(app, key, items);
        return k_idle_wait;
    }
    // Only the head is worked on; the rest is read again next pass.
    const PublishJob& job = items.front();
    const std::string shoot = shoot_folder::short_name(job.collection);
    if (lightroom_launcher::ensure_lightroom_open(app, shoot, photo_qc::k_export_script) !=
        lightroom_launcher::LaunchResult::ready) {
        return k_idle_wait;
    }
    if (job.phase == "measure") {
        run_measure_phase(app, key, job);
    } else if (job.phase == "publish") {
        run_publish_phase(app, key, job, shoot, hooks);
    } else {
        util::log("publish", "unknown phase {} on {}", job.phase, job.request_id);
    }
    return k_after_item_wait;
}

void publish_worker(App& app, const WorkerHooks& hooks)
{
    run_worker({
        .area = "publish",
        .first_wait = hooks.first_wait,
        .pass = [&app, &hooks] { return run_publish_pass(app, hooks); },
        .failed = "pass stopped",
        .after_failure = k_idle_wait,
        .sleep = hooks.sleep,
    });
}

} // namespace services::publish_queue
