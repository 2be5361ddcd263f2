#pragma once

#include "services/match/booking_matcher.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Metres north and east of a base point; distances of a few kilometres come out within
// millimetres of what is asked.
struct Offset {
    double north_m = 0;
    double east_m = 0;
};

inline constexpr services::GeoPoint k_base_point{40.7128, -74.0060};

services::GeoPoint offset_point(services::GeoPoint base, Offset offset);

// (0, 0) and the point due north of it that lies as far as possible but no farther than
// `metres` away, as the shared helper computes distances: exactly `metres` where some
// coordinates give that (300 m do, 250 m and 2,000 m do not), for tests of thresholds.
struct PointPair {
    services::GeoPoint from;
    services::GeoPoint to;
};
PointPair at_most_apart(double metres);

// The nearest point north of `to` that lies farther from `from`.
services::GeoPoint just_beyond(services::GeoPoint from, services::GeoPoint to);

// Local wall-clock text "YYYY-MM-DDTHH:MM:SS" in the zone of TZ, as milliseconds.
std::int64_t local_ms(const char* text);

services::ScannedPhoto photo_at(const std::string& name, std::int64_t ms,
                                std::optional<services::GeoPoint> gps = std::nullopt);

services::MatchBooking visit(const std::string& id, std::int64_t start_ms, std::int64_t end_ms,
                             std::optional<services::GeoPoint> position = std::nullopt,
                             std::optional<std::string> parent = std::nullopt);

std::vector<std::string> names_of(const std::vector<services::ScannedPhoto>& photos);
std::map<std::string, std::vector<std::string>> names_of(const services::Assignments& table);

// Fails the current test unless every input photo ends in exactly one list of the outcome.
void expect_each_photo_once(const std::vector<services::ScannedPhoto>& input,
                            const services::MatchOutcome& outcome);

} // namespace testing_support
