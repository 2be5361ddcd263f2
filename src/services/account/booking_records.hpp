#pragma once

#include "services/records/booking_candidate.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace services {

// Where a booked shoot is; every part optional.
struct ApiAddress {
    std::optional<std::string> line1;
    std::optional<std::string> city;
    std::optional<std::string> state;
    std::optional<double> lat;
    std::optional<double> lng;
};

struct ApiClient {
    std::optional<std::string> name;
};

// Per-shoot counts of the three photo categories and the clips.
struct Lanes {
    std::uint64_t aerial = 0;
    std::uint64_t interior = 0;
    std::uint64_t exterior = 0;
    std::uint64_t clip = 0;

    std::uint64_t total() const { return aerial + interior + exterior + clip; }
    bool operator==(const Lanes&) const = default;
};

// A booking as the service returns it; only `id` and `start_time` are required.
struct ApiBooking {
    std::string id;
    std::optional<std::string> status;
    std::optional<ApiAddress> address;
    std::string start_time;
    std::optional<std::string> end_time;
    std::optional<std::string> dropbox_folder_path;
    std::optional<std::string> dropbox_source_path;
    std::optional<std::string> parent_booking_id;
    std::optional<ApiClient> client;
    std::optional<std::string> paid_at;
    std::optional<Lanes> lane_counts;
};

// Whether the service has called the booking off ("cancelled" or "canceled", in any case).
bool is_cancelled(const ApiBooking& booking);

// Reading, strict as the service's replies are read: unknown keys skipped, a missing or null
// optional key absent, a missing required key or a wrong type fails with the reader's
// explanation. Duplicate keys and trailing text are the strict parser's to reject.
util::Result<Lanes> read_lanes(const util::Json& value);
util::Result<ApiBooking> read_api_booking(const util::Json& value);
// The bookings fetch's reply `{"bookings": [...]}`, parsed strictly from its text.
util::Result<std::vector<ApiBooking>> read_booking_response(std::string_view text);

// `Lanes` as compact JSON with its four keys in order.
util::Json lanes_json(const Lanes& lanes);
std::string write_lanes_json(const Lanes& lanes);

// "No address" without an address; else the present parts of line1, city and state joined by
// ", " (empty when none is present).
std::string address_text(const ApiBooking& booking);
// The client's name; "Unknown" without a client or a name.
std::string client_name(const ApiBooking& booking);

// The bookings of one fetch, indexed once for the look-ups of return visits.
class BookingIndex {
  public:
    explicit BookingIndex(const std::vector<ApiBooking>& bookings);

    bool contains(const std::string& id) const { return m_ids.contains(id); }
    // A return visit's parent is in the fetch.
    bool parent_in_fetch(const ApiBooking& booking) const;
    // The path of the last booking with that id that has one.
    std::optional<std::string> folder_path_of(const std::string& id) const;
    std::optional<std::string> source_path_of(const std::string& id) const;

  private:
    std::set<std::string> m_ids;
    std::map<std::string, std::string> m_folder_paths;
    std::map<std::string, std::string> m_source_paths;
};

// The candidate of one booking of a fetch; missing paths come from its parent in the fetch.
BookingCandidate make_candidate(const ApiBooking& booking, const BookingIndex& index);

} // namespace services
