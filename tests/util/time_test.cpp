/*
 * Checks the conversions between milliseconds since 1970 and date texts, in UTC and in local time.
 * Tests that depend on the zone use a fixture that sets it to New York; the others are plain
 * tests. Text that cannot be read gives 0 and a time that cannot be written gives an empty string,
 * but a local time that daylight saving skips or repeats gives the present.
 */
#include "support/scoped_process_state.hpp"
#include "util/time.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

class LocalTime : public ::testing::Test {
  protected:
    // gtest makes a new fixture for each test, so a body may change the zone and the next test
    // still starts in New York.
    testing_support::ScopedTimeZone time_zone{"America/New_York"};
};

constexpr std::int64_t k_may1_10utc = 1714557600000; // 2024-05-01T10:00:00Z

TEST_F(LocalTime, ParsesServiceForms)
{
    struct Case {
        const char* text;
        std::int64_t ms;
    };
    // An offset is subtracted: 12:00 at +02:00 is 10:00 UTC, and it needs its colon. A space in
    // place of the T is accepted only with a zone. Digits past the milliseconds are cut off, and
    // February 30 is refused, not carried into March.
    const Case cases[] = {
        {"2024-05-01T10:00:00Z", k_may1_10utc},
        {"2024-05-01T12:00:00+02:00", k_may1_10utc},
        {"2024-05-01t10:00:00z", k_may1_10utc},
        {"2024-05-01 10:00:00Z", k_may1_10utc},
        {"2024-05-01T10:00:00.25-00:00", k_may1_10utc + 250},
        {"2024-05-01T06:00:00", k_may1_10utc},         // New York is UTC-4 in May
        {"2024-05-01T06:00:00.5", k_may1_10utc + 500}, // any fraction length
        {"2024-05-01T06:00:00.123456789", k_may1_10utc + 123},
        {"2024-05-01 10:00:00", 0},
        {"2024-05-01", 0},
        {"", 0},
        {"2024-02-30T10:00:00Z", 0},
        {"2024-05-01T10:00:00+0200", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::parse_datetime(c.text), c.ms) << c.text;
    }
}

TEST_F(LocalTime, DaylightSavingGapAndOverlapGiveThePresent)
{
    using namespace std::chrono;
    // Taken before parsing, so it is the lower bound; the minute above it leaves room for a slow
    // run.
    auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // On March 10 clocks went from 2:00 to 3:00, so 2:30 did not exist; on November 3 the hour
    // from 1:00 came twice, so 1:30 is ambiguous.
    for (const char* text : {"2024-03-10T02:30:00", "2024-11-03T01:30:00"}) {
        auto ms = util::parse_datetime(text);
        EXPECT_GE(ms, now) << text;
        EXPECT_LT(ms, now + 60000) << text;
    }
}

TEST_F(LocalTime, FormatsLocalRfc3339WithMinimalFraction)
{
    using namespace std::chrono;
    system_clock::time_point t{milliseconds{k_may1_10utc}};
    EXPECT_EQ(util::format_rfc3339_local(t), "2024-05-01T06:00:00-04:00");
    EXPECT_EQ(util::format_rfc3339_local(t + milliseconds{120}), "2024-05-01T06:00:00.120-04:00");
    // The fraction grows in groups of three digits: 120 ms gives ".120", 5 microseconds need six
    // digits, and a whole second has none.
    EXPECT_EQ(util::format_rfc3339_local(t + microseconds{5}), "2024-05-01T06:00:00.000005-04:00");
    time_zone.set("UTC");
    EXPECT_EQ(util::format_rfc3339_local(t), "2024-05-01T10:00:00+00:00");
}

TEST(UtcTimeText, WritesMillisecondsOnlyWhenNotZero)
{
    EXPECT_EQ(util::format_rfc3339_utc_ms(1714572202000), "2024-05-01T14:03:22+00:00");
    EXPECT_EQ(util::format_rfc3339_utc_ms(1714572202250), "2024-05-01T14:03:22.250+00:00");
    EXPECT_EQ(util::format_rfc3339_utc_ms(-1000), "1969-12-31T23:59:59+00:00");
}

TEST(UtcTimeText, CoversFourDigitYearsAndNothingBeyond)
{
    // A camera date of the last representable second; nanoseconds would overflow here.
    EXPECT_EQ(util::format_rfc3339_utc_ms(253'402'300'799'999), "9999-12-31T23:59:59.999+00:00");
    // Both ends are exact: this is the first millisecond of year 0, and one less gives an empty
    // text, as does one past the end of 9999.
    EXPECT_EQ(util::format_rfc3339_utc_ms(-62'167'219'200'000), "0000-01-01T00:00:00+00:00");
    EXPECT_EQ(util::format_rfc3339_utc_ms(253'402'300'800'000), "");
    EXPECT_EQ(util::format_rfc3339_utc_ms(-62'167'219'200'001), "");
    EXPECT_EQ(util::format_rfc3339_utc_ms(INT64_MAX), "");
}

} // namespace

namespace {

TEST_F(LocalTime, CalendarDatesInUtcAndInTheLocalZone)
{
    constexpr std::int64_t k_may1_0230utc = 1714530600000; // 2024-04-30 22:30 in New York
    // 02:30 UTC less four hours is 22:30 the evening before, so the two dates differ.
    EXPECT_EQ(util::format_date_utc(k_may1_0230utc), "2024-05-01");
    EXPECT_EQ(util::format_date_local(k_may1_0230utc), "2024-04-30");
    // One millisecond before 1970 belongs to the day before; a division that rounds toward zero
    // would give 1970-01-01.
    EXPECT_EQ(util::format_date_utc(-1), "1969-12-31");
    EXPECT_EQ(util::format_date_utc(INT64_MIN), "");
    EXPECT_EQ(util::format_date_local(INT64_MAX), "");
}

} // namespace
