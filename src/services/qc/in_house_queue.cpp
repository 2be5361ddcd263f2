/*
 * Talks to the service's in-house queue: it lists the waiting jobs, adds shoots, and claims, gives
 * back or finishes one job by its id. The three job actions post through one helper and differ in
 * how they treat the reply: a claim turns the status into an outcome, while release and done pass
 * the reply on unjudged. The queue check reads the API key, fetches the list, stores it as the job
 * list's copy and returns the same entries; when it gets no list it leaves that copy as it was.
 */
#include "services/qc/in_house_queue.hpp"

#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/jobs/jobs.hpp"
#include "util/log.hpp"

namespace services::photo_qc {

namespace {

service::CallResult<util::http::Response> send_job_action(App& app, std::string_view api_key,
                                                          std::string_view job_id, std::string_view action,
                                                          const util::Json& body)
{
    return service::post_queue_action(app, k_in_house_queue, api_key, job_id, action, body);
}

} // namespace

util::Result<std::vector<InHouseQueued>> read_in_house_queue_reply(std::string_view text)
{
    util::Json reply = PALOMEX_TRY(util::parse_json_strict(text));
    PALOMEX_TRY_STATUS(util::expect_object(reply, "the in-house queue"));
    std::vector<InHouseQueued> entries;
    const util::Json* jobs = util::find_member(reply, "jobs");
    if (jobs == nullptr) {
        return entries;
    }
    if (!jobs->is_array()) {
        return util::fail(util::invalid_type(*jobs, "a sequence", "jobs"));
    }
    // One entry that cannot be read fails the whole reply, so a caller never takes a shortened
    // list for the full queue.
    for (const auto& item : *jobs) {
        entries.push_back(PALOMEX_TRY(read_in_house_queued(item)));
    }
    return entries;
}

util::Json enqueue_body(const std::vector<InHouseEnqueueItem>& items)
{
    // Made an array from the start, so that no items still give {"jobs": []} and not a null.
    util::Json jobs = util::Json::array();
    for (const auto& item : items) {
        // Written in byte order of the keys, as the service's bodies are.
        jobs.push_back(util::Json{
            {"booking_id", json_or_null(item.booking_id)},
            {"categories", item.categories},
            {"collection", item.collection},
            {"priority", item.priority},
            {"raw_path", item.raw_path},
            {"shoot", item.shoot},
        });
    }
    return util::Json{{"jobs", std::move(jobs)}};
}

service::CallResult<std::optional<std::vector<InHouseQueued>>> fetch_in_house_queue(App& app,
                                                                                    std::string_view api_key)
{
    return service::fetch_queue(app, k_in_house_queue, api_key, read_in_house_queue_reply);
}

service::CallResult<bool> enqueue_in_house_job(App& app, const std::vector<InHouseEnqueueItem>& items)
{
    // Tested before the key is read, so an empty list succeeds even when signed out.
    if (items.empty()) {
        return true;
    }
    std::string key = config_store::api_key(app);
    if (key.empty()) {
        return service::fail(service::FailureKind::signed_out, "no API key on this computer");
    }
    service::Call call;
    call.method = "POST";
    call.path = std::string(k_in_house_queue.path);
    call.body = enqueue_body(items);
    call.timeout = k_in_house_queue.read_limit;
    call.api_key = std::move(key);
    auto reply = service::send(app, call);
    if (!reply) {
        return service::fail(service::FailureKind::network, reply.error().message);
    }
    // Must come before the success test, which would turn a 404 into a failure. The false tells
    // the caller to use another queue, with no error to show.
    if (reply->status == 404) {
        return false;
    }
    if (!service::is_success(reply->status)) {
        return service::refused(k_in_house_queue.name, reply->status);
    }
    return true;
}

service::CallResult<util::http::Response>
release_in_house_job(App& app, std::string_view api_key, std::string_view job_id, const util::Json& body)
{
    return send_job_action(app, api_key, job_id, "release", body);
}

service::CallResult<util::http::Response> post_in_house_done(App& app, std::string_view api_key,
                                                             std::string_view job_id, const util::Json& body)
{
    return send_job_action(app, api_key, job_id, "done", body);
}

service::CallResult<AckOutcome> ack_in_house_job(App& app, std::string_view api_key, std::string_view job_id,
                                                 const util::Json& body)
{
    auto reply = send_job_action(app, api_key, job_id, "ack", body);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (service::is_success(reply->status)) {
        return AckOutcome::claimed;
    }
    // A conflict is a normal outcome here, since several Macs may try for the same job; it has to
    // be picked out before the general refusal below.
    if (reply->status == 409) {
        return AckOutcome::taken;
    }
    return service::refused("in-house ack", reply->status);
}

std::optional<std::vector<InHouseQueued>> check_in_house_queue(App& app)
{
    std::string key = config_store::api_key(app);
    if (key.empty()) {
        return std::nullopt;
    }
    auto fetched = fetch_in_house_queue(app, key);
    if (!fetched) {
        util::log("in-house", "queue check failed: {}", fetched.error().sentence());
        return std::nullopt;
    }
    // The call succeeded but holds no list, because the service has no such queue. This is not
    // logged as a failure.
    if (!*fetched) {
        return std::nullopt;
    }
    // The copy is stored before the move below; the other way round the job list would be given an
    // emptied vector.
    jobs::set_in_house_queue(app, **fetched);
    return std::move(**fetched);
}

} // namespace services::photo_qc
