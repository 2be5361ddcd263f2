/*
 * Serves the job list, the actions on its rows and the pictures of a collection. The handlers all
 * run as tasks and read their arguments before they call a service. Actions answer null or the
 * service's failure, while the list and picture commands answer with data.
 */
#include "commands/jobs.hpp"

#include "commands/registry.hpp"
#include "services/jobs/job_list.hpp"
#include "services/qc/collection_pictures.hpp"
#include "services/qc/job_actions.hpp"

namespace commands {

namespace {

// Wraps a service that answers only whether it worked.
util::Result<util::Json> null_or_failure(const util::Status& status)
{
    // The error is read only after the status is known to have failed; a success has no value to
    // pass on, so it becomes null.
    if (!status) {
        return util::fail(status.error());
    }
    return nullptr;
}

} // namespace

// Declared in the header, so it can be called with an ArgReader and no registry. A missing
// `collection` comes back as a failure before the service is called.
util::Result<util::Json> jobs_view_collection_blocking(services::App& app, const ArgReader& args)
{
    std::string collection = PALOMEX_TRY(args.text("collection"));
    return null_or_failure(services::jobs::view_collection(app, collection));
}

void register_jobs_commands(Registry& registry)
{
    registry.add("jobs_list", Mode::task,
                 [](services::App& app, const ArgReader&) -> util::Result<util::Json> {
                     // The list is built anew for each call; nothing is kept here between calls.
                     return services::jobs::jobs_json(services::jobs::build_job_list(app));
                 });
    registry.add("jobs_show_in_finder", Mode::task,
                 [](services::App& app, const ArgReader& args) -> util::Result<util::Json> {
                     std::string id = PALOMEX_TRY(args.text("id"));
                     return null_or_failure(services::jobs::show_in_finder(app, id));
                 });
    registry.add("jobs_open_log", Mode::task,
                 [](services::App& app, const ArgReader& args) -> util::Result<util::Json> {
                     std::string id = PALOMEX_TRY(args.text("id"));
                     return null_or_failure(services::jobs::open_log(app, id));
                 });
    registry.add("jobs_retry", Mode::task,
                 [](services::App& app, const ArgReader& args) -> util::Result<util::Json> {
                     std::string id = PALOMEX_TRY(args.text("id"));
                     return null_or_failure(services::jobs::retry_job(app, id));
                 });
    registry.add("jobs_view_collection", Mode::task, jobs_view_collection_blocking);
    // Without Lightroom the page shows a collection itself: its list of pictures, then each
    // picture (ffmpeg makes it, so off the main thread).
    registry.add("collection_pictures", Mode::task,
                 [](services::App& app, const ArgReader& args) -> util::Result<util::Json> {
                     std::string collection = PALOMEX_TRY(args.text("collection"));
                     return services::collection_pictures::collection_pictures(app, collection);
                 });
    registry.add("collection_picture", Mode::task,
                 [](services::App& app, const ArgReader& args) -> util::Result<util::Json> {
                     std::string collection = PALOMEX_TRY(args.text("collection"));
                     // Read as an unsigned 64-bit number, so -1 or a text fails here and
                     // collection_picture isn't called.
                     std::uint64_t index = PALOMEX_TRY(args.index("index"));
                     auto bytes = PALOMEX_TRY(
                         services::collection_pictures::collection_picture(app, collection, index));
                     // There are two layers: PALOMEX_TRY has already returned a real failure, and
                     // what is left may still be empty. That case answers null, so the page can
                     // tell "no picture" from an error.
                     if (!bytes) {
                         return nullptr;
                     }
                     return util::bytes_value(std::move(*bytes));
                 });
}

} // namespace commands
