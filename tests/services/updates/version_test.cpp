// Version texts and the rule that decides what counts as an update.
#include "services/updates/version.hpp"

#include <gtest/gtest.h>

using services::updater::parse_version;
using services::updater::version_differs;

namespace {

// Each row pairs a text with whether parse_version should yield a value. The accepted rows all
// have exactly three numbers without leading zeros; a pre-release or build text may follow, but
// its '-' or '+' may not stand alone.
TEST(Version, ReadsSemanticVersionsAndRefusesTheRest)
{
    struct Case {
        const char* text;
        bool valid;
    };
    // 18446744073709551616 is 2^64, one above the largest 64-bit unsigned value, so the last row
    // expects an overflowing number to be refused rather than wrapped to 0.
    const Case cases[] = {
        {"1.4.2", true},         {"0.0.0", true},          {"2.0.0-rc.1", true},
        {"2.0.0+build.7", true}, {"2.0.0-rc-1+b.7", true}, {"1.4", false},
        {"1.4.2.1", false},      {"01.4.2", false},        {"1.4.2-", false},
        {"1.4.2+", false},       {"1.4.2-rc..1", false},   {"1.4.2-rc_1", false},
        {"../1.4.2", false},     {"1.4.2/..", false},      {"", false},
        {"v1.4.2", false},       {"1.-4.2", false},        {"18446744073709551616.0.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version(c.text).has_value(), c.valid) << c.text;
    }
    // The '-' and '+' separate the parts and are not kept in them.
    auto full = parse_version("2.10.3-beta.2+exp.sha.5114f85");
    // ASSERT ends the test on an empty result, because the checks below dereference it.
    ASSERT_TRUE(full);
    EXPECT_EQ(full->major, 2U);
    EXPECT_EQ(full->minor, 10U);
    EXPECT_EQ(full->patch, 3U);
    EXPECT_EQ(full->pre_release, "beta.2");
    EXPECT_EQ(full->build, "exp.sha.5114f85");
}

TEST(Version, AnyDifferenceInTheFivePartsIsAnUpdate)
{
    struct Case {
        const char* feed;
        const char* running;
        bool update;
    };
    // Order plays no part: 1.4.1 against a running 1.4.2 is as much an update as 1.4.3. Build
    // metadata counts too, although semantic versioning ignores it for precedence.
    const Case cases[] = {
        {"1.4.3", "1.4.2", true},           // higher
        {"1.4.1", "1.4.2", true},           // lower: rolling back is the release process's choice
        {"0.9.9", "1.0.0", true},           // lower major
        {"1.4.2-rc.1", "1.4.2", true},      // pre-release text
        {"1.4.2", "1.4.2-rc.1", true},      // pre-release text gone
        {"1.4.2+b.2", "1.4.2+b.1", true},   // build metadata
        {"1.4.2+b.1", "1.4.2", true},       // build metadata added
        {"1.4.2-RC.1", "1.4.2-rc.1", true}, // texts compared exactly
        {"1.4.2", "1.4.2", false},          // identical
        {"1.4.2-rc.1+b.1", "1.4.2-rc.1+b.1", false},
    };
    for (const auto& c : cases) {
        auto feed = parse_version(c.feed);
        auto running = parse_version(c.running);
        ASSERT_TRUE(feed && running) << c.feed << " / " << c.running;
        EXPECT_EQ(version_differs(*feed, *running), c.update) << c.feed << " vs " << c.running;
    }
}

} // namespace
