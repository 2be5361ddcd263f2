#pragma once

#include "util/geo.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

} // namespace services
