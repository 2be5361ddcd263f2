#include "services/qc/shoot_delivery.hpp"

#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/app/record_files.hpp"
#include "services/lightroom/lightroom_desktop.hpp"
#include "services/service/service_call.hpp"
#include "util/http.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

#include <fmt/core.h>
#include <system_error>

namespace services::photo_qc {

namespace {

constexpr auto k_deliver_limit = std::chrono::seconds(120);
// The reply is a handful of keys; a larger body counts as none.
constexpr std::size_t k_max_deliver_reply_bytes = 1 << 20;

// The reply's member, or none when the reply is no object or lacks it.
const util::Json* member(const util::Json& reply, const char* key)
{
    if (!reply.is_object()) {
        return nullptr;
    }
    auto it = reply.find(key);
    return it == reply.end() ? nullptr : &*it;
}

// Only JSON true counts.
bool is_true(const util::Json& reply, const char* key)
{
    const util::Json* value = member(reply, key);
    return value && value->is_boolean() && value->get<bool>();
}

std::optional<std::string> text(const util::Json& reply, const char* key)
{
    const util::Json* value = member(reply, key);
    return value && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
}

// A whole number that is not negative; a larger one than 32 bits keeps its low 32 bits.
std::optional<std::uint32_t> photo_count(const util::Json& reply)
{
    const util::Json* value = member(reply, "photos");
    if (!value || !value->is_number_unsigned()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

} // namespace

util::Json to_json(const DeliverResult& result)
{
    return util::Json{
        {"delivered", result.delivered},           {"aryeo", result.aryeo},
        {"photos", json_or_null(result.photos)},   {"warning", json_or_null(result.warning)},
        {"waiting", json_or_null(result.waiting)},
    };
}

std::string clean_booking_id(std::string_view booking_id)
{
    return util::id_characters(booking_id);
}

util::Result<DeliverReply> deliver_request(App& app, const std::string& api_key, const std::string& clean_id,
                                           std::optional<std::uint32_t> expected, bool require_payment)
{
    service::Call call;
    call.method = "POST";
    call.path = fmt::format("/api/desktop/bookings/{}/deliver", util::url::path_segment(clean_id));
    call.body = util::Json{{"expected", json_or_null(expected)}, {"requirePayment", require_payment}};
    call.timeout = k_deliver_limit;
    call.api_key = api_key;
    call.max_body_bytes = k_max_deliver_reply_bytes;
    auto reply = service::send(app, call);
    // A reply whose body could not be read whole still has its status: it counts as no body.
    if (!reply && reply.error().stage == util::http::Stage::read && reply.error().status != 0) {
        return DeliverReply{reply.error().status, nullptr};
    }
    if (!reply) {
        return util::fail(reply.error().message);
    }
    auto body = util::parse_json_strict(reply->body);
    return DeliverReply{reply->status, body ? std::move(*body) : util::Json(nullptr)};
}

util::Result<DeliverResult> read_deliver_reply(const DeliverReply& reply)
{
    const util::Json& body = reply.body;
    if (is_true(body, "waiting")) {
        DeliverResult later;
        later.waiting = text(body, "error").value_or(std::string());
        return later;
    }
    if (!service::is_success(reply.status)) {
        // A blank explanation would leave the user with nothing to read.
        if (auto error = text(body, "error"); error && !util::trim(*error).empty()) {
            return util::fail(*error);
        }
        return util::fail(
            fmt::format("Deliver returned {} {}", reply.status, util::http::reason_phrase(reply.status)));
    }
    DeliverResult done;
    done.delivered = is_true(body, "delivered");
    done.aryeo = is_true(body, "aryeo");
    done.photos = photo_count(body);
    done.warning = text(body, "warning");
    return done;
}

util::Result<DeliverResult> deliver_shoot(App& app, std::string_view booking_id,
                                          std::optional<std::uint32_t> expected, bool require_payment,
                                          const std::optional<std::filesystem::path>& folder)
{
    std::string key = config_store::api_key(app);
    if (key.empty()) {
        return util::fail("Sign in to Palomex first.");
    }
    std::string id = clean_booking_id(booking_id);
    // An empty segment would ask another address ("…/bookings//deliver").
    if (id.empty()) {
        return util::fail("This shoot has no booking to deliver.");
    }
    auto reply = PALOMEX_TRY(deliver_request(app, key, id, expected, require_payment));
    auto result = PALOMEX_TRY(read_deliver_reply(reply));
    if (result.aryeo && !result.waiting) {
        auto& opener = *app.state<jobs::DesktopTools>().opener;
        // What the desktop makes of either is not the delivery's outcome.
        // The service chooses the address, so only a web page of a named host is opened: a file,
        // another scheme's handler or an option-like text could do anything.
        if (auto page = text(reply.body, "url"); page && util::url::is_web_page_address(*page)) {
            (void)opener.open(*page);
        }
        std::error_code error;
        if (folder && folder->is_absolute() && std::filesystem::is_directory(*folder, error)) {
            (void)opener.open(folder->string());
        }
    }
    return result;
}

} // namespace services::photo_qc
