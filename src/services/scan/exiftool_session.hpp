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

// ExifTool processes that read capture times side by side.
inline constexpr std::size_t k_max_exiftool_workers = 4;

// The arguments ExifTool is given before the files of every capture-time command.
const std::vector<std::string>& capture_time_options();

// One capture-time command: its files, and the tags it reads besides the capture-time ones.
struct CaptureCommand {
    std::vector<std::string> paths;
    std::vector<std::string> more_tags;
};

// Runs the capture-time commands through up to `workers` ExifTool processes at once (each
// running many commands, so that few are started), each command's output exactly what a
// separate run of it would print. `on_done(i, output)` is called in command order, one call at
// a time, once commands 0 to i have ended, with command i's standard output, or none when
// ExifTool could not be run for it. Fails, leaving the commands after the first unfinished one
// unreported, when an ExifTool hangs (prints nothing for k_exiftool_quiet_limit) or floods its
// output.
using CommandDone = std::function<void(std::size_t index, std::optional<std::string> output)>;
util::Status run_capture_time_commands(const std::string& program,
                                       const std::vector<CaptureCommand>& commands,
                                       const CommandDone& on_done,
                                       std::size_t workers = k_max_exiftool_workers);

// The output of one ExifTool process run with the capture-time options and the paths; none
// when it could not be run, or hung or flooded and was stopped.
std::optional<std::string> run_single_command(const std::string& program, const CaptureCommand& command);

} // namespace services::exif_reader
