#pragma once

#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace services::exif_reader {

// An ExifTool that prints nothing for this long has hung: it is stopped.
inline constexpr std::chrono::seconds k_exiftool_quiet_limit{30};

// The arguments ExifTool is given before the files of every capture-time command.
const std::vector<std::string>& capture_time_options();

// Runs one capture-time command per file list through as few ExifTool processes as it can
// (one, usually), each command's output exactly what a separate run of it would print.
// `on_done(i, output)` is called in command order once command i has ended, with its standard
// output, or none when ExifTool could not be run for it. Fails, leaving the commands after it
// unrun, when ExifTool hangs (prints nothing for k_exiftool_quiet_limit) or floods its output.
using CommandDone = std::function<void(std::size_t index, std::optional<std::string> output)>;
util::Status run_capture_time_commands(const std::string& program,
                                       const std::vector<std::vector<std::string>>& commands,
                                       const CommandDone& on_done);

// The output of one ExifTool process run with the capture-time options and the paths; none
// when it could not be run, or hung or flooded and was stopped.
std::optional<std::string> run_single_command(const std::string& program,
                                              const std::vector<std::string>& paths);

} // namespace services::exif_reader
