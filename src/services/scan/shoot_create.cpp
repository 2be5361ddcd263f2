#include "services/scan/shoot_create.hpp"

#include "services/app/app.hpp"
#include "services/app/app_state.hpp"
#include "services/app/config_store.hpp"
#include "services/scan/review.hpp"
#include "util/time.hpp"

#include <algorithm>

namespace services::shoot_create {

namespace {

// The service's own record of the new booking, when the refetch around its start finds it.
// A failing fetch is passed over: the booking exists, only its details stay unknown.
void hold_candidate(App& app, const provider::CreatedBooking& created)
{
    std::int64_t start_ms = util::parse_datetime(created.start_time);
    auto fetched = provider::bookings_for_times(app, {start_ms});
    if (!fetched) {
        return;
    }
    auto found = std::find_if(fetched->begin(), fetched->end(),
                              [&](const BookingCandidate& c) { return c.id == created.id; });
    if (found == fetched->end()) {
        return;
    }
    auto candidates = app.app_state().booking_candidates.lock();
    std::erase_if(*candidates, [&](const BookingCandidate& c) { return c.id == created.id; });
    candidates->push_back(*found);
}

} // namespace

service::CallResult<util::Json> create_shoot(App& app, const std::string& cluster_id,
                                             const provider::NewBooking& booking)
{
    std::string key = config_store::api_key(app);
    if (key.empty()) {
        return service::fail(service::FailureKind::signed_out, "Not logged in");
    }
    provider::CreatedBooking created = PALOMEX_TRY(provider::create_booking(app, key, booking));
    hold_candidate(app, created);
    // The group's files go to the new shoot exactly as the review assigns a group to one.
    review::cluster_assign(app.app_state(), cluster_id, created.id);
    return util::Json{{"id", created.id},
                      {"address", booking.address_line1},
                      {"clientName", booking.client_name},
                      {"startTime", created.start_time}};
}

} // namespace services::shoot_create
