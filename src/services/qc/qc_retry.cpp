#include "services/qc/qc_retry.hpp"

#include "services/jobs/qc_runs.hpp"
#include "services/qc/in_house_requeue.hpp"
#include "services/qc/qc_run.hpp"

#include <algorithm>

namespace services::photo_qc {

util::Result<std::string> retry_qc_run(App& app, std::string_view id)
{
    auto runs = qc_runs_snapshot(app);
    auto run = std::find_if(runs.begin(), runs.end(), [id](const QcRun& r) { return r.id == id; });
    if (run == runs.end()) {
        return util::fail(k_run_not_on_record);
    }
    // A second edit of the same shoot would start beside the one still going.
    if (run->status == QcRunStatus::running) {
        return util::fail(k_run_still_going);
    }
    if (run->in_house()) {
        return requeue_in_house_run(app, *run);
    }
    return start_qc_run(app, run->folder, run->booking_id, run->collection, false);
}

} // namespace services::photo_qc
