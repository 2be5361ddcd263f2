#pragma once

#include "support/fake_service.hpp"
#include "support/test_app.hpp"
#include "util/json.hpp"

#include <string_view>
#include <vector>

namespace testing_support {

// Keeps the service's sky-replacement queue on the fake, from a state
// {"render": [...], "analyze": [...], "watch": [...], "mode", "step_status"}:
// - GET /api/desktop/sky-queue lists what is left; "mode" "missing" answers 404, "broken" 503,
//   and "unreadable" the lists with one more render item that lacks its "sky_preset";
// - POST …/render/{id}/ack and …/analyze/{id}/ack claim an item (it leaves its list), …/preview
//   and …/done answer 200, and a successful …/analyze/{id}/done stamps the watched shoots of
//   that booking with the present time (UTC) as their "analyzed_at";
// - "step_status" ({"render/ab12/ack": 409, …}) answers a step with that status instead.
// {id} is the item's id with all but ASCII letters, digits and "-" dropped.
void keep_sky_queue(FakeService& service, const util::Json& state);

// The job `id` as each "jobs:update" the app sent showed it, in order; null where it was not
// listed. How the sky steps' jobs came and went.
std::vector<util::Json> job_updates(TestApp& t, std::string_view id);

} // namespace testing_support
