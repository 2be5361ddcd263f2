#include "support/scoped_process_state.hpp"
#include "util/local_time.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

// 2024-11-03T05:59:59Z is 01:59:59 EDT; one second later it is 01:00:00 EST.
constexpr std::int64_t k_before_fall_back = 1'730'613'599'000;

TEST(LocalWallClock, ConvertsWithTheOffsetOfEachInstant)
{
    testing_support::ScopedTimeZone time_zone("America/New_York");
    struct Case {
        std::int64_t ms;
        const char* text;
    };
    const Case cases[] = {
        {0, "1969-12-31 19:00:00"},
        {k_before_fall_back, "2024-11-03 01:59:59"},
        {k_before_fall_back + 1'000, "2024-11-03 01:00:00"},
        {k_before_fall_back + 999, "2024-11-03 01:59:59"},
        {1'710'053'999'000, "2024-03-10 01:59:59"}, // spring forward: 02:00 EST is 03:00 EDT
        {1'710'054'000'000, "2024-03-10 03:00:00"},
        {-1, "1969-12-31 18:59:59"},
        {9'000'000'000'000'000'000, ""},
        {-9'000'000'000'000'000'000, ""},
    };
    // One converter walks all instants, forwards and back across both changes, as the matcher
    // does; each must come out as a fresh conversion would give it.
    util::LocalTimeConverter converter;
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& c : cases) {
            EXPECT_EQ(util::format_local_seconds(c.ms), c.text) << c.ms;
            auto fresh = util::to_local_date_time(c.ms);
            auto walked = converter.convert(c.ms);
            ASSERT_EQ(fresh.has_value(), walked.has_value()) << c.ms;
            if (fresh) {
                EXPECT_EQ(walked->day_number, fresh->day_number) << c.ms;
                EXPECT_EQ(walked->hour, fresh->hour) << c.ms;
                EXPECT_EQ(walked->minute, fresh->minute) << c.ms;
            }
        }
    }
}

TEST(LocalWallClock, GivesTheWeekdayAndTheLocalDayNumber)
{
    testing_support::ScopedTimeZone time_zone("Pacific/Auckland");
    // 2024-05-05T20:00:00Z is Monday 6 May, 08:00 in Auckland.
    auto t = util::to_local_date_time(1'714'939'200'000);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->weekday, 1u);
    EXPECT_EQ(t->day, 6u);
    EXPECT_EQ(t->hour, 8u);
    EXPECT_EQ(t->day_number, 19'849); // days from 1970-01-01 to 2024-05-06
    auto evening_before = util::to_local_date_time(1'714'939'200'000 - 9 * 3'600'000);
    ASSERT_TRUE(evening_before);
    EXPECT_EQ(evening_before->day_number, 19'848);
}

} // namespace
