#include "services/jobs/running_work.hpp"

#include "services/jobs/job_list.hpp"
#include "services/qc/qc_runs.hpp"

#include <algorithm>

namespace services::jobs {

bool work_is_running(App& app)
{
    if (photo_qc::qc_run_active(app)) {
        return true;
    }
    auto list = build_job_list(app);
    return std::any_of(list.begin(), list.end(),
                       [](const Job& job) { return job.status == JobStatus::running; });
}

} // namespace services::jobs
