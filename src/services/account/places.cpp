/*
 * Asks the service for the place name at a position and reduces the answer to a `PlaceName` or
 * nothing. `look_up` checks the position, sends the request within the caller's time limit and
 * hands a successful body to `read_place_reply`, which reads it strictly. The reader explains its
 * failures, but `look_up` drops the explanation, since its callers only learn whether there is a
 * name.
 */
#include "services/account/places.hpp"

#include "services/service/service_call.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <cmath>
#include <fmt/core.h>

namespace services::places {

namespace {

constexpr const char* k_path = "/api/external/where";

} // namespace

util::Result<PlaceName> read_place_reply(std::string_view text)
{
    util::Json reply = PALOMEX_TRY(util::parse_json_strict(text));
    PALOMEX_TRY_STATUS(util::expect_object(reply, "a place"));
    PlaceName place;
    // The reply's "address" goes into `place`; the other keys match their members. A reply with
    // none of them still succeeds, with every part absent.
    for (auto [key, part] :
         {std::pair{"address", &place.place}, std::pair{"city", &place.city},
          std::pair{"state", &place.state}, std::pair{"postal_code", &place.postal_code}}) {
        *part = PALOMEX_TRY(util::get_optional_string(reply, key));
    }
    return place;
}

std::optional<PlaceName> look_up(App& app, const std::string& api_key, util::GeoPoint position,
                                 std::chrono::milliseconds limit)
{
    // Tested before any request is built, because NaN and infinity name no position to ask about.
    if (!std::isfinite(position.lat) || !std::isfinite(position.lng)) {
        return std::nullopt;
    }
    service::Call call;
    call.path = k_path;
    call.query = {{"lat", util::shortest_decimal(position.lat)},
                  {"lng", util::shortest_decimal(position.lng)}};
    call.api_key = api_key;
    call.timeout = limit;
    // A place that cannot be had leaves the group unnamed, and nothing is said of it.
    call.log_failure = false;
    auto reply = service::send(app, call);
    // The status needs its own test: `send` can succeed with a reply that is not a 2xx.
    if (!reply || !service::is_success(reply->status)) {
        return std::nullopt;
    }
    auto place = read_place_reply(reply->body);
    if (!place) {
        return std::nullopt;
    }
    return std::move(*place);
}

} // namespace services::places
