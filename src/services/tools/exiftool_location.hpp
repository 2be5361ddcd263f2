#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

// Where the ExifTool program is, asked by the scan, the import's thumbnails and the scene sort.
namespace services::exif_reader {

// Where ExifTool is usually installed, in the order they are tried.
inline constexpr std::array<std::string_view, 3> k_exiftool_install_paths = {
    "/opt/homebrew/bin/exiftool", "/usr/local/bin/exiftool", "/usr/bin/exiftool"};

// The ExifTool program chosen at start-up (a path, or the bare name "exiftool" found on PATH),
// or none. Until start-up has chosen, the first of the usual install paths that exists.
std::optional<std::string> exiftool_path();

// Start-up only: stores the choice when none was stored before.
void store_exiftool_path(std::optional<std::string> program);

} // namespace services::exif_reader
