#pragma once

#include "services/records/scanned_photo.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace services {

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
