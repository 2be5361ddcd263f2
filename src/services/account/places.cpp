#include "services/account/places.hpp"

#include "services/account/service_call.hpp"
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
    if (!reply.is_object()) {
        return util::fail(fmt::format("invalid type: {}, expected a place", util::describe_type(reply)));
    }
    PlaceName place;
    place.place = PALOMEX_TRY(util::get_optional_string(reply, "address"));
    place.city = PALOMEX_TRY(util::get_optional_string(reply, "city"));
    place.state = PALOMEX_TRY(util::get_optional_string(reply, "state"));
    place.postal_code = PALOMEX_TRY(util::get_optional_string(reply, "postal_code"));
    return place;
}

std::optional<PlaceName> look_up(App& app, const std::string& api_key, GeoPoint position)
{
    if (!std::isfinite(position.lat) || !std::isfinite(position.lng)) {
        return std::nullopt;
    }
    service::Call call;
    call.path = k_path;
    call.query = {{"lat", util::shortest_decimal(position.lat)},
                  {"lng", util::shortest_decimal(position.lng)}};
    call.api_key = api_key;
    auto reply = service::send(app, call);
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
