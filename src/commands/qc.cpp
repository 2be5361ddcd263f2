/*
 * Runs, exports, delivers and reports photo QC for the page, as tasks. An export that isn't a dry
 * run is kept as a job, and a delivery that reached the client is later written onto the last
 * export of the same booking, so the two commands meet in the job records through the booking id.
 * The status report is put together from the tools, the scripts, the queue state, the recent runs
 * and the config.
 */
#include "commands/qc.hpp"

#include "commands/registry.hpp"
#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/lightroom/lightroom_desktop.hpp"
#include "services/lightroom/lightroom_heartbeat.hpp"
#include "services/qc/published_jobs.hpp"
#include "services/qc/qc_run.hpp"
#include "services/qc/shoot_delivery.hpp"
#include "services/qc/shoot_export.hpp"
#include "services/records/shoot_folder.hpp"
#include "services/tools/editing_tools.hpp"
#include "services/tools/photo_qc.hpp"
#include "util/time.hpp"

namespace commands {

namespace {

// The star rating an export takes when the page names none.
constexpr std::uint8_t k_default_min_stars = 2;

// Null stands for a queue that hasn't been asked, so the page can tell it from a plain no. The
// switch has no default, which lets the compiler warn when an enumerator is added and not handled.
util::Json queue_available_json(services::QueueAvailability available)
{
    switch (available) {
    case services::QueueAvailability::yes:
        return true;
    case services::QueueAvailability::no:
        return false;
    case services::QueueAvailability::not_asked:
        break;
    }
    return nullptr;
}

util::Result<util::Json> qc_run_folder(services::App& app, const ArgReader& args)
{
    std::string folder = PALOMEX_TRY(args.text("folder"));
    bool dry_run = PALOMEX_TRY(args.boolean("dryRun"));
    return PALOMEX_TRY(services::photo_qc::start_qc_run(app, folder, std::nullopt, std::nullopt, dry_run));
}

util::Result<util::Json> qc_export_shoot(services::App& app, const ArgReader& args)
{
    // value_or looks at presence, not at the number: absent or null gives 2, while a 0 that was
    // sent stays 0. A 256 fails, as it doesn't fit a byte.
    auto min_stars = PALOMEX_TRY(args.optional_byte("minStars")).value_or(k_default_min_stars);
    bool dry_run = PALOMEX_TRY(args.boolean("dryRun"));
    auto collection = PALOMEX_TRY(args.optional_text("collection"));
    namespace qc = services::photo_qc;
    // Returns before `bookingId` is read and before an ExportJob is built, so a dry run isn't
    // handed to export_as_job.
    if (dry_run) {
        return qc::to_json(PALOMEX_TRY(qc::export_shoot(app, min_stars, true, collection)));
    }
    // An export that ran is kept in the job list, so that what it did stays on the shoot's row.
    auto booking_id = PALOMEX_TRY(args.optional_text("bookingId"));
    // Booking and collection may each be absent. The job id is made from both, and value_or keeps
    // short_name from reading an empty optional.
    qc::ExportJob job{qc::panel_export_job_id(booking_id, collection),
                      services::shoot_folder::short_name(collection.value_or("")), booking_id, collection,
                      min_stars};
    return qc::to_json(PALOMEX_TRY(qc::export_as_job(app, job)));
}

util::Result<util::Json> qc_deliver_shoot(services::App& app, const ArgReader& args)
{
    auto booking_id = PALOMEX_TRY(args.text("bookingId"));
    auto expected = PALOMEX_TRY(args.optional_u32("expected"));
    auto folder = PALOMEX_TRY(args.optional_text("folder"));
    // Payment is required unless the page sends an explicit false; absent and null both give true.
    bool require_payment = PALOMEX_TRY(args.optional_boolean("requirePayment")).value_or(true);
    std::optional<std::filesystem::path> folder_path;
    if (folder) {
        folder_path = *folder;
    }
    namespace qc = services::photo_qc;
    auto delivered = PALOMEX_TRY(qc::deliver_shoot(app, booking_id, expected, require_payment, folder_path));
    // A delivery that went through is written onto the export it delivered.
    if (qc::reached_client(delivered)) {
        // Without an earlier export for this booking nothing is recorded, and the command still
        // answers with the delivery.
        if (auto job = qc::last_export_of(app, booking_id)) {
            // The delivery's own count goes before the page's: 18 photos with 20 expected records
            // 18, and no count records 20.
            qc::record_delivery(app, *job, delivered.photos ? delivered.photos : expected);
        }
    }
    return qc::to_json(delivered);
}

} // namespace

util::Json qc_status_blocking(services::App& app)
{
    namespace qc = services::photo_qc;
    // The tools come first, because both the `python` entry and the readiness below read them.
    auto tools = qc::ensure_editing_tools(app);
    qc::describe_editing_tools(app, tools);
    bool scripts_found = qc::scripts_dir_with(app, qc::k_qc_script).has_value();
    // These are two separate reads, so the queue state may change between them.
    auto available = app.qc_state().queue_available.snapshot();
    auto retry_ms = app.qc_state().queue_retry_ms.snapshot();
    auto runs = qc::qc_runs_snapshot(app);
    bool enabled = services::config_store::qc_enabled(app);
    // Without Lightroom the scripts are the editor, ready with their tools.
    bool lightroom_ready =
        services::jobs::lightroom_found(app) ? qc::lightroom_plugin_alive(app) : tools.ok && scripts_found;
    util::Json report = util::Json::object();
    report["enabled"] = enabled;
    report["python"] = qc::to_json(tools);
    report["scriptsFound"] = scripts_found;
    report["lightroomReady"] = lightroom_ready;
    report["queueAvailable"] = queue_available_json(available);
    // Presence is tested, not the number, so a retry time of 0 would be written as the start of
    // 1970 and not as null.
    report["queueRetryAt"] =
        retry_ms ? util::Json(util::format_rfc3339_utc_ms(*retry_ms)) : util::Json(nullptr);
    report["recent"] = qc::qc_runs_json(runs);
    return report;
}

void register_qc_commands(Registry& registry)
{
    registry.add("qc_status", Mode::task,
                 [](services::App& app, const ArgReader&) -> util::Result<util::Json> {
                     // The report has no failure path of its own; an exception thrown while it is
                     // built becomes the command's error in run_handler.
                     return qc_status_blocking(app);
                 });
    registry.add("qc_run_folder", Mode::task, qc_run_folder);
    registry.add("qc_export_shoot", Mode::task, qc_export_shoot);
    registry.add("qc_deliver_shoot", Mode::task, qc_deliver_shoot);
}

} // namespace commands
