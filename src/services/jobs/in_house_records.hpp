#pragma once

#include "services/app/record_files.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

// The in-house editing queues' entries, which the job list shows: this Mac's file
// "in-house-queue.json", and the entries of the service's queue shared by the account's Macs.
namespace services::photo_qc {

// One entry of the local queue.
struct InHouseJob {
    // The shoot's RAW folder; identifies the entry.
    std::string raw_folder;
    std::string collection;
    std::string shoot;
    // RFC 3339, local time with its offset.
    std::string queued_at;
    std::int16_t priority = 0;
    std::optional<std::string> job_id;
    std::optional<std::string> booking_id;
    std::vector<std::string> categories;
    bool resume = false;

    bool operator==(const InHouseJob&) const = default;
};

// One entry of the service's queue.
struct InHouseQueued {
    std::string job_id;
    std::optional<std::string> booking_id;
    std::string collection;
    std::string shoot;
    std::string raw_path;
    std::vector<std::string> categories;
    std::string status = "ready";
    std::optional<std::string> caption;
    std::int16_t priority = 0;
    std::optional<std::string> queued_at;
    std::optional<float> progress;
    std::optional<std::string> progress_at;
    std::optional<std::string> finished_at;

    bool operator==(const InHouseQueued&) const = default;
};

// The status the service leaves out: "ready".
std::string_view default_in_house_status();

util::Json in_house_job_json(const InHouseJob& job);
util::Result<InHouseJob> read_in_house_job(const util::Json& value);

// The file's text: a document that is not one JSON array fails; an unreadable entry is
// skipped, not the whole queue.
util::Result<RecordsRead<InHouseJob>> parse_in_house_queue_file(std::string_view text);
// The indented array, no line break after it.
std::string in_house_queue_file_text(const std::vector<InHouseJob>& jobs);

// Whole seconds since 1970 of an RFC 3339 time (" ", "T" or "t" between date and time),
// fractions dropped; none when it does not read.
std::optional<std::int64_t> queue_time_seconds(std::string_view text);

// Whether a goes before b: higher priority first, then the earlier `queuedAt` in whole
// seconds, an entry whose time does not read coming first within its priority.
bool in_house_order(const InHouseJob& a, const InHouseJob& b);

// Whether a service entry of that priority and queue time goes before the local job: a higher
// priority; at equal priority an earlier queue time in whole seconds (a service time that does
// not read counts as earlier, a local one that does not read lets the local job go first, and
// the same second too).
bool service_turn_first(const InHouseJob& local, std::int16_t priority,
                        const std::optional<std::string>& queued_at);

// Any thread: the local queue in its order; an unreadable file is an empty queue. An
// unreadable entry is skipped (logged), and the file is copied aside before it is next
// written.
std::vector<InHouseJob> load_in_house_queue(App& app);
// Writes the list whole through "in-house-queue.json.tmp"; failures are ignored. Changes of
// the file go through lock_local_queue.
void save_in_house_queue(App& app, const std::vector<InHouseJob>& jobs);
// The process-wide lock of the local queue's load-change-save sequences.
std::unique_lock<std::mutex> lock_local_queue(App& app);
// Appends the jobs whose RAW folder is not queued yet, and saves; an empty batch touches
// nothing. Safe to call from several threads at once.
void queue_in_house_jobs(App& app, const std::vector<InHouseJob>& jobs);
// Takes every entry of the RAW folder (exact text) out of the local queue and saves, under the
// queue's lock; the same safety as queue_in_house_jobs.
void take_out_of_local_queue(App& app, std::string_view raw_folder);

// One entry of the service's queue read strictly: `job_id`, `collection`, `shoot` and
// `raw_path` required, a missing status "ready".
util::Result<InHouseQueued> read_in_house_queued(const util::Json& value);

} // namespace services::photo_qc
