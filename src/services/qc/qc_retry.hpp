#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>

namespace services {
class App;
}

namespace services::photo_qc {

inline constexpr const char* k_run_not_on_record = "That job is no longer on record";
inline constexpr const char* k_run_still_going = "That run is still going. Try again when it finishes.";

// Blocking (a QC run's start may wait for files in the cloud, a re-queue for the service): runs
// a recorded run again. A QC run starts anew on its folder, with its booking id and collection
// and never as a test, and the answer is the new run's id or the reason it could not start. An
// in-house run's shoot is queued again (to resume when the run was interrupted), and the answer
// is its shoot. Fails with "That job is no longer on record" when no recent run has the id, and
// refuses a run that is still going. The records are left as they are.
util::Result<std::string> retry_qc_run(App& app, std::string_view id);

} // namespace services::photo_qc
