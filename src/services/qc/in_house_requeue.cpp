/*
 * Puts in-house runs that stopped early back into a queue. Recovery takes the runs in order: one
 * with a job id is released to the service, one without is queued again on this Mac, and then its
 * record is removed. A requeue asked for by itself first offers a run with a job id to the service
 * as a new entry, and falls back to this Mac's queue when the offer is not taken.
 */
#include "services/qc/in_house_requeue.hpp"

#include "services/app/config_store.hpp"
#include "services/jobs/jobs.hpp"
#include "services/lightroom/automation_device.hpp"
#include "services/qc/in_house_queue.hpp"
#include "services/records/category.hpp"
#include "services/records/routes.hpp"
#include "services/records/routing_record.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

#include <algorithm>

namespace services::photo_qc {

namespace {

// Drops each "." part, so that "/D/./Shoots" and "/D/Shoots" compare as equal. A ".." is kept for
// the caller to refuse.
std::vector<std::string> requeue_path_parts(std::string_view path)
{
    auto parts = util::path_components(path);
    std::erase(parts, ".");
    return parts;
}

// The categories the shoot's routing record edits on this Mac, by name; none without a record.
std::vector<std::string> requeue_categories(const QcRun& run)
{
    std::vector<std::string> names;
    if (auto record = routes::read_routing_record(run.folder)) {
        for (Category c : routes::here_categories(record->routes)) {
            names.emplace_back(category_name(c));
        }
    }
    return names;
}

// True when the service took the shoot.
bool offer_to_service(App& app, const QcRun& run, const std::string& collection,
                      const std::vector<std::string>& categories)
{
    auto raw_path = dropbox_relative_path(run.folder, config_store::dropbox_root(app));
    if (!raw_path) {
        // Sent whole, another Mac would look for it under its own Dropbox folder.
        return false;
    }
    InHouseEnqueueItem item;
    item.raw_path = *raw_path;
    item.collection = collection;
    item.shoot = run.shoot;
    item.categories = categories;
    item.booking_id = run.booking_id;
    auto taken = enqueue_in_house_job(app, {item});
    if (!taken) {
        util::log("in-house", "could not re-queue {} on the server: {}", run.shoot, taken.error().sentence());
        return false;
    }
    // False here means that the service has no such queue; the caller treats it like a failed
    // offer.
    return *taken;
}

} // namespace

std::optional<std::string> dropbox_relative_path(std::string_view folder, std::string_view dropbox_root)
{
    if (dropbox_root.empty()) {
        return std::nullopt;
    }
    auto parts = requeue_path_parts(folder);
    auto root = requeue_path_parts(dropbox_root);
    // The size test has to come first: std::equal walks the whole length of root and would read
    // past the end of a shorter folder. It also refuses the Dropbox folder itself, which has as
    // many parts as root.
    if (parts.size() <= root.size() || !std::equal(root.begin(), root.end(), parts.begin())) {
        return std::nullopt;
    }
    std::string relative;
    // Starts after the root's parts: with root "/D", the folder "/D/A/./RAW" gives "/A/RAW". A
    // ".." is refused wherever it stands below the root, even in "/D/A/../B", because the parts
    // are compared as text and never resolved.
    for (auto part = parts.begin() + static_cast<std::ptrdiff_t>(root.size()); part != parts.end(); ++part) {
        if (*part == "..") {
            return std::nullopt;
        }
        relative += "/" + *part;
    }
    return relative;
}

void hand_back_in_house_job(App& app, std::string_view job_id)
{
    std::string key = config_store::api_key(app);
    if (key.empty()) {
        return;
    }
    auto released =
        release_in_house_job(app, key, job_id, {{"device_id", automation_device::device_id(app)}});
    if (!released) {
        util::log("in-house", "could not hand {} back to the queue: {}", job_id, released.error().sentence());
    }
}

std::string requeue_in_house_run(App& app, const QcRun& run)
{
    std::vector<std::string> categories = requeue_categories(run);
    std::string collection = run.collection.value_or(run.shoot);
    // A job id marks a run that came from the service, so a shoot of this Mac's own queue is not
    // offered there. The offer only reads the categories, which are still needed below if it is
    // not taken.
    if (run.job_id && offer_to_service(app, run, collection, categories)) {
        return run.shoot;
    }
    InHouseJob job;
    job.raw_folder = run.folder;
    job.collection = collection;
    job.shoot = run.shoot;
    job.queued_at = now_rfc3339(app);
    job.booking_id = run.booking_id;
    job.categories = std::move(categories);
    // Only a job in this Mac's queue carries the wish to resume; the item offered to the service
    // has no such field.
    job.resume = is_interruption_error(run.error);
    queue_in_house_jobs(app, {job});
    return run.shoot;
}

void recover_interrupted_runs(App& app, const std::vector<QcRun>& runs)
{
    for (const auto& run : runs) {
        util::log("in-house", "{} was interrupted ({}); {}", run.shoot, run.error.value_or(""),
                  run.job_id ? "handing it back to the queue" : "queueing it again to resume");
        if (run.job_id) {
            hand_back_in_house_job(app, *run.job_id);
        } else {
            (void)requeue_in_house_run(app, run);
        }
        // Removed only after the hand-back or requeue has returned, so that a stop in between
        // leaves the run on record.
        remove_qc_run(app, run.id);
    }
    jobs::emit_jobs_update(app);
}

} // namespace services::photo_qc
