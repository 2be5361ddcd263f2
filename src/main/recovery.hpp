#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <vector>

namespace services {
class App;
}

namespace startup {

// Reads a record list ("qc-runs.json", "jobs.json"): one JSON array of objects, whitespace
// allowed after it. Anything else (missing, unreadable, malformed) is a failure, and the
// caller leaves the file as it is.
util::Result<std::vector<util::Json>> read_record_list(const std::filesystem::path& path);

// Marks every record whose `status` is "running" as failed with the error and the current
// local time as `finishedAt`; `clear` names keys set to null as well. Answers how many changed.
int fail_running(std::vector<util::Json>& records, const char* error,
                 std::initializer_list<const char*> clear);

// QC runs left running by the previous process become failed; the list becomes QcState's
// recent runs. Answers copies of the in-house runs that were stopped part way.
std::vector<util::Json> recover_qc_runs(services::App& app);

// Jobs left running become failed; the list becomes JobsState's stored jobs. No event is sent.
void recover_jobs(services::App& app);

} // namespace startup
