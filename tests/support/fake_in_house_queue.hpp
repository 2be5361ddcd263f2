#pragma once

#include "support/fake_service.hpp"
#include "util/json.hpp"

#include <string>

namespace testing_support {

// Keeps the service's in-house editing queue on the fake: {"jobs": [InHouseQueued objects as the
// service sends them], "mode": "normal" | "missing" (404 to the list and the enqueue) | "broken"
// (500 to both), "ack_refused": [job ids whose ack answers 409, another Mac having them],
// "ack_broken", "done_broken", "release_broken": [job ids whose action answers 500]}.
// GET /api/desktop/in-house-queue lists the jobs; POST queues the body's shoots as "ready" jobs
// "ih-1", "ih-2", …; POST …/{id}/ack claims a "ready" job for the body's device_id ("running";
// 409 for a job that is not ready), …/progress keeps the body's caption and progress, …/release
// makes the job "ready" again and …/done "done" (ok true) or "failed". Actions are answered under
// the id as the clients clean it (path_id); an id the queue does not hold answers 404.
void keep_in_house_queue(FakeService& service, const util::Json& state);

// A job of the service's in-house queue for the shoot "A" in "/A/RAW", with the id and status.
util::Json in_house_queued(const std::string& job_id, const std::string& status = "ready");

} // namespace testing_support
