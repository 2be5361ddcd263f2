#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace services {

// A latitude and longitude in degrees, south and west negative.
struct GeoPoint {
    double lat = 0;
    double lng = 0;
    bool operator==(const GeoPoint&) const = default;
};

// One scanned file (photo or clip), shared by the scan, the matcher and the import. The path
// is its identity.
struct ScannedPhoto {
    // The full path of a card file; for an iPhone video, its path on the device.
    std::string path;
    // The file name.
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

} // namespace services
