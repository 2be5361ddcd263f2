/*
 * Turns the service's booking JSON into `ApiBooking` records and those into candidates that photos
 * can be matched to. The readers work from the outside in, and the first value that cannot be read
 * fails the whole reply, so callers get either every booking or an explanation. `BookingIndex` is
 * built once from a complete fetch; `make_candidate` then uses it to give a return visit the paths
 * its parent has. The text helpers supply the wording shown when an address or a client is absent.
 */
#include "services/account/booking_records.hpp"

#include "util/time.hpp"

#include <cctype>
#include <fmt/core.h>

namespace services {

namespace {

// Thirty minutes, used by `make_candidate` when a booking has no usable end.
constexpr std::int64_t k_default_length_ms = 1'800'000;

// Each part is read on its own, so an address may have a latitude without a longitude, or neither.
util::Result<ApiAddress> read_address(const util::Json& v)
{
    ApiAddress a;
    a.line1 = PALOMEX_TRY(util::get_optional_string(v, "line1"));
    a.city = PALOMEX_TRY(util::get_optional_string(v, "city"));
    a.state = PALOMEX_TRY(util::get_optional_string(v, "state"));
    a.lat = PALOMEX_TRY(util::get_optional_number(v, "lat"));
    a.lng = PALOMEX_TRY(util::get_optional_number(v, "lng"));
    return a;
}

util::Result<ApiBooking> read_booking_fields(const util::Json& v)
{
    ApiBooking b;
    b.id = PALOMEX_TRY(util::get_string(v, "id"));
    b.status = PALOMEX_TRY(util::get_optional_string(v, "status"));
    // The pointer is null when the key is absent. An empty object still gives an address, one with
    // no parts, for which `address_text` returns empty text and not "No address".
    if (const util::Json* address = PALOMEX_TRY(util::get_optional_object(v, "address"))) {
        b.address = PALOMEX_TRY(read_address(*address));
    }
    b.start_time = PALOMEX_TRY(util::get_string(v, "start_time"));
    b.end_time = PALOMEX_TRY(util::get_optional_string(v, "end_time"));
    b.dropbox_folder_path = PALOMEX_TRY(util::get_optional_string(v, "dropbox_folder_path"));
    b.dropbox_source_path = PALOMEX_TRY(util::get_optional_string(v, "dropbox_source_path"));
    b.parent_booking_id = PALOMEX_TRY(util::get_optional_string(v, "parent_booking_id"));
    if (const util::Json* client = PALOMEX_TRY(util::get_optional_object(v, "client"))) {
        b.client = ApiClient{PALOMEX_TRY(util::get_optional_string(*client, "name"))};
    }
    b.paid_at = PALOMEX_TRY(util::get_optional_string(v, "paid_at"));
    if (const util::Json* lanes = PALOMEX_TRY(util::get_optional_object(v, "lane_counts"))) {
        b.lane_counts = PALOMEX_TRY(read_lanes(*lanes));
    }
    return b;
}

// Shared by both path look-ups: an id that is unknown and an id whose bookings have no path look
// the same to the caller.
std::optional<std::string> last_path(const std::map<std::string, std::string>& paths, const std::string& id)
{
    auto it = paths.find(id);
    if (it == paths.end()) {
        return std::nullopt;
    }
    return it->second;
}

} // namespace

util::Result<Lanes> read_lanes(const util::Json& value)
{
    PALOMEX_TRY_STATUS(util::expect_object(value, "lane counts"));
    Lanes lanes;
    // Pairs each key with the member it fills, so one loop reads all four counts and returns at
    // the first that fails.
    for (auto [key, count] : {std::pair{"aerial", &lanes.aerial}, std::pair{"interior", &lanes.interior},
                              std::pair{"exterior", &lanes.exterior}, std::pair{"clip", &lanes.clip}}) {
        *count = PALOMEX_TRY(util::get_unsigned(value, key));
    }
    return lanes;
}

util::Result<ApiBooking> read_api_booking(const util::Json& value)
{
    PALOMEX_TRY_STATUS(util::expect_object(value, "a booking object"));
    return read_booking_fields(value);
}

util::Result<std::vector<ApiBooking>> read_booking_response(std::string_view text)
{
    util::Json reply = PALOMEX_TRY(util::parse_json_strict(text));
    PALOMEX_TRY_STATUS(util::expect_object(reply, "an object with `bookings`"));
    // One unreadable booking fails the list; none is dropped silently.
    return util::get_list(reply, "bookings", read_api_booking);
}

util::Json lanes_json(const Lanes& lanes)
{
    return {{"aerial", lanes.aerial},
            {"interior", lanes.interior},
            {"exterior", lanes.exterior},
            {"clip", lanes.clip}};
}

std::string write_lanes_json(const Lanes& lanes)
{
    return util::dump_json(lanes_json(lanes));
}

std::string address_text(const ApiBooking& booking)
{
    if (!booking.address) {
        return "No address";
    }
    std::string text;
    // Tracks whether a part has been written, so the separator falls between present parts only:
    // with no city, "1 Main St" and "TX" give "1 Main St, TX".
    bool first = true;
    for (const auto* part : {&booking.address->line1, &booking.address->city, &booking.address->state}) {
        if (*part) {
            text += first ? "" : ", ";
            text += **part;
            first = false;
        }
    }
    return text;
}

std::string client_name(const ApiBooking& booking)
{
    if (booking.client && booking.client->name) {
        return *booking.client->name;
    }
    return "Unknown";
}

BookingIndex::BookingIndex(const std::vector<ApiBooking>& bookings)
{
    for (const auto& b : bookings) {
        // The id is recorded even when the booking has no path, so `contains` can be true while
        // both path look-ups return none.
        m_ids.insert(b.id);
        // Later bookings of the same id replace earlier ones: the last one with a path gives it.
        if (b.dropbox_folder_path) {
            m_folder_paths[b.id] = *b.dropbox_folder_path;
        }
        if (b.dropbox_source_path) {
            m_source_paths[b.id] = *b.dropbox_source_path;
        }
    }
}

bool BookingIndex::parent_in_fetch(const ApiBooking& booking) const
{
    return booking.parent_booking_id && contains(*booking.parent_booking_id);
}

std::optional<std::string> BookingIndex::folder_path_of(const std::string& id) const
{
    return last_path(m_folder_paths, id);
}

std::optional<std::string> BookingIndex::source_path_of(const std::string& id) const
{
    return last_path(m_source_paths, id);
}

bool is_cancelled(const ApiBooking& booking)
{
    if (!booking.status) {
        return false;
    }
    std::string status;
    // `unsigned char` matters here: `std::tolower` is undefined for negative values, which a plain
    // `char` can hold for bytes outside ASCII.
    for (unsigned char c : *booking.status) {
        status.push_back(static_cast<char>(std::tolower(c)));
    }
    return status == "cancelled" || status == "canceled";
}

BookingCandidate make_candidate(const ApiBooking& booking, const BookingIndex& index)
{
    BookingCandidate c;
    c.id = booking.id;
    c.address = address_text(booking);
    c.client_name = client_name(booking);
    c.start_ms = util::parse_datetime(booking.start_time);
    std::int64_t end = booking.end_time ? util::parse_datetime(*booking.end_time) : 0;
    // An end that is missing, or not after the start, is replaced by the start plus the default
    // length. With a start of 1,000,000 and an end of 900,000, `end_ms` becomes 2,800,000, so the
    // candidate's span is not empty or reversed.
    c.end_ms = booking.end_time && end > c.start_ms ? end : c.start_ms + k_default_length_ms;
    if (booking.address) {
        c.lat = booking.address->lat;
        c.lng = booking.address->lng;
    }
    std::optional<std::string> parent = booking.parent_booking_id;
    // Looks a path up under the parent's id through the given member function. No parent, a parent
    // outside the fetch and a parent without a path all give empty text.
    auto from_parent = [&](auto lookup) -> std::string {
        return parent ? (index.*lookup)(*parent).value_or("") : std::string();
    };
    // Only an absent path is taken from the parent. A path that is present but empty is kept as it
    // is, and the folder and source paths are decided separately.
    c.dropbox_folder_path = booking.dropbox_folder_path.value_or(from_parent(&BookingIndex::folder_path_of));
    c.dropbox_source_path = booking.dropbox_source_path.value_or(from_parent(&BookingIndex::source_path_of));
    c.parent_booking_id = booking.parent_booking_id;
    return c;
}

} // namespace services
