/*
 * Loads the QC runs and jobs recorded by the previous process into the App's state at start-up.
 */
#include "main/recovery.hpp"

#include "services/app/app.hpp"
#include "services/jobs/jobs.hpp"

namespace startup {

std::vector<services::QcRun> recover_qc_runs(services::App& app)
{
    std::vector<services::QcRun> runs = services::photo_qc::load_qc_runs(app);
    // This must come before the next line, which moves `runs` away.
    auto interrupted = services::photo_qc::find_interrupted_in_house_runs(runs);
    app.qc_state().runs.replace(std::move(runs));
    return interrupted;
}

void recover_jobs(services::App& app)
{
    services::jobs::load_jobs(app);
}

} // namespace startup
