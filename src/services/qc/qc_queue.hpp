#pragma once

#include "services/service/service_call.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

// The client of the service's QC queue: shoots whose photos wait for a QC run.
namespace services::photo_qc {

struct QueuedShoot {
    std::string booking_id;
    // When given, the id the entry is claimed under and a failed start is reported under.
    std::optional<std::string> delivery_id;
    // Relative to the Dropbox folder.
    std::string dropbox_folder_path;
    // The Lightroom collection of the run, and the shoot's name.
    std::optional<std::string> collection_name;
    bool operator==(const QueuedShoot&) const = default;
};

struct QueueResponse {
    std::vector<QueuedShoot> shoots;
};

inline constexpr std::chrono::seconds k_qc_queue_timeout{20};

// The reply read strictly: `shoots` required, each entry's `booking_id` and
// `dropbox_folder_path` required, other keys ignored; the failure is the reader's explanation.
util::Result<QueueResponse> read_queue_response(std::string_view text);

// Blocking (20 s at most): GET the queue. None when the service has no QC queue (404); another
// status outside 2xx fails with "queue returned {code} {reason}".
service::CallResult<std::optional<QueueResponse>> fetch_qc_queue(App& app, std::string_view api_key);

// Blocking (20 s at most): POST the action ("ack", "done") with the body for the entry, its id
// reduced to ASCII letters, digits and "-". A status outside 2xx fails with "{action} returned
// {code} {reason}"; an id with nothing left fails without a request.
service::CallResult<void> post_qc_queue_action(App& app, std::string_view api_key, std::string_view entry_id,
                                               std::string_view action, const util::Json& body);

// The collection name when it is not blank, else the folder path's last named folder, else
// "A delivery".
std::string queued_shoot_name(const QueuedShoot& shoot);

} // namespace services::photo_qc
