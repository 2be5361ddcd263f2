#pragma once

#include "util/result.hpp"

#include <string_view>

namespace services {
class App;
}

namespace services::photo_qc {

inline constexpr const char* k_run_not_on_record = "That job is no longer on record";

// Blocking: starts the recent QC run with the id again, or queues an in-house run again. Fails
// with "That job is no longer on record" when no recent run has the id, else with the reason the
// run could not start: this version cannot run passes itself, so every run on record gives
// "Running a pass again isn't supported on this computer yet".
util::Status retry_qc_run(App& app, std::string_view id);

} // namespace services::photo_qc
