#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace date {
class time_zone;
}

namespace util {

// The wall-clock date and time of an instant in one time zone.
struct LocalDateTime {
    int year = 1970;
    unsigned month = 1;   // 1 to 12
    unsigned day = 1;     // 1 to 31
    unsigned weekday = 4; // 0 Sunday to 6 Saturday
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    // Local calendar days since 1970-01-01: equal for two instants on the same local date.
    std::int64_t day_number = 0;
};

// Converts milliseconds since 1970 (UTC) to wall-clock time with the offset the zone has at
// that instant. None when the instant lies outside the years the calendar can represent.
// Consecutive calls for nearby instants reuse the offset found last, so a converter is cheap
// in a loop; it is not shared between threads.
class LocalTimeConverter {
  public:
    // The zone of util::local_zone() when none is given.
    explicit LocalTimeConverter(const date::time_zone* zone = nullptr);

    std::optional<LocalDateTime> convert(std::int64_t ms);

  private:
    const date::time_zone* m_zone;
    // The span [begin, end) of UTC milliseconds over which `m_offset_ms` holds.
    std::int64_t m_begin_ms = 0;
    std::int64_t m_end_ms = 0;
    std::int64_t m_offset_ms = 0;
};

// One instant converted in the local zone (util::local_zone()).
std::optional<LocalDateTime> to_local_date_time(std::int64_t ms);

// "%Y-%m-%d %H:%M:%S" in the local zone; the empty text when the instant cannot be represented.
std::string format_local_seconds(std::int64_t ms);

} // namespace util
