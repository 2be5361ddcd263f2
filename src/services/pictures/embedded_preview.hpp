#pragma once

#include "services/tools/exiftool_location.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The JPEG previews that cameras embed in their photos, read with ExifTool.
namespace services::exif_reader {

// The ExifTool tags of a DNG's sub-IFD JPEG, in the order they are tried. One pointed at by the
// old-style JPEG tags rather than by strips is not a PreviewImage to ExifTool but JpgFromRaw (in
// the first sub-IFD) or OtherImage (in a later one).
inline constexpr const char* k_dng_preview_tags[] = {"-PreviewImage", "-JpgFromRaw", "-OtherImage"};

// A preview extraction gets this long, and at most this many bytes.
inline constexpr std::chrono::seconds k_preview_timeout{30};
inline constexpr std::size_t k_max_preview_bytes = 32 * 1024 * 1024;

// The JPEG preview embedded in a photo: its ThumbnailImage, or for a ".dng" its PreviewImage,
// JpgFromRaw or OtherImage (its sub-IFD JPEG, however the IFD points at it).
// None without ExifTool or without a preview, and none from an ExifTool run that took longer
// than k_preview_timeout or wrote more than k_max_preview_bytes (it is stopped).
std::optional<std::vector<std::uint8_t>> embedded_preview(const std::string& path);

// The same with the given ExifTool program.
std::optional<std::vector<std::uint8_t>> embedded_preview(const std::string& program,
                                                          const std::string& path);

// The rule both take, with `read_tag` reading one preview tag ("-ThumbnailImage") of the photo.
std::optional<std::vector<std::uint8_t>>
preview_by_rule(const std::string& path,
                const std::function<std::optional<std::vector<std::uint8_t>>(const char* tag)>& read_tag);

} // namespace services::exif_reader
