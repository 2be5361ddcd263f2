/*
 * Runs a shoot's export as a job in the stored job list and later writes the delivery onto a job
 * by its id. The job is added first, then given its caption and collection, and finished with
 * either a summary or an error. Looking up the last export reads those stored jobs back by booking
 * id.
 */
#include "services/qc/published_jobs.hpp"

#include "services/app/app.hpp"
#include "services/jobs/jobs.hpp"

#include <fmt/core.h>

namespace services::photo_qc {

std::string panel_export_job_id(const std::optional<std::string>& booking_id,
                                const std::optional<std::string>& collection)
{
    // An empty booking id counts as none: booking "b7" gives "export-b7", while a missing one with
    // the collection "Oak" gives "export-Oak".
    return "export-" + (booking_id && !booking_id->empty() ? *booking_id : collection.value_or(""));
}

std::string exported_summary(const ExportResult& result)
{
    return result.exported ? fmt::format("{} photos exported", *result.exported) : result.message;
}

std::string delivered_summary(std::optional<std::uint32_t> photos)
{
    if (!photos) {
        return "Delivered to the client";
    }
    return fmt::format("{} {} delivered to the client", *photos, *photos == 1 ? "photo" : "photos");
}

util::Result<ExportResult> export_as_job(App& app, const ExportJob& job)
{
    jobs::add_job(app, job.id, job.shoot, JobKind::publishing, job.booking_id);
    jobs::update_job(app, job.id, [&job](Job& record) {
        record.caption = "exporting the picks";
        record.collection = job.collection;
    });
    auto exported = export_shoot(app, job.min_stars, false, job.collection);
    if (!exported) {
        jobs::finish_job(app, job.id, std::nullopt, exported.error());
        return exported;
    }
    // The folder goes onto the record before the job is finished, so whoever sees it done also
    // finds its destination.
    jobs::update_job(app, job.id, [&exported](Job& record) { record.folder = exported->destination; });
    jobs::finish_job(app, job.id, exported_summary(*exported), std::nullopt);
    return exported;
}

void record_delivery(App& app, std::string_view job_id, std::optional<std::uint32_t> photos)
{
    jobs::finish_job(app, job_id, delivered_summary(photos), std::nullopt);
}

std::optional<std::string> last_export_of(App& app, std::string_view booking_id)
{
    // Finish times are this machine's own RFC 3339 text, so the latest is the greatest.
    std::optional<Job> newest;
    for (auto& job : app.jobs_state().stored.snapshot()) {
        // A job without a finish time compares as empty text and loses to a dated one; on equal
        // times the first found stays.
        if (job.kind == JobKind::publishing && job.status == JobStatus::done &&
            job.booking_id == booking_id &&
            (!newest || job.finished_at.value_or("") > newest->finished_at.value_or(""))) {
            newest = std::move(job);
        }
    }
    return newest ? std::optional<std::string>(newest->id) : std::nullopt;
}

bool reached_client(const DeliverResult& answer)
{
    // A delivery still waiting has not reached the client, whatever the other two flags say.
    return !answer.waiting && (answer.delivered || answer.aryeo);
}

} // namespace services::photo_qc
