/*
 * Turns two latitude and longitude pairs into a surface distance by the haversine formula.
 */
#include "util/geo.hpp"

#include <cmath>
#include <numbers>

namespace util {

double great_circle_m(double lat1, double lng1, double lat2, double lng2)
{
    constexpr double k_diameter = 12'742'000.0;
    constexpr double k_rad = std::numbers::pi / 180.0;
    double dlat = (lat2 - lat1) * k_rad;
    double dlng = (lng2 - lng1) * k_rad;
    double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
               std::cos(lat1 * k_rad) * std::cos(lat2 * k_rad) * std::sin(dlng / 2) * std::sin(dlng / 2);
    // Rounding can lift `a` slightly above 1 for opposite points, where asin would answer NaN.
    return k_diameter * std::asin(std::sqrt(std::min(1.0, a)));
}

} // namespace util
