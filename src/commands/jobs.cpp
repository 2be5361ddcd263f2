#include "commands/jobs.hpp"

#include "commands/registry.hpp"
#include "services/jobs/job_list.hpp"

namespace commands {

void register_jobs_commands(Registry& registry)
{
    registry.add("jobs_list", Mode::spot,
                 [](services::App& app, const ArgReader&) -> util::Result<util::Json> {
                     return services::jobs::jobs_json(services::jobs::build_job_list(app));
                 });
}

} // namespace commands
