#pragma once

#include "util/guarded.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// The QC state and run records QcState holds: the application handle owns the state, the QC
// runs, the job list and the automation role read and change it.
namespace services {

enum class QcRunStatus : std::uint8_t { running, done, failed };

// One QC or in-house editing run; content of "qc-runs.json" and payload of "qc:update".
struct QcRun {
    std::string id;
    std::string shoot;
    std::string folder;
    std::optional<std::string> booking_id;
    std::optional<std::string> job_id;
    bool dry_run = false;
    QcRunStatus status = QcRunStatus::running;
    std::string started_at;
    std::optional<std::string> finished_at;
    std::optional<std::uint32_t> photos;
    std::optional<std::uint32_t> need_correction;
    std::optional<std::uint32_t> corrected;
    std::optional<std::uint32_t> reverted;
    std::optional<std::string> collection;
    std::optional<std::string> error;
    std::string log_path;
    std::optional<std::string> last_line;
    std::optional<float> progress;
    std::optional<std::string> caption;
    // "in_house" for in-house editing runs.
    std::optional<std::string> kind;

    bool in_house() const { return kind == "in_house"; }
    bool operator==(const QcRun&) const = default;
};

// The child process of the run going on now.
struct QcChild {
    std::string run_id;
    pid_t pid = -1;
    bool operator==(const QcChild&) const = default;
};

enum class QueueAvailability : std::uint8_t { not_asked, yes, no };

// Each field behind its own lock. Only a run's finish holds two: `running_child`, and inside
// it `stopped_run`; and taking the run slot holds `slot_taken`, and inside it `runs`. The lock
// of `runs` is never held while another is taken.
struct QcState {
    util::Guarded<QueueAvailability> queue_available;
    // While the service's QC queue can't be read: when it is asked again (milliseconds since
    // 1970), so that the page can say so instead of showing the last answer as if it were current.
    util::Guarded<std::optional<std::int64_t>> queue_retry_ms;
    // A start holds the one run slot from its first check until its run is recorded as running,
    // or until it fails (RunSlot).
    util::Guarded<bool> slot_taken;
    util::Guarded<std::optional<QcChild>> running_child;
    // Newest first, at most 50 after each insertion.
    util::Guarded<std::vector<QcRun>> runs;
    // The run whose child was stopped because editing on this Mac was switched off.
    util::Guarded<std::optional<std::string>> stopped_run;
};

} // namespace services
