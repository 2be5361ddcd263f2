/*
 * Builds coordinates, photos and bookings for matcher tests, and boils outcomes down to names that
 * are easy to compare. Points at a distance threshold are found by stepping one double at a time
 * against the shared great-circle function, so they agree with its rounding.
 */
#include "support/match_fixtures.hpp"

#include "util/geo.hpp"
#include "util/time.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

namespace testing_support {

namespace {

// One degree of latitude on a sphere of radius 6,371,000 m: about 111,195 m.
constexpr double k_metres_per_degree = 6'371'000.0 * std::numbers::pi / 180.0;

} // namespace

services::GeoPoint offset_point(services::GeoPoint base, Offset offset)
{
    double lat = base.lat + offset.north_m / k_metres_per_degree;
    // A degree of longitude shrinks with the cosine of the latitude: at 40.7128 it is about 84.3
    // km. Near the poles the divisor nears zero.
    double lng =
        base.lng + offset.east_m / (k_metres_per_degree * std::cos(base.lat * std::numbers::pi / 180.0));
    return {lat, lng};
}

PointPair at_most_apart(double metres)
{
    double lat = metres / k_metres_per_degree;
    // The division can miss by a few rounding steps either way, so this steps down until the point
    // fits, and the next loop steps up while it still does.
    while (util::great_circle_m(0, 0, lat, 0) > metres) {
        lat = std::nextafter(lat, 0.0);
    }
    for (double next = std::nextafter(lat, 90.0); util::great_circle_m(0, 0, next, 0) <= metres;
         next = std::nextafter(next, 90.0)) {
        lat = next;
    }
    return {{0, 0}, {lat, 0}};
}

services::GeoPoint just_beyond(services::GeoPoint from, services::GeoPoint to)
{
    double d = util::great_circle_m(from.lat, from.lng, to.lat, to.lng);
    services::GeoPoint p = to;
    // The first test holds with equality, so p moves at least one step. `to` must not lie south of
    // `from`, or going north would first shorten the distance.
    while (util::great_circle_m(from.lat, from.lng, p.lat, p.lng) <= d) {
        p.lat = std::nextafter(p.lat, 90.0);
    }
    return p;
}

std::int64_t local_ms(const char* text)
{
    std::int64_t ms = util::parse_datetime(text);
    EXPECT_NE(ms, 0) << text;
    return ms;
}

services::ScannedPhoto photo_at(const std::string& name, std::int64_t ms,
                                std::optional<services::GeoPoint> gps)
{
    services::ScannedPhoto p;
    p.path = "/media/card/DCIM/" + name;
    p.name = name;
    p.captured_ms = ms;
    p.gps = gps;
    return p;
}

services::MatchBooking visit(const std::string& id, std::int64_t start_ms, std::int64_t end_ms,
                             std::optional<services::GeoPoint> position, std::optional<std::string> parent)
{
    services::MatchBooking b;
    if (position) {
        b.lat = position->lat;
        b.lng = position->lng;
    }
    b.id = id;
    b.client_name = "Client " + id;
    b.address = "Address of " + id;
    b.parent_id = std::move(parent);
    b.start_ms = start_ms;
    b.end_ms = end_ms;
    return b;
}

std::vector<std::string> names_of(const std::vector<services::ScannedPhoto>& photos)
{
    std::vector<std::string> out;
    for (const auto& p : photos) {
        out.push_back(p.name);
    }
    return out;
}

std::map<std::string, std::vector<std::string>> names_of(const services::Assignments& table)
{
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [id, photos] : table) {
        out[id] = names_of(photos);
    }
    return out;
}

void expect_each_photo_once(const std::vector<services::ScannedPhoto>& input,
                            const services::MatchOutcome& outcome)
{
    std::map<std::string, int> seen;
    for (const auto& [id, photos] : outcome.assigned) {
        for (const auto& p : photos) {
            ++seen[p.path];
        }
    }
    for (const auto& p : outcome.unmatched) {
        ++seen[p.path];
    }
    // Counted before the loop below, whose operator[] adds a zero entry for a photo that is
    // missing. Input paths must be distinct, as they are the keys.
    EXPECT_EQ(seen.size(), input.size());
    for (const auto& p : input) {
        EXPECT_EQ(seen[p.path], 1) << p.path;
    }
}

} // namespace testing_support
