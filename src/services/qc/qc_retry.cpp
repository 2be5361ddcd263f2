#include "services/qc/qc_retry.hpp"

#include "services/qc/qc_runs.hpp"

#include <algorithm>

namespace services::photo_qc {

util::Status retry_qc_run(App& app, std::string_view id)
{
    auto runs = qc_runs_snapshot(app);
    if (std::none_of(runs.begin(), runs.end(), [id](const QcRun& run) { return run.id == id; })) {
        return util::fail(k_run_not_on_record);
    }
    return util::fail("Running a pass again isn't supported on this computer yet");
}

} // namespace services::photo_qc
