#pragma once

#include "util/geo.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace services {

using GeoPoint = util::GeoPoint;

// One scanned file (photo or clip), shared by the scan, the matcher and the import. The path
// is its identity.
struct ScannedPhoto {
    // The full path of a card file, byte for byte (opened as it is, shown with invalid UTF-8
    // replaced); for an iPhone video, its path on the device.
    std::string path;
    // The file name, as text for display.
    std::string name;
    // Capture time, milliseconds since 1970-01-01T00:00:00Z.
    std::int64_t captured_ms = 0;
    std::optional<GeoPoint> gps;
    bool is_video = false;
    // Both present for a file on an iPhone (its path under "/DCIM/" and the phone's UDID).
    std::optional<std::string> device_path;
    std::optional<std::string> device_udid;

    bool operator==(const ScannedPhoto&) const = default;
};

// Photo and clip extensions, compared in lower case.
inline constexpr std::array<std::string_view, 10> k_raw_extensions = {"cr2", "cr3", "arw", "nef", "raf",
                                                                      "dng", "orf", "rw2", "pef", "srw"};
inline constexpr std::array<std::string_view, 7> k_video_extensions = {"mov",  "mp4", "avi", "mts",
                                                                       "m2ts", "mxf", "mkv"};

// One file found on a card: its full path, byte for byte as the system gave it (so it may be
// no valid UTF-8), and whether its extension makes it a clip.
struct MediaFile {
    std::string path;
    bool is_video = false;
    bool operator==(const MediaFile&) const = default;
};

// A point in time as the file system keeps it.
struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    auto operator<=>(const FileTime&) const = default;
};

namespace raw_scanner {

// The quick scan takes files changed in the last 14 days.
inline constexpr std::int64_t k_quick_scan_age_seconds = 1'209'600;

// Appends the photos and clips under `folder` that were modified at or after `cutoff`, in the
// order the folders list them, each folder's files before those of later entries. Hidden
// names are skipped with everything under them and symbolic links are never followed. A file
// whose modification time cannot be read is taken. Never fails: what cannot be listed adds
// nothing, and neither does a folder name holding a NUL.
void collect_media_files(const std::string& folder, FileTime cutoff, std::vector<MediaFile>& out);

} // namespace raw_scanner
} // namespace services
