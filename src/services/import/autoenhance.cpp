/*
 * Sends the service's two auto-enhance requests for a booking: a reservation whose outcome is
 * dropped, and a trigger whose failure goes back to the caller as text. Both read the API key
 * first and send nothing without one, and both build their address with the same helper.
 */
#include "services/import/autoenhance.hpp"

#include "services/app/config_store.hpp"
#include "services/service/service_call.hpp"
#include "util/http.hpp"
#include "util/url.hpp"

#include <fmt/core.h>

namespace services::autoenhance {

namespace {

std::string booking_path(const std::string& booking_id, std::string_view tail)
{
    // The id is encoded as one path segment, so a slash in it can't change the address. Id "b7"
    // with tail "/reserve" gives "/api/bookings/b7/autoenhance/reserve"; the trigger passes an
    // empty tail.
    return fmt::format("/api/bookings/{}/autoenhance{}", util::url::path_segment(booking_id), tail);
}

} // namespace

void reserve_autoenhance(App& app, const std::vector<std::string>& booking_ids, Limits limits)
{
    std::string key = config_store::api_key(app);
    if (key.empty()) {
        return;
    }
    for (const auto& id : booking_ids) {
        // An empty id would make another path ("/api/bookings//autoenhance/reserve").
        if (id.empty()) {
            continue;
        }
        service::Call call;
        call.method = "POST";
        call.path = booking_path(id, "/reserve");
        // The limit holds for each request, so the whole call can take their sum: three bookings
        // at the default 120 seconds can block for six minutes.
        call.timeout = limits.overall;
        call.connect_timeout = limits.connect;
        call.api_key = key;
        (void)service::send(app, call);
    }
}

util::Status trigger_autoenhance(App& app, const std::string& booking_id,
                                 const std::vector<std::string>& files, Limits limits)
{
    std::string key = config_store::api_key(app);
    if (key.empty()) {
        return util::fail("not signed in");
    }
    if (booking_id.empty()) {
        return util::fail("no booking id");
    }
    service::Call call;
    call.method = "POST";
    call.path = booking_path(booking_id, "");
    call.body = util::Json{{"files", files}};
    call.timeout = limits.overall;
    call.connect_timeout = limits.connect;
    call.api_key = key;
    auto reply = service::send(app, call);
    // No reply at all, such as a time-out, is told apart from a reply with a refusing status,
    // which is handled next.
    if (!reply) {
        return util::fail(reply.error().message);
    }
    if (!service::is_success(reply->status)) {
        return util::fail(fmt::format("AutoEnhance returned {} {}", reply->status,
                                      util::http::reason_phrase(reply->status)));
    }
    return {};
}

} // namespace services::autoenhance
