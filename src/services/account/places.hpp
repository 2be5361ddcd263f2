#pragma once

#include "util/geo.hpp"
#include "util/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace services {

class App;

// Where an unmatched group was, as the place look-up named it.
struct PlaceName {
    std::optional<std::string> place;
    std::optional<std::string> city;
    std::optional<std::string> state;
    std::optional<std::string> postal_code;
};

} // namespace services

// Place names near a position, from the service's reverse look-up.
namespace services::places {

// The reply {"address", "city", "state", "postal_code"}, read strictly from its text: every
// key optional (absent or null), other keys skipped, a key given twice or a value that is no
// text fails with the reader's explanation.
util::Result<PlaceName> read_place_reply(std::string_view text);

// Any thread (blocks for the call, `limit` at most, so that a service that stopped answering
// holds a scan up for seconds, not for good): the place at the position. The key is sent as
// given, also when empty. Every failure, and a position that is not finite, is none.
inline constexpr std::chrono::milliseconds k_look_up_limit = std::chrono::seconds(8);
std::optional<PlaceName> look_up(App& app, const std::string& api_key, util::GeoPoint position,
                                 std::chrono::milliseconds limit = k_look_up_limit);

} // namespace services::places
