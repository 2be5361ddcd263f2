#pragma once

#include "services/jobs/qc_runs.hpp"

#include <vector>

namespace services {
class App;
}

namespace startup {

// QC runs left running by the previous process become failed; the list becomes QcState's runs.
// Answers copies of the in-house runs that were interrupted, in record order.
std::vector<services::QcRun> recover_qc_runs(services::App& app);

// Jobs left running become failed; the list becomes JobsState's stored jobs. No event is sent.
void recover_jobs(services::App& app);

} // namespace startup
