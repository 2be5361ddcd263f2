#pragma once

#include "services/jobs/in_house_records.hpp"
#include "services/service/service_queue.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

// The service's in-house editing queue shared by the account's Macs: its client, and the check
// that keeps the job list's copy in step; this Mac's own queue is in in_house_records.hpp.
namespace services::photo_qc {

// The service's in-house queue; its job ids go into paths by `service::queue_id_segment`.
inline constexpr service::Queue k_in_house_queue{
    "/api/desktop/in-house-queue",      "in-house queue",
    std::chrono::seconds(20),           std::chrono::seconds(20),
    service::IdInPath::kept_characters, "That in-house job has no id the service can take."};

// One shoot handed to the service's queue.
struct InHouseEnqueueItem {
    std::string raw_path;
    std::string collection;
    std::string shoot;
    std::vector<std::string> categories;
    std::optional<std::string> booking_id;
    std::int16_t priority = 0;
};

// The service's list reply {"jobs": [...]} read strictly; no `jobs` is an empty list.
util::Result<std::vector<InHouseQueued>> read_in_house_queue_reply(std::string_view text);
// The request body of an enqueue, keys in byte order at every level.
util::Json enqueue_body(const std::vector<InHouseEnqueueItem>& items);
// Any thread (blocks up to 20 s). The service's queue; none when it has no such queue (404).
service::CallResult<std::optional<std::vector<InHouseQueued>>> fetch_in_house_queue(App& app,
                                                                                    std::string_view api_key);
// Hands shoots to the service's queue: true when taken, false when it has no such queue. An
// empty list is true without a request; no key fails with "no API key on this computer".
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
