/*
 * Holds the distance, number-text, splitting and random-token helpers to worked results. The tests
 * share no state and can run in any order. read_back turns written text into a double again, so a
 * number's text is checked both by its characters and by the value it yields.
 */
#include "util/geo.hpp"
#include "util/text.hpp"

#include <charconv>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(GreatCircle, MeasuresOnTheEarthSphere)
{
    EXPECT_DOUBLE_EQ(util::great_circle_m(40, -74, 40, -74), 0.0);
    // One degree of latitude on a sphere of diameter 12,742,000 m.
    EXPECT_NEAR(util::great_circle_m(0, 0, 1, 0), 111194.93, 0.01);
    // Half the circumference: pi times the radius of 6,371,000 m is about 20,015,086.8 m.
    EXPECT_NEAR(util::great_circle_m(0, 0, 0, 180), 20015086.8, 0.1);
}

double read_back(const std::string& text)
{
    // from_chars leaves this untouched when it can't parse, so unreadable text comes back as 0.
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

TEST(ShortestDecimal, WritesTheShortestFixedTextThatReadsBack)
{
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {40.7128, "40.7128"},
        {-74.006, "-74.006"},
        {40.0, "40"},
        {0.0, "0"},
        {-0.5, "-0.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-7, "0.0000001"},
        {1e21, "1000000000000000000000"},
        {40.712776399999996, "40.712776399999996"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::shortest_decimal(c.value), c.text) << c.text;
        EXPECT_EQ(read_back(util::shortest_decimal(c.value)), c.value) << c.text;
    }
    // The smallest and the largest doubles still fit.
    EXPECT_EQ(read_back(util::shortest_decimal(5e-324)), 5e-324);
    // Without an exponent, a value of about 1.8e308 takes 309 digits.
    EXPECT_EQ(util::shortest_decimal(1.7976931348623157e308).size(), 309u);
}

TEST(SplitRuns, DropsEmptyPieces)
{
    using V = std::vector<std::string_view>;
    EXPECT_EQ(util::split_runs("  a bb  c ", ' '), (V{"a", "bb", "c"}));
    EXPECT_EQ(util::split_runs("a", ' '), (V{"a"}));
    EXPECT_EQ(util::split_runs("   ", ' '), V{});
    EXPECT_EQ(util::split_runs("", ' '), V{});
    EXPECT_EQ(util::split_runs("x,,y", ','), (V{"x", "y"}));
}

TEST(RandomToken, IsUrlSafeAndFresh)
{
    auto a = util::random_token(32);
    // 32 bytes are 256 bits; at six bits a character, without padding, that takes 43.
    EXPECT_EQ(a.size(), 43u);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(a, util::random_token(32));
}

} // namespace
