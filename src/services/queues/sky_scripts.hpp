#pragma once

#include "util/result.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Running the sky scripts of the QC-scripts folder, and the shoot name their jobs show.
namespace services::sky_queue {

// How long a sky script may take: a render of a large photo takes seconds, so one still going
// after this has hung, and would hold up all sky work on this machine.
inline constexpr std::chrono::minutes k_sky_script_limit{10};

// Blocks until the script ends: `python -u script args…` with PYTHONUNBUFFERED and the
// variables of `env` set, an empty input and both outputs collected. The lines of standard
// output, then those of standard error, when it exits with 0. Otherwise fails with the last line
// holding "FAILED" or "Error", else the last line that is not blank, else "the script failed",
// cut to 400 characters; "Couldn't start Python: {reason}" when it cannot be started. A script
// still going after the limit is killed (with its children) and fails with a sentence that says
// so.
util::Result<std::vector<std::string>>
run_python_script(const std::string& python, const std::filesystem::path& script,
                  const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                  std::chrono::milliseconds limit = k_sky_script_limit);

// "The sky script was stopped: it was still going after {limit}".
std::string script_hung_failure(std::chrono::milliseconds limit);

// The sentence of a failed run, from its lines as run_python_script reads them.
std::string script_failure(const std::vector<std::string>& lines);

// The name of the folder that holds the path (the last name of its parent); none when there is
// no parent, or it ends in no plain name (the root, "..").
std::optional<std::string> holder_name(const std::filesystem::path& path);
// The same, "A shoot" for none.
std::string shoot_display_name(const std::filesystem::path& path);

} // namespace services::sky_queue
