#pragma once

namespace util {

// A latitude and longitude in degrees, south and west negative.
struct GeoPoint {
    double lat = 0;
    double lng = 0;
    bool operator==(const GeoPoint&) const = default;
};

// Great-circle distance in metres between two positions given in degrees (haversine on a
// sphere of diameter 12,742,000 m).
double great_circle_m(double lat1, double lng1, double lat2, double lng2);

} // namespace util
