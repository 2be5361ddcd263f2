#pragma once

#include "services/app/record_files.hpp"
#include "services/app/service_queue.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

// The two queues in-house editing takes shoots from: this Mac's file "in-house-queue.json",
// and the service's queue shared by the account's Macs.
namespace services::photo_qc {

// The service's in-house queue; its job ids go into paths by `service::queue_id_segment`.
inline constexpr service::Queue k_in_house_queue{
    "/api/desktop/in-house-queue",      "in-house queue",
    std::chrono::seconds(20),           std::chrono::seconds(20),
    service::IdInPath::kept_characters, "That in-house job has no id the service can take."};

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

// One shoot handed to the service's queue.
struct InHouseEnqueueItem {
    std::string raw_path;
    std::string collection;
    std::string shoot;
    std::vector<std::string> categories;
    std::optional<std::string> booking_id;
    std::int16_t priority = 0;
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

// The service's list reply {"jobs": [...]} read strictly; no `jobs` is an empty list.
util::Result<std::vector<InHouseQueued>> read_in_house_queue_reply(std::string_view text);
// The request body of an enqueue, keys in byte order at every level.
util::Json enqueue_body(const std::vector<InHouseEnqueueItem>& items);
// Any thread (blocks up to 20 s). The service's queue; none when it has no such queue (404).
service::CallResult<std::optional<std::vector<InHouseQueued>>> fetch_in_house_queue(App& app,
                                                                                    std::string_view api_key);
// Hands shoots to the service's queue: true when taken, false when it has no such queue. An
// empty list is true without a request; no key fails with "no API key on this Mac".
service::CallResult<bool> enqueue_in_house_job(App& app, const std::vector<InHouseEnqueueItem>& items);
// Gives a claimed job back, or reports it done; the reply whatever its status. An id with
// nothing usable left fails without a request.
service::CallResult<util::http::Response>
release_in_house_job(App& app, std::string_view api_key, std::string_view job_id, const util::Json& body);
service::CallResult<util::http::Response> post_in_house_done(App& app, std::string_view api_key,
                                                             std::string_view job_id, const util::Json& body);

enum class AckOutcome { claimed, taken };
// Any thread (blocks up to 20 s): claims a ready job for this Mac. 2xx claims it, 409 says
// another Mac has it; any other status fails with "in-house ack returned {code} {reason}".
service::CallResult<AckOutcome> ack_in_house_job(App& app, std::string_view api_key, std::string_view job_id,
                                                 const util::Json& body);

// The in-house runner's thread: fetches the service's queue and keeps the job list's copy in
// step with it; none without a key, on a failure (logged) or without a queue (404).
std::optional<std::vector<InHouseQueued>> check_in_house_queue(App& app);

} // namespace services::photo_qc
