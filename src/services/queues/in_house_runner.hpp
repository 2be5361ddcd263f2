#pragma once

#include "services/qc/in_house_queue.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

// In-house editing on this Mac: one thread that takes the next shoot of this Mac's queue or of
// the service's queue, runs "brackets.py" on it through Lightroom and watches the run to its end.
namespace services::photo_qc {

inline constexpr const char* k_brackets_script = "brackets.py";
inline constexpr std::chrono::seconds k_in_house_wait{30};
// ".palomex-run.json" is written by the editing scripts into a shared folder; one far larger
// than theirs is not read.
inline constexpr std::size_t k_max_run_record_bytes = 4 << 20;

// Whether the service's first ready entry goes before the head of the local queue: a higher
// priority; at equal priority an earlier queue time in whole seconds (a service time that does
// not read counts as earlier, a local one that does not read lets the local job go first, and
// the same second too).
bool service_goes_first(const InHouseJob& local, const InHouseQueued& service);

// Whether the run record of the editing scripts beside the RAW files (".palomex-run.json") names
// an unfinished run of this host (its name before the first "." as "/bin/hostname" gives it,
// without case) whose script is gone: one without a process id of 1 or more, or one "/bin/ps"
// does not find. The record is read only when it is a regular file of at most
// k_max_run_record_bytes, never through a link, and strictly; anything else is no resume.
bool interrupted_run_beside(const std::filesystem::path& raw_folder);

// A job claimed from the service's queue, or why it may not run: its folder is no shoot folder
// inside Dropbox (the run is then recorded as failed and reported so).
struct ClaimedInHouseJob {
    InHouseJob job;
    std::optional<std::string> refused;
};

// Blocking (the ack waits up to 20 s): claims the first ready entry, when Lightroom is ready, for
// this Mac. None without a ready entry, while Lightroom is not ready (nothing is sent), when
// another Mac has it, or when the ack fails (logged).
std::optional<ClaimedInHouseJob> claim_in_house_job(App& app, const std::vector<InHouseQueued>& entries);

// What a pass did.
enum class PassOutcome {
    // Nothing was tried: a check failed, or no job waits, or Lightroom is not ready.
    idle,
    // A run was watched to its end, or a run that could not start was recorded.
    tried,
    // A run found nothing to do; its shoot went back to its queue.
    nothing_to_do,
};

// Blocking (for the whole run): one pass of the runner. It holds the run slot only from the
// moment it has a job to run, so a pass that finds none never refuses another run meanwhile.
PassOutcome in_house_pass(App& app);

struct InHouseRunnerHooks {
    // Waits that long; false when the application is going away.
    std::function<bool(std::chrono::milliseconds)> sleep;
    std::chrono::milliseconds idle_wait = k_in_house_wait;
};

// The thread body: a pass at once, then the next at once after a tried job, else after the wait,
// until the application goes away.
void in_house_runner(App& app);
void in_house_runner(App& app, const InHouseRunnerHooks& hooks);

} // namespace services::photo_qc
