#pragma once

#include "services/jobs/qc_runs.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

// An in-house run that stopped before its end goes back to a queue: a job of the service's queue
// is handed back, a shoot of this Mac's queue is queued again (to resume when it was
// interrupted), and at start-up the runs the previous process left interrupted are recovered.
namespace services::photo_qc {

// The folder as the service names it: the parts below the Dropbox folder, after a "/"
// ("/Shoots/A/RAW"). None for a folder that is not strictly inside it (the Dropbox folder
// itself, a sibling whose name merely begins with its name, a path that climbs out with ".."),
// or without a Dropbox folder.
std::optional<std::string> dropbox_relative_path(std::string_view folder, std::string_view dropbox_root);

// Blocking (20 s at most): gives a claimed job of the service's queue back with this Mac's
// device id. Without an API key nothing is sent; a call that gets no answer is logged.
void hand_back_in_house_job(App& app, std::string_view job_id);

// Blocking (20 s at most): queues the run's shoot again, with the categories its routing record
// edits on this Mac, its collection (else its shoot) and priority 0: on the service's queue when
// it came from there, its folder lies inside Dropbox and the service takes it, else in this Mac's
// queue, to resume when the run was interrupted (a folder queued already stays as it is).
// Answers the run's shoot; changes no run record and sends no event.
std::string requeue_in_house_run(App& app, const QcRun& run);

// The recovery thread's body: one run after the other, a service job handed back and a shoot of
// this Mac queued again, then its record removed; the job list is sent once after the last.
void recover_interrupted_runs(App& app, const std::vector<QcRun>& runs);

} // namespace services::photo_qc
