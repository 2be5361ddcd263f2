#pragma once

#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace services {

class App;

// Jobs are held as JSON objects, so that keys this version does not know survive a rewrite.
using JobList = std::vector<util::Json>;

// Three separately locked lists: the stored jobs, the shoots waiting in the QC queue and the
// service's in-house editing queue.
struct JobsState {
    util::Guarded<JobList> stored;
    util::Guarded<JobList> qc_waiting;
    util::Guarded<JobList> in_house_queue;
};

namespace jobs {

// "jobs.json" in the application data folder, or in ".palomex-qc" under the home folder when
// that cannot be resolved; none without either.
std::optional<std::filesystem::path> jobs_file_path(const App& app);

// Writes the list as indented JSON through "jobs.json.tmp".
util::Status save_jobs(App& app, const JobList& jobs);

} // namespace jobs
} // namespace services
