/*
 * Reads the publish queue's JSON into PublishJob values and builds and sends the actions that
 * answer each item. Data comes in through fetch_publish_queue, which hands the reply text to
 * read_publish_queue and from there to read_publish_job for each entry. Answers go out through
 * post_publish_action, with a body from one of the builders at the end. An item has to be claimed
 * before its results are reported, and a successful claim also empties the shared
 * HeldPublishRequests list.
 */
#include "services/queues/publish_queue.hpp"

#include "services/app/app.hpp"
#include "services/app/record_files.hpp"
#include "services/lightroom/automation_device.hpp"
#include "util/log.hpp"

namespace services::publish_queue {

namespace {

constexpr service::Queue k_publish_queue{"/api/desktop/publish-queue", "publish queue",
                                         std::chrono::seconds(20),     std::chrono::seconds(30),
                                         service::IdInPath::encoded,   "That publish item has no id."};

// Optional members with a default may be left out, but a null in their place is a wrong type.
util::Status present_or_absent(const util::Json& object, std::string_view key, std::string_view expected)
{
    // Once this check has passed, the member is either missing or not null, so the defaults that
    // read_publish_job fills in afterwards stand for a missing key alone.
    const util::Json* member = util::find_member(object, key);
    if (member != nullptr && member->is_null()) {
        return util::fail(util::invalid_type(*member, expected, key));
    }
    return {};
}

} // namespace

util::Result<PublishJob> read_publish_job(const util::Json& value)
{
    PALOMEX_TRY_STATUS(util::expect_object(value, "struct PublishJob"));
    PublishJob job;
    job.request_id = PALOMEX_TRY(util::get_string(value, "request_id"));
    job.booking_id = PALOMEX_TRY(util::get_optional_string(value, "booking_id"));
    job.collection = PALOMEX_TRY(util::get_string(value, "collection"));
    PALOMEX_TRY_STATUS(present_or_absent(value, "min_stars", "u8"));
    // The limit of 255 is what keeps the narrowing cast lossless: 255 fits, 256 fails the read
    // before the cast, and a missing key gives 2.
    job.min_stars = static_cast<std::uint8_t>(
        PALOMEX_TRY(util::get_optional_unsigned_up_to(value, "min_stars", 255, "u8")).value_or(2));
    PALOMEX_TRY_STATUS(present_or_absent(value, "deliver", "a boolean"));
    job.deliver = PALOMEX_TRY(util::get_optional_bool(value, "deliver")).value_or(false);
    PALOMEX_TRY_STATUS(present_or_absent(value, "require_payment", "a boolean"));
    job.require_payment = PALOMEX_TRY(util::get_optional_bool(value, "require_payment")).value_or(true);
    job.phase = PALOMEX_TRY(util::get_string(value, "phase"));
    return job;
}

util::Result<PublishQueue> read_publish_queue(std::string_view text)
{
    util::Json reply = PALOMEX_TRY(util::parse_json_strict(text));
    PALOMEX_TRY_STATUS(util::expect_object(reply, "struct PublishQueue"));
    PublishQueue queue;
    // A missing key leaves the vector empty, while a key that is present goes through get_list
    // even when its value is null.
    if (util::find_member(reply, "jobs") != nullptr) {
        queue.jobs = PALOMEX_TRY(util::get_list(reply, "jobs", read_publish_job));
    }
    return queue;
}

service::CallResult<std::optional<PublishQueue>> fetch_publish_queue(App& app, const std::string& api_key)
{
    return service::fetch_queue(app, k_publish_queue, api_key, read_publish_queue);
}

service::CallResult<void> post_publish_action(App& app, const std::string& api_key,
                                              std::string_view request_id, std::string_view action,
                                              const util::Json& body)
{
    return service::accepted(
        service::post_queue_action(app, k_publish_queue, api_key, request_id, action, body), action);
}

bool claim_publish_job(App& app, const std::string& api_key, const PublishJob& job, std::string_view phase)
{
    util::Json body = {{"device_id", automation_device::device_id(app)}, {"phase", std::string(phase)}};
    auto claimed = post_publish_action(app, api_key, job.request_id, "ack", body);
    // Both kinds of refusal answer false, and the worker then leaves the item without exporting or
    // reporting anything; they differ only in whether a line is logged.
    if (!claimed) {
        // 409: another Mac has taken the item, which is how the queue is meant to work.
        if (claimed.error().status() != 409) {
            util::log("publish", "could not claim {}: {}", job.request_id, claimed.error().sentence());
        }
        return false;
    }
    // Forgetting the ids lets items be reported on hold afresh: if A was held, B is then claimed
    // and Lightroom is in use again, A gets a second "hold". The lock is taken only after the POST
    // has returned.
    app.state<HeldPublishRequests>().ids.lock()->clear();
    return true;
}

util::Json hold_body()
{
    return util::Json{{"reason", k_hold_reason}};
}

util::Json preview_body(const util::Result<photo_qc::ExportResult>& measured)
{
    if (!measured) {
        return failed_body(measured.error());
    }
    // All five keys are sent whether or not a count is known, so the shape of a successful preview
    // stays the same.
    return util::Json{
        {"collection", json_or_null(measured->collection)},
        {"eligible", json_or_null(measured->eligible)},
        {"message", measured->message},
        {"ok", true},
        {"total", json_or_null(measured->total)},
    };
}

util::Json done_body(const util::Result<photo_qc::ExportResult>& exported)
{
    if (!exported) {
        return failed_body(exported.error());
    }
    return util::Json{
        {"destination", json_or_null(exported->destination)},
        {"exported", json_or_null(exported->exported)},
        {"message", exported->message},
        {"ok", true},
    };
}

util::Json delivered_body(bool aryeo)
{
    return util::Json{{"aryeo", aryeo}, {"ok", true}};
}

// Shared by the preview, done and delivered reports. The worker reads "ok" and "error" back out of
// a delivery body to word its notification, so these keys and their types must stay in step with
// it.
util::Json failed_body(std::string_view error)
{
    return util::Json{{"error", std::string(error)}, {"ok", false}};
}

} // namespace services::publish_queue
