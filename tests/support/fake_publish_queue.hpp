#pragma once

#include "support/fake_service.hpp"
#include "util/json.hpp"

namespace testing_support {

// The service's publish queue on the fake, with the delivery it leads to. `state`:
//   "mode"        "normal", or "missing" (the queue answers 404), "broken" (500), "garbled" (a
//                 200 whose body reads as no queue)
//   "jobs"        the queued items (PublishJob objects) as GET lists them, in order
//   "refuse"      {request_id: {action: status}}: that item's action answers the status
//   "deliveries"  {booking_id: [{"status", "json"}, …]}: POST …/bookings/{id}/deliver answers
//                 these in turn, the last one for every later request
// Every action of a listed item answers 200 unless refused. A successful "preview" or "done"
// takes the item off the list (the service then waits for the user, or delivers).
void keep_publish_queue(FakeService& fake, const util::Json& state);

} // namespace testing_support
