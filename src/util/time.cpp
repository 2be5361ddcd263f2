/*
 * Converts between date-time text and milliseconds since 1970. Reading goes from read_date_time,
 * which checks the shape and ranges of the fields, through local_of to a nanosecond count; the
 * offset, written in the text or found in the local zone, is subtracted before to_ms. Writing goes
 * the other way: the zone's offset is added to the instant and the resulting local time is
 * printed. local_zone reads TZ on each call, so a changed variable counts from the next
 * conversion.
 */
#include "util/time.hpp"

#include <cstdlib>
#include <date/date.h>
#include <date/tz.h>
#include <fmt/core.h>
#include <optional>

namespace util {

namespace {

using namespace std::chrono;

// A date and time as written, not yet tied to a zone; the caller decides which offset turns it
// into an instant.
struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t nanos = 0;
};

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(std::string_view t, size_t& pos, size_t count)
{
    // The position moves only after all the digits are read, so a failed read leaves it where it
    // was.
    if (pos + count > t.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = t[pos + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

bool expect(std::string_view t, size_t& pos, char c)
{
    if (pos < t.size() && t[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// Reads "YYYY-MM-DD", the separator (accepted by `is_sep`), "HH:MM:SS" and an optional
// fraction; leaves `pos` after what it read.
template <class Sep> std::optional<Fields> read_date_time(std::string_view t, size_t& pos, Sep is_sep)
{
    Fields f;
    auto y = digits(t, pos, 4);
    if (!y || !expect(t, pos, '-'))
        return std::nullopt;
    auto mo = digits(t, pos, 2);
    if (!mo || !expect(t, pos, '-'))
        return std::nullopt;
    auto d = digits(t, pos, 2);
    if (!d || pos >= t.size() || !is_sep(t[pos]))
        return std::nullopt;
    ++pos;
    auto h = digits(t, pos, 2);
    if (!h || !expect(t, pos, ':'))
        return std::nullopt;
    auto mi = digits(t, pos, 2);
    if (!mi || !expect(t, pos, ':'))
        return std::nullopt;
    auto s = digits(t, pos, 2);
    if (!s)
        return std::nullopt;
    f.year = *y;
    f.month = *mo;
    f.day = *d;
    f.hour = *h;
    f.minute = *mi;
    f.second = *s;
    if (expect(t, pos, '.')) {
        size_t start = pos;
        // The first fraction digit is worth 100,000,000 ns, so ".25" gives 250,000,000. After nine
        // digits the scale is 0: further digits are read past but add nothing.
        std::int64_t scale = 100000000;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            f.nanos += (t[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
    }
    // The digits alone would allow 30 February, which ok() refuses. A leap second written as 60 is
    // refused too.
    auto ymd = date::year{f.year} / f.month / f.day;
    if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 59)
        return std::nullopt;
    return f;
}

date::local_time<nanoseconds> local_of(const Fields& f)
{
    auto days = date::local_days{date::year{f.year} / f.month / f.day};
    return days + hours{f.hour} + minutes{f.minute} + seconds{f.second} + nanoseconds{f.nanos};
}

std::int64_t to_ms(sys_time<nanoseconds> t)
{
    // Rounds toward zero, also before 1970: -1,500,000 ns gives -1 ms.
    return duration_cast<milliseconds>(t.time_since_epoch() - t.time_since_epoch() % nanoseconds{1000000})
        .count();
}

std::int64_t now_ms()
{
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::int64_t> parse_rfc3339(std::string_view t)
{
    size_t pos = 0;
    auto f = read_date_time(t, pos, [](char c) { return c == 'T' || c == 't' || c == ' '; });
    if (!f || pos >= t.size())
        return std::nullopt;
    int offset_minutes = 0;
    if (t[pos] == 'Z' || t[pos] == 'z') {
        ++pos;
    } else if (t[pos] == '+' || t[pos] == '-') {
        int sign = t[pos] == '-' ? -1 : 1;
        ++pos;
        auto oh = digits(t, pos, 2);
        if (!oh || !expect(t, pos, ':'))
            return std::nullopt;
        auto om = digits(t, pos, 2);
        if (!om || *oh > 23 || *om > 59)
            return std::nullopt;
        // The sign covers hours and minutes alike: "-05:30" gives -330. The offset is subtracted
        // below, so 12:00 at "+02:00" becomes 10:00 UTC.
        offset_minutes = sign * (*oh * 60 + *om);
    } else {
        return std::nullopt;
    }
    // Text left over after the offset makes the whole date-time invalid.
    if (pos != t.size())
        return std::nullopt;
    auto local = local_of(*f);
    return to_ms(sys_time<nanoseconds>{local.time_since_epoch()} - minutes{offset_minutes});
}

std::optional<std::int64_t> parse_local(std::string_view t)
{
    size_t pos = 0;
    auto f = read_date_time(t, pos, [](char c) { return c == 'T'; });
    if (!f || pos != t.size())
        return std::nullopt;
    auto local = local_of(*f);
    try {
        // The zone lookup works in whole seconds, so the fraction is floored away here and comes
        // back through the full local time below.
        auto info = local_zone()->get_info(floor<seconds>(local));
        // When clocks go forward a local time may not exist, and when they go back it may occur
        // twice; in both cases no single offset can be chosen.
        if (info.result != date::local_info::unique) {
            return now_ms();
        }
        return to_ms(sys_time<nanoseconds>{local.time_since_epoch()} - info.first.offset);
    } catch (const std::exception&) {
        return now_ms();
    }
}

std::string fraction_text(nanoseconds ns)
{
    // Picks the shortest of three widths that loses nothing: 120,000,000 gives ".120" and
    // 1,500,000 gives ".001500". The value is a part of a second and not negative.
    auto n = ns.count();
    if (n == 0)
        return "";
    if (n % 1000000 == 0)
        return fmt::format(".{:03}", n / 1000000);
    if (n % 1000 == 0)
        return fmt::format(".{:06}", n / 1000);
    return fmt::format(".{:09}", n);
}

std::string offset_text(seconds offset)
{
    auto total = offset.count() / 60;
    // The sign is taken before abs, so that division and remainder work on a positive count:
    // -19,800 seconds are -330 minutes, written "-05:30".
    char sign = total < 0 ? '-' : '+';
    total = std::abs(total);
    return fmt::format("{}{:02}:{:02}", sign, total / 60, total % 60);
}

template <class Duration> std::string civil_text(date::local_time<Duration> t)
{
    // Floor, not truncation, keeps the time of day from going negative before 1970: -1 ms falls on
    // 1969-12-31 at 23:59:59.999.
    auto day = floor<date::days>(t);
    date::year_month_day ymd{day};
    date::hh_mm_ss<Duration> tod{t - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                       fraction_text(duration_cast<nanoseconds>(tod.subseconds())));
}

} // namespace

const date::time_zone* local_zone()
{
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        std::string_view name(tz);
        // POSIX lets TZ start with a colon, as in ":Europe/Paris"; the zone database knows the
        // name without it.
        if (name.front() == ':') {
            name.remove_prefix(1);
        }
        try {
            // locate_zone throws for a name that the database lacks, and the system's zone is
            // tried instead.
            return date::locate_zone(name);
        } catch (const std::exception&) {
            // Fall through to the system zone.
        }
    }
    try {
        return date::current_zone();
    } catch (const std::exception&) {
        return date::locate_zone("UTC");
    }
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text)
{
    return parse_rfc3339(text);
}

std::int64_t parse_datetime(std::string_view text)
{
    // The form with an offset goes first, since parse_local refuses any text that goes on after
    // the seconds or fraction. The final 0 is also the valid result for 1970-01-01T00:00:00Z;
    // parse_rfc3339_ms tells the two apart.
    if (auto ms = parse_rfc3339(text))
        return *ms;
    if (auto ms = parse_local(text))
        return *ms;
    return 0;
}

std::string format_rfc3339_local(system_clock::time_point instant)
{
    auto t = time_point_cast<nanoseconds>(instant);
    auto info = local_zone()->get_info(floor<seconds>(t));
    // Adding the offset gives the count that a local clock would show; the local_time type marks
    // it as no longer an instant.
    auto local = date::local_time<nanoseconds>{t.time_since_epoch() + info.offset};
    return civil_text(local) + offset_text(info.offset);
}

std::string now_rfc3339_local()
{
    return format_rfc3339_local(system_clock::now());
}

std::string format_rfc3339_utc_ms(std::int64_t ms)
{
    // The text has four digits for the year; an instant outside them has no text. Kept in
    // milliseconds, since nanoseconds overflow past the year 2262.
    constexpr std::int64_t k_first_ms = -62'167'219'200'000; // 0000-01-01T00:00:00Z
    constexpr std::int64_t k_last_ms = 253'402'300'799'999;  // 9999-12-31T23:59:59.999Z
    if (ms < k_first_ms || ms > k_last_ms) {
        return "";
    }
    // UTC has offset zero, so the same count serves as local time and civil_text can print it
    // without a zone lookup.
    return civil_text(date::local_time<milliseconds>{milliseconds{ms}}) + "+00:00";
}

namespace {

// The instant when it lies within the calendar's years (with a day to spare for any zone).
std::optional<sys_time<milliseconds>> calendar_instant(std::int64_t ms)
{
    constexpr std::int64_t k_day_ms = 86'400'000;
    // Both bounds are worked out once, on the first call. They keep the date arithmetic within the
    // range of date::year, even after a zone shift.
    static const std::int64_t first =
        date::sys_days(date::year(-32767) / 1 / 2).time_since_epoch().count() * k_day_ms;
    static const std::int64_t last =
        date::sys_days(date::year(32767) / 12 / 30).time_since_epoch().count() * k_day_ms;
    if (ms < first || ms > last) {
        return std::nullopt;
    }
    return sys_time<milliseconds>(milliseconds(ms));
}

} // namespace

std::string format_date_utc(std::int64_t ms)
{
    auto instant = calendar_instant(ms);
    return instant ? date::format("%Y-%m-%d", date::floor<date::days>(*instant)) : std::string();
}

std::string format_date_local(std::int64_t ms)
{
    auto instant = calendar_instant(ms);
    if (!instant) {
        return {};
    }
    // The shift to local time must come before the floor to days: 23:30 UTC at +02:00 belongs to
    // the next day.
    auto local = date::make_zoned(local_zone(), *instant).get_local_time();
    return date::format("%Y-%m-%d", date::floor<date::days>(local));
}

} // namespace util
