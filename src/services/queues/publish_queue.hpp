#pragma once

#include "services/qc/shoot_export.hpp"
#include "services/service/service_queue.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

// The service's publish queue, client side: shoots whose edited photos are ready to be exported
// and, when asked, delivered to the client. The service sets each item's phase; the Mac that
// holds the automation role claims it, does the work and answers with an action.
namespace services::publish_queue {

// One queued item.
struct PublishJob {
    std::string request_id;
    // None: the item cannot be delivered.
    std::optional<std::string> booking_id;
    // The Lightroom collection that holds the shoot's photos; also the shoot's display name.
    std::string collection;
    // The lowest rating that makes a photo one of the picks.
    std::uint8_t min_stars = 2;
    bool deliver = false;
    bool require_payment = true;
    // "measure" or "publish"; other values are read here and refused by the worker.
    std::string phase;

    bool operator==(const PublishJob&) const = default;
};

struct PublishQueue {
    std::vector<PublishJob> jobs;
    bool operator==(const PublishQueue&) const = default;
};

// Read strictly: unknown keys skipped; a missing required key, a key given twice, a value of the
// wrong type or a `min_stars` outside 0 to 255 fails the whole read (with the reader's
// explanation). A missing `jobs` is an empty queue.
util::Result<PublishJob> read_publish_job(const util::Json& value);
util::Result<PublishQueue> read_publish_queue(std::string_view text);

// The ids of the items reported on hold since the last successful claim; process-wide, never
// saved. Only the publish worker's thread touches it, never across an HTTP call.
struct HeldPublishRequests {
    util::Guarded<std::vector<std::string>> ids;
};

inline constexpr const char* k_hold_reason = "Someone is working in Lightroom";

// Publish worker's thread (blocks up to 20 s): GET the queue. None for a 404 (the service has no
// publish queue, which is not an empty one); fails with "publish queue returned {code} {reason}"
// for another status outside 2xx, the reader's explanation for a reply that does not read, or
// the HTTP client's explanation.
service::CallResult<std::optional<PublishQueue>> fetch_publish_queue(App& app, const std::string& api_key);

// Publish worker's thread (blocks up to 30 s): POSTs the action for the item, its id put into
// the path as one percent-encoded segment. Fails with "{action} returned {code} {reason}" for a
// status outside 2xx (the status kept in the failure), or the HTTP client's explanation; an id
// that is empty is refused without a request.
service::CallResult<void> post_publish_action(App& app, const std::string& api_key,
                                              std::string_view request_id, std::string_view action,
                                              const util::Json& body);

// Claims the item for the phase ("ack" with this Mac's device id). A successful claim forgets
// every item reported on hold. A refusal because another Mac took the item (409) is silent;
// other failures are logged. Answers whether the item is now this Mac's.
bool claim_publish_job(App& app, const std::string& api_key, const PublishJob& job, std::string_view phase);

// The bodies of the other actions, keys in byte order.
util::Json hold_body();
// After the measuring dry run: its counts and message, or its failure.
util::Json preview_body(const util::Result<photo_qc::ExportResult>& measured);
// After the export: where it went, how many and its message, or its failure.
util::Json done_body(const util::Result<photo_qc::ExportResult>& exported);
// After the delivery: whether it went through the delivery platform, or why it did not happen.
util::Json delivered_body(bool aryeo);
util::Json failed_body(std::string_view error);

} // namespace services::publish_queue
