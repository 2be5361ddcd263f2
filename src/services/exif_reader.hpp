#pragma once

#include <optional>
#include <string>

namespace services::exif_reader {

// The ExifTool program chosen once at start-up: a path, the bare name "exiftool" (found on
// PATH), or none when there is no ExifTool.
std::optional<std::string> exiftool_path();

// Start-up only: stores the choice when none was stored before.
void store_exiftool_path(std::optional<std::string> program);

} // namespace services::exif_reader
