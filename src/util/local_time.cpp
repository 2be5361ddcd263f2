/*
 * Turns UTC milliseconds into wall-clock fields by adding the zone's offset and splitting the sum
 * into a day number and a time of day. The converter remembers the last offset with the span it
 * holds for, and asks the zone again only for an instant outside that span. An instant out of
 * range or a failed lookup gives none, which the formatter turns into an empty text.
 */
#include "util/local_time.hpp"

#include "util/time.hpp"

#include <chrono>
#include <date/date.h>
#include <date/tz.h>
#include <exception>
#include <fmt/core.h>

namespace util {

namespace {

using namespace std::chrono;

constexpr std::int64_t k_ms_per_day = 86'400'000;

// Well inside the calendar library's years (-32767 to 32767), so that neither a zone lookup
// nor the date fields can overflow.
const std::int64_t k_min_ms =
    duration_cast<milliseconds>(date::sys_days{date::year{-32000} / 1 / 1}.time_since_epoch()).count();
// Exclusive, while the lower bound is inclusive; convert tests them that way.
const std::int64_t k_max_ms =
    duration_cast<milliseconds>(date::sys_days{date::year{32000} / 1 / 1}.time_since_epoch()).count();

// Floor division, so that instants before 1970 fall on the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    // C++ division rounds toward zero: -1 / 86400000 is 0 with a remainder, so one is taken off
    // and the instant lands on day -1.
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t to_ms(date::sys_seconds t)
{
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// Takes milliseconds already shifted to local time. For -1 the day number is -1 and the rest
// 86399999, giving 1969-12-31 23:59:59, weekday 3; the rest is never negative, so the unsigned
// casts hold.
LocalDateTime fields_of(std::int64_t local_ms)
{
    std::int64_t day_number = floor_div(local_ms, k_ms_per_day);
    std::int64_t ms_of_day = local_ms - day_number * k_ms_per_day;
    date::sys_days days{date::days{day_number}};
    date::year_month_day ymd{days};
    LocalDateTime out;
    out.year = int(ymd.year());
    out.month = unsigned(ymd.month());
    out.day = unsigned(ymd.day());
    out.weekday = date::weekday{days}.c_encoding();
    auto seconds_of_day = ms_of_day / 1000;
    out.hour = unsigned(seconds_of_day / 3600);
    out.minute = unsigned(seconds_of_day / 60 % 60);
    out.second = unsigned(seconds_of_day % 60);
    out.day_number = day_number;
    return out;
}

} // namespace

LocalTimeConverter::LocalTimeConverter(const date::time_zone* zone) : m_zone(zone ? zone : local_zone()) {}

std::optional<LocalDateTime> LocalTimeConverter::convert(std::int64_t ms)
{
    if (ms < k_min_ms || ms >= k_max_ms) {
        return std::nullopt;
    }
    // A new converter has the empty span [0, 0), so its first call always looks the zone up.
    if (ms < m_begin_ms || ms >= m_end_ms) {
        try {
            // The zone is asked in whole seconds, rounded down so that -500 ms asks for second -1
            // and not 0.
            auto info = m_zone->get_info(date::sys_seconds{seconds{floor_div(ms, 1000)}});
            m_offset_ms = duration_cast<milliseconds>(info.offset).count();
            // The library reports open-ended spans with its own extreme instants.
            m_begin_ms = info.begin <= date::sys_seconds{seconds{floor_div(k_min_ms, 1000)}}
                             ? k_min_ms
                             : to_ms(info.begin);
            // Clamping to the supported range loses nothing, since convert refuses instants
            // outside it before looking at the span.
            m_end_ms = info.end >= date::sys_seconds{seconds{k_max_ms / 1000}} ? k_max_ms : to_ms(info.end);
            if (ms < m_begin_ms || ms >= m_end_ms) {
                // Never trust a span that does not hold the instant it was asked for.
                m_begin_ms = ms;
                // A span of one millisecond uses the offset for this instant alone; any other
                // instant is looked up anew.
                m_end_ms = ms + 1;
            }
        } catch (const std::exception&) {
            // Emptying the span makes the next call look up again instead of using a half-updated
            // offset.
            m_begin_ms = m_end_ms = 0;
            return std::nullopt;
        }
    }
    return fields_of(ms + m_offset_ms);
}

std::optional<LocalDateTime> to_local_date_time(std::int64_t ms)
{
    // Each call builds a fresh converter and so does a zone lookup; loops gain from keeping one
    // converter.
    return LocalTimeConverter().convert(ms);
}

std::string format_local_seconds(std::int64_t ms)
{
    auto t = to_local_date_time(ms);
    if (!t) {
        return "";
    }
    // Milliseconds are cut off, not rounded.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t->year, t->month, t->day, t->hour, t->minute,
                       t->second);
}

} // namespace util
