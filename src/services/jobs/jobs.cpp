#include "services/jobs/jobs.hpp"

#include "services/app/app.hpp"
#include "services/app/record_files.hpp"

namespace services::jobs {

std::optional<std::filesystem::path> jobs_file_path(const App& app)
{
    const auto& paths = app.paths();
    if (paths.app_data) {
        return *paths.app_data / "jobs.json";
    }
    if (paths.home) {
        return *paths.home / ".palomex-qc" / "jobs.json";
    }
    return std::nullopt;
}

util::Status save_jobs(App& app, const JobList& list)
{
    auto path = jobs_file_path(app);
    if (!path) {
        return util::fail("There is no folder for the job list.");
    }
    return write_record(app, *path, util::dump_json(util::Json(list), 2));
}

} // namespace services::jobs
