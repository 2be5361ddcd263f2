#pragma once

#include "services/account/provider.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <string>

namespace services {
class App;
}

// A new shoot booked in the service for one unmatched group of the held scan.
namespace services::shoot_create {

// Task (blocks for two service calls, no table lock held across either): books the shoot,
// adds the service's record of it to the booking candidates when the refetch finds it, and
// moves the group's files to it. Answers the `BookingSummary` {id, address, clientName,
// startTime}, the start time as the service wrote it. Fails with "Not logged in" (nothing
// sent; signed_out) or one of create_booking's failures, with the tables unchanged. A group that is not
// held (already moved, or unknown) moves nothing and is no failure.
service::CallResult<util::Json> create_shoot(App& app, const std::string& cluster_id,
                                             const provider::NewBooking& booking);

} // namespace services::shoot_create
