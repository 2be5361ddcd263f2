#pragma once

#include "util/guarded.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The job records JobsState holds: the application handle owns the state, the job list reads
// and changes it.
namespace services {

enum class JobKind : std::uint8_t { import, editing, straightening, skies, publishing };
enum class JobStatus : std::uint8_t { waiting, running, done, failed };

// One unit of background work the user sees in the job list.
struct Job {
    std::string id;
    std::string shoot;
    std::optional<std::string> booking_id;
    std::optional<std::string> collection;
    JobKind kind = JobKind::import;
    JobStatus status = JobStatus::running;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    // Fraction done, 0 to 1.
    std::optional<float> progress;
    std::optional<std::string> caption;
    std::optional<std::string> summary;
    std::optional<std::string> error;
    std::optional<std::string> folder;
    std::optional<std::string> log_path;
    // 1-based place in a queue.
    std::optional<std::uint64_t> queue_place;
    bool retryable = false;

    bool finished() const { return status == JobStatus::done || status == JobStatus::failed; }
    bool operator==(const Job&) const = default;
};

// A shoot waiting in the service's photo-QC queue.
struct WaitingShoot {
    std::string name;
    std::optional<std::string> booking_id;
    bool operator==(const WaitingShoot&) const = default;
};

// The job list's copy of one entry of the service's in-house editing queue.
struct InHouseMirrorEntry {
    enum class State : std::uint8_t { waiting, running, done };

    std::string job_id;
    std::string shoot;
    std::string collection;
    std::optional<std::string> booking_id;
    std::optional<std::string> caption;
    std::optional<std::string> progress_at;
    std::optional<std::string> finished_at;
    std::optional<float> progress;
    // Its turn against this Mac's own queue.
    std::int16_t priority = 0;
    std::optional<std::string> queued_at;
    State state = State::waiting;
    // Whether a waiting entry is offered to be claimed ("ready"). One the service holds under
    // another status (one that failed, say) waits for no turn.
    bool offered = true;

    bool operator==(const InHouseMirrorEntry&) const = default;
};

// Three separately locked lists. No operation holds two of these locks at once.
struct JobsState {
    // Newest first.
    util::Guarded<std::vector<Job>> stored;
    util::Guarded<std::vector<WaitingShoot>> waiting;
    // In the service's order.
    util::Guarded<std::vector<InHouseMirrorEntry>> in_house;
};

} // namespace services
