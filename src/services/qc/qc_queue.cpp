/*
 * Gives the shared queue client what is particular to the QC queue: its path, time limits, id rule
 * and reply reader. A fetch hands the reply's text to the strict reader; an action goes through
 * the shared post and then a check that turns the response into success or failure. Naming a shoot
 * works on an entry already read and makes no request.
 */
#include "services/qc/qc_queue.hpp"

#include "services/service/service_queue.hpp"
#include "util/text.hpp"

namespace services::photo_qc {

namespace {

constexpr service::Queue k_queue{"/api/desktop/qc-queue",
                                 "queue",
                                 k_qc_queue_timeout,
                                 k_qc_queue_timeout,
                                 service::IdInPath::kept_characters,
                                 "That queue entry has no id the service can take."};

util::Result<QueuedShoot> read_queued_shoot(const util::Json& value)
{
    // Each step returns at the first error, so a half-filled shoot is never handed back.
    PALOMEX_TRY_STATUS(util::expect_object(value, "a queued shoot"));
    QueuedShoot shoot;
    shoot.booking_id = PALOMEX_TRY(util::get_string(value, "booking_id"));
    shoot.delivery_id = PALOMEX_TRY(util::get_optional_string(value, "delivery_id"));
    shoot.dropbox_folder_path = PALOMEX_TRY(util::get_string(value, "dropbox_folder_path"));
    shoot.collection_name = PALOMEX_TRY(util::get_optional_string(value, "collection_name"));
    return shoot;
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
    return service::fetch_queue(app, k_queue, api_key, read_queue_response);
}

service::CallResult<void> post_qc_queue_action(App& app, std::string_view api_key, std::string_view entry_id,
                                               std::string_view action, const util::Json& body)
{
    // The action is passed twice: once for the request, once for the sentence of a refusal, such
    // as "ack returned 500".
    return service::accepted(service::post_queue_action(app, k_queue, api_key, entry_id, action, body),
                             action);
}

std::string queued_shoot_name(const QueuedShoot& shoot)
{
    // Trimming only decides whether the name is blank; it is returned as stored, surrounding
    // spaces included.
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
