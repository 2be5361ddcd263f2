/*
 * Asks about QC runs first; the job list is read only when none is active.
 */
#include "services/jobs/running_work.hpp"

#include "services/jobs/jobs.hpp"
#include "services/jobs/qc_runs.hpp"

namespace services::jobs {

bool work_is_running(App& app)
{
    return photo_qc::qc_run_active(app) || any_job_running(app);
}

} // namespace services::jobs
