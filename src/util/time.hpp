#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace util {

// The local time zone: the zone named by TZ when that names one, else the system's zone,
// else UTC.
const date::time_zone* local_zone();

// A service date-time text as milliseconds since 1970; 0 when it is no date. Tried in order:
// RFC 3339 with its offset (T or space, Z or +hh:mm), then "%Y-%m-%dT%H:%M:%S" and the same
// with a fraction of any length, both read as local wall-clock time. A local time that names
// no instant or two (a daylight-saving gap or overlap) gives the present instant.
std::int64_t parse_datetime(std::string_view text);

// An RFC 3339 date-time ("T", "t" or a blank between date and time, "Z" or an offset) as
// milliseconds since 1970; none when the text is anything else.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// The instant as local RFC 3339 text: offset +hh:mm (+00:00 for UTC) and a fraction of 3, 6
// or 9 digits as needed, none when it is zero.
std::string format_rfc3339_local(std::chrono::system_clock::time_point instant);
std::string now_rfc3339_local();

// Milliseconds as UTC RFC 3339 text with the offset +00:00 and milliseconds only when not zero;
// the empty text for an instant outside the years 0000 to 9999.
std::string format_rfc3339_utc_ms(std::int64_t ms);

// The calendar date of the instant as "%Y-%m-%d", in UTC or in the local zone; empty when the
// instant lies outside the years -32767 to 32767.
std::string format_date_utc(std::int64_t ms);
std::string format_date_local(std::int64_t ms);

} // namespace util
