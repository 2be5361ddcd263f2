#pragma once

#include "services/account/booking_records.hpp"
#include "services/service/service_call.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace services {
class App;
}

// The service's bookings: the fetch for a window of dates, the bookings around a card's capture
// times, and the shoot list of the home view.
namespace services::provider {

// Task (blocks for the call): the bookings of the window, in reply order. Leaves the reply body
// in the diagnostics file "ve-zedovi-bookings.json" before reading it. Fails with "Network
// error: {}" or "Read error: {}" (network), "Authentication expired. Please log out and log back
// in." for 401 and 403 (auth_expired), "Failed to fetch bookings ({status})" (service_error) or
// "Parse error: {}" (unreadable_reply). A service that has not answered within `limit` is a
// network error: home and the scan say so within seconds rather than waiting on it.
inline constexpr std::chrono::milliseconds k_bookings_limit = std::chrono::seconds(20);
service::CallResult<std::vector<ApiBooking>>
fetch_bookings(App& app, std::string_view api_key, std::string_view start_date, std::string_view end_date,
               std::chrono::milliseconds limit = k_bookings_limit);

// The UTC dates from 14 days before the earliest capture time to 2 days after the latest (both
// 0 for no times), saturating at the limits of the type.
std::pair<std::string, std::string> capture_date_window(const std::vector<std::int64_t>& capture_ms);

// Task: the candidates of the bookings around the capture times, in reply order; a return
// visit whose parent is outside the window is kept only when it has its own folder, and a
// cancelled booking never. Fails with
// "Not logged in" (signed_out, nothing sent) when there is no API key, else as the fetch does.
service::CallResult<std::vector<BookingCandidate>>
bookings_for_times(App& app, const std::vector<std::int64_t>& capture_ms);

// The fields of a booking made from the review. The optional ones are sent only when given
// (an empty text is sent as given).
struct NewBooking {
    std::string address_line1;
    std::optional<std::string> city;
    std::string client_name;
    std::optional<std::string> postal_code;
    std::string start_time;
    std::optional<std::string> state;
};

// The service's answer to a new booking; `start_time` is its text, unchanged.
struct CreatedBooking {
    std::string id;
    std::string start_time;
};

// The request body of a new booking: every value a string, keys in byte order, with the fixed
// notes text.
util::Json new_booking_body(const NewBooking& booking);

// Reads the service's reply to a new booking, `{"booking": {"id", "start_time"}}`, strictly;
// the failure is the reader's explanation.
util::Result<CreatedBooking> read_created_booking(std::string_view text);

// Task (blocks for the call, with no time-out): books a new shoot. Fails with "Network
// error: {}" or "Read error: {}" (network), "Could not add the shoot ({status}): {body}" (by its
// status) or "Parse error: {}" (unreadable_reply); after the last two the service may hold the
// booking all the same.
service::CallResult<CreatedBooking> create_booking(App& app, std::string_view api_key,
                                                   const NewBooking& booking);

// The home view's items for the fetched bookings: return visits folded into their parents,
// latest start first.
util::Json shoot_list_items(const std::vector<ApiBooking>& bookings);

// Task: the `shoots_list` command: the shoots of the last 90 and the next 30 local days, and
// the booking-folder cache refreshed with their own folders. Fails as `bookings_for_times`.
service::CallResult<util::Json> shoots_list(App& app);

} // namespace services::provider
