#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Running the sky scripts of the QC-scripts folder, and the shoot name their jobs show.
namespace services::sky_queue {

// Blocks until the script ends (no time limit): `python -u script args…` with PYTHONUNBUFFERED
// and the variables of `env` set, an empty input and both outputs collected. The lines of
// standard output, then those of standard error, when it exits with 0. Otherwise fails with the
// last line holding "FAILED" or "Error", else the last line that is not blank, else "the script
// failed", cut to 400 characters; "Couldn't start Python: {reason}" when it cannot be started.
util::Result<std::vector<std::string>> run_python_script(const std::string& python,
                                                         const std::filesystem::path& script,
                                                         const std::vector<std::string>& args,
                                                         const std::map<std::string, std::string>& env = {});

// The sentence of a failed run, from its lines as run_python_script reads them.
std::string script_failure(const std::vector<std::string>& lines);

// The name of the folder that holds the path (the last name of its parent); none when there is
// no parent, or it ends in no plain name (the root, "..").
std::optional<std::string> holder_name(const std::filesystem::path& path);
// The same, "A shoot" for none.
std::string shoot_display_name(const std::filesystem::path& path);

} // namespace services::sky_queue
