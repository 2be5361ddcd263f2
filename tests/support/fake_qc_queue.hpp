#pragma once

#include "support/fake_service.hpp"
#include "util/json.hpp"

namespace testing_support {

// Keeps the service's QC queue on the fake: {"shoots": [queued shoots as the service sends
// them], "mode": "normal" | "missing" (404) | "broken" (500) | "garbled" (200 with a body that
// is no queue), "ack_refused": [entry ids whose "ack" answers 409], "done_refused": [entry ids
// whose "done" answers 500]}. GET /api/desktop/qc-queue lists the shoots still queued; POST
// …/{id}/ack and …/{id}/done (the id of an entry's delivery_id or booking_id, as the client
// cleans it) answer 200, and a "done" with "ok" true takes the shoot off the queue.
void keep_qc_queue(FakeService& service, const util::Json& state);

} // namespace testing_support
