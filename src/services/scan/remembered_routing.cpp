/*
 * Asks the service which routing and shoot category were chosen last for a set of bookings, and
 * sorts the JSON answer into two maps keyed by booking id. The request step settles the cases that
 * need no call, sends one request and gives each failure its kind; parsing is kept apart and works
 * on text alone. One unreadable entry fails the whole reply, so the caller gets complete maps or
 * an error.
 */
#include "services/scan/remembered_routing.hpp"

#include "services/app/config_store.hpp"
#include "services/service/service_call.hpp"
#include "util/json.hpp"

#include <fmt/core.h>

namespace services::remembered_routing {

namespace {

constexpr const char* k_path = "/api/desktop/routes";
constexpr auto k_timeout = std::chrono::seconds(15);

std::string join_ids(const std::vector<std::string>& ids)
{
    std::string joined;
    for (const auto& id : ids) {
        // The comma goes in front of an id, and only once there is text: "a" and "b" give "a,b", a
        // single id stands alone.
        if (!joined.empty()) {
            joined += ',';
        }
        joined += id;
    }
    return joined;
}

} // namespace

util::Result<RememberedRouting> read_routes_reply(std::string_view text)
{
    util::Json reply = PALOMEX_TRY(util::parse_json_strict(text));
    PALOMEX_TRY_STATUS(util::expect_object(reply, "the remembered routing"));
    RememberedRouting out;
    if (const util::Json* categories = PALOMEX_TRY(util::get_optional_object(reply, "categories", "a map"))) {
        for (const auto& [id, value] : categories->items()) {
            auto category = util::as_text(value);
            if (!category) {
                return util::fail(fmt::format("categories: {}: {}", id, category.error()));
            }
            out.categories.emplace(id, std::move(*category));
        }
    }
    if (const util::Json* defaults = PALOMEX_TRY(util::get_optional_object(reply, "defaults", "a map"))) {
        for (const auto& [id, value] : defaults->items()) {
            // Null means nothing is remembered for this booking. It gets no entry, so a later
            // lookup misses instead of finding an empty routing.
            if (value.is_null()) {
                continue;
            }
            auto routes = routes::read_routes(value);
            if (!routes) {
                return util::fail(fmt::format("defaults: {}: {}", id, routes.error()));
            }
            out.routes.emplace(id, std::move(*routes));
        }
    }
    return out;
}

service::CallResult<RememberedRouting> fetch(App& app, const std::vector<std::string>& booking_ids)
{
    std::string key = config_store::api_key(app);
    // Tested before the ids, so a missing key answers signed_out even when there are no bookings
    // to ask about.
    if (key.empty()) {
        return service::fail(service::FailureKind::signed_out, "not signed in");
    }
    if (booking_ids.empty()) {
        return RememberedRouting{};
    }
    service::Call call;
    call.path = k_path;
    call.query = {{"bookings", join_ids(booking_ids)}};
    call.timeout = k_timeout;
    call.api_key = std::move(key);
    auto reply = service::send(app, call);
    if (!reply) {
        return service::fail(service::FailureKind::network, reply.error().message);
    }
    // Has to come before the success test, which would turn a 404 into a failure.
    if (reply->status == 404) {
        return RememberedRouting{};
    }
    if (!service::is_success(reply->status)) {
        return service::fail(
            service::status_failure(reply->status),
            fmt::format("routes returned {} {}", reply->status, util::http::reason_phrase(reply->status)),
            reply->status);
    }
    auto routing = read_routes_reply(reply->body);
    if (!routing) {
        return service::fail(service::FailureKind::unreadable_reply, routing.error());
    }
    return std::move(*routing);
}

} // namespace services::remembered_routing
