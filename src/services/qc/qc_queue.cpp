#include "services/qc/qc_queue.hpp"

#include "services/qc/in_house_queue.hpp"
#include "util/http.hpp"
#include "util/text.hpp"

#include <fmt/core.h>

namespace services::photo_qc {

namespace {

constexpr const char* k_queue_path = "/api/desktop/qc-queue";

util::Result<QueuedShoot> read_queued_shoot(const util::Json& value)
{
    PALOMEX_TRY_STATUS(util::expect_object(value, "a queued shoot"));
    QueuedShoot shoot;
    shoot.booking_id = PALOMEX_TRY(util::get_string(value, "booking_id"));
    shoot.delivery_id = PALOMEX_TRY(util::get_optional_string(value, "delivery_id"));
    shoot.dropbox_folder_path = PALOMEX_TRY(util::get_string(value, "dropbox_folder_path"));
    shoot.collection_name = PALOMEX_TRY(util::get_optional_string(value, "collection_name"));
    return shoot;
}

std::string queue_status_text(int status)
{
    return fmt::format("{} {}", status, util::http::reason_phrase(status));
}

} // namespace

util::Result<QueueResponse> read_queue_response(std::string_view text)
{
    util::Json reply = PALOMEX_TRY(util::parse_json_strict(text));
    PALOMEX_TRY_STATUS(util::expect_object(reply, "the QC queue"));
    QueueResponse response;
    response.shoots = PALOMEX_TRY(util::get_list(reply, "shoots", read_queued_shoot));
    return response;
}

service::CallResult<std::optional<QueueResponse>> fetch_qc_queue(App& app, std::string_view api_key)
{
    service::Call call;
    call.path = k_queue_path;
    call.timeout = k_qc_queue_timeout;
    call.api_key = std::string(api_key);
    auto reply = service::send(app, call);
    if (!reply) {
        return service::fail(service::FailureKind::network, reply.error().message);
    }
    if (reply->status == 404) {
        return std::optional<QueueResponse>();
    }
    if (!service::is_success(reply->status)) {
        return service::fail(service::status_failure(reply->status),
                             fmt::format("queue returned {}", queue_status_text(reply->status)),
                             reply->status);
    }
    auto response = read_queue_response(reply->body);
    if (!response) {
        return service::fail(service::FailureKind::unreadable_reply, response.error());
    }
    return std::optional(std::move(*response));
}

service::CallResult<void> post_qc_queue_action(App& app, std::string_view api_key, std::string_view entry_id,
                                               std::string_view action, const util::Json& body)
{
    auto reply =
        PALOMEX_TRY(post_queue_action(app, {k_queue_path, api_key, entry_id, action, body, k_qc_queue_timeout,
                                            "That queue entry has no id the service can take."}));
    if (!service::is_success(reply.status)) {
        return service::fail(service::status_failure(reply.status),
                             fmt::format("{} returned {}", action, queue_status_text(reply.status)),
                             reply.status);
    }
    return {};
}

std::string queued_shoot_name(const QueuedShoot& shoot)
{
    if (shoot.collection_name && !util::trim(*shoot.collection_name).empty()) {
        return *shoot.collection_name;
    }
    auto pieces = util::split_runs(shoot.dropbox_folder_path, '/');
    if (!pieces.empty()) {
        return std::string(pieces.back());
    }
    return "A delivery";
}

} // namespace services::photo_qc
