#pragma once

#include "services/jobs/in_house_records.hpp"
#include "services/jobs/jobs.hpp"
#include "services/jobs/qc_runs.hpp"
#include "services/records/routing_record.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace services {
class App;
}

// The one list of jobs the panel shows: the stored jobs and the work other parts know about
// without storing it as jobs. Never stored; rebuilt whenever it is needed.
namespace services::jobs {

// What the list is built from, each source taken as it stood when read.
struct JobListSources {
    std::vector<Job> stored;
    // Newest first.
    std::vector<QcRun> runs;
    // In the queue's order.
    std::vector<photo_qc::InHouseJob> local_queue;
    std::vector<InHouseMirrorEntry> mirror;
    // The name of the other Mac the automation role's cache names, if it names one.
    std::optional<std::string> holder_name;
    std::vector<WaitingShoot> waiting;
};

using RecordReader = std::function<std::optional<routes::RoutesManifest>(const std::filesystem::path&)>;

// The list from its sources: every source's entries, those describing work already shown
// left out, the routed shoots of the import folders' records, sorted by status rank (running,
// waiting, failed, done), then the newer `startedAt`, then the newer `finishedAt`.
std::vector<Job> assemble_job_list(const JobListSources& sources, std::int64_t now_ms,
                                   const RecordReader& read_record);

// Off the main thread (it reads the routing records in the shared shoot folders): the list as
// it stands now. Takes the locks of its sources one at a time (the
// automation role's holder cache inside the in-house mirror's) and reads files with none held.
std::vector<Job> build_job_list(App& app);

} // namespace services::jobs
