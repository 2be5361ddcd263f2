#pragma once

#include "services/booking_records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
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
// in the diagnostics file "ve-zedovi-bookings.json" before reading it.
util::Result<std::vector<ApiBooking>> fetch_bookings(App& app, std::string_view api_key,
                                                     std::string_view start_date, std::string_view end_date);

// The UTC dates from 14 days before the earliest capture time to 2 days after the latest (both
// 0 for no times), saturating at the limits of the type.
std::pair<std::string, std::string> capture_date_window(const std::vector<std::int64_t>& capture_ms);

// Task: the candidates of the bookings around the capture times, in reply order; a return
// visit whose parent is outside the window is kept only when it has its own folder. Fails with
// "Not logged in" (nothing sent) when there is no API key.
util::Result<std::vector<BookingCandidate>> bookings_for_times(App& app,
                                                               const std::vector<std::int64_t>& capture_ms);

// The home view's items for the fetched bookings: return visits folded into their parents,
// latest start first.
util::Json shoot_list_items(const std::vector<ApiBooking>& bookings);

// Task: the `shoots_list` command: the shoots of the last 90 and the next 30 local days, and
// the booking-folder cache refreshed with their own folders.
util::Result<util::Json> shoots_list(App& app);

} // namespace services::provider
