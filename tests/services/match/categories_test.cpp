/*
 * Checks how a photo is sorted into exterior or interior from its camera settings and image
 * labels. The exposure value is tested alone first, then the decision built on it, then the label
 * lists that feed the decision. The cases pin three brightness bands: from 9.5 up a photo is
 * exterior outright, from 8 up to 9.5 a small outdoor lead is enough unless a window is seen, and
 * below 8 a larger lead is needed. The lead is the strongest outdoor confidence minus the
 * strongest indoor one.
 */
#include "services/match/categories.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace cat = services::categories;
using services::Category;

namespace {

// Holds the three optional arguments of the functions under test, in their order, with the time in
// seconds. A default-made Exposure has no values and stands for a photo without these tags.
struct Exposure {
    std::optional<double> time;
    std::optional<double> f_number;
    std::optional<double> iso;
};

// An exposure of 1 s at ISO 100 whose exposure value is `ev` (before single-precision rounding).
Exposure at_ev(double ev)
{
    // With 1 s and ISO 100 the exposure value reduces to log2(f²), so an f-number of 2^(ev/2)
    // gives back ev. For ev = 8 the f-number is 16, and log2(256) is 8.
    return {1.0, std::exp2(ev / 2.0), 100.0};
}

// The value is log2(f² / time) - log2(ISO / 100). For f8, 1/15 s and ISO 400 that is log2(960) -
// 2, or 9.9069 - 2 = 7.9069. A missing setting, a zero time or ISO, or a negative f-number gives
// 0.
TEST(ExposureValue, BringsTheCameraSettingsToIso100)
{
    struct Case {
        const char* name;
        Exposure exposure;
        float expected;
    };
    const Case cases[] = {
        {"f8 1/125 ISO100", {1.0 / 125, 8.0, 100.0}, 12.9658F},
        {"f8 1/15 ISO400", {1.0 / 15, 8.0, 400.0}, 7.9069F},
        {"f4 1/30 ISO100", {1.0 / 30, 4.0, 100.0}, 8.9069F},
        {"f4 1/60 ISO100", {1.0 / 60, 4.0, 100.0}, 9.9069F},
        {"f2.8 1/4 ISO1600", {0.25, 2.8, 1600.0}, 0.9709F},
        {"missing time", {std::nullopt, 8.0, 100.0}, 0.0F},
        {"missing f-number", {0.01, std::nullopt, 100.0}, 0.0F},
        {"missing ISO", {0.01, 8.0, std::nullopt}, 0.0F},
        {"zero time", {0.0, 8.0, 100.0}, 0.0F},
        {"negative f-number", {0.01, -8.0, 100.0}, 0.0F},
        {"zero ISO", {0.01, 8.0, 0.0}, 0.0F},
    };
    for (const auto& c : cases) {
        // The expected values are written to four decimals, so they need a tolerance. It is still
        // far smaller than the full step of 1 between the 1/30 and 1/60 cases.
        EXPECT_NEAR(cat::exposure_value(c.exposure.time, c.exposure.f_number, c.exposure.iso), c.expected,
                    1e-3)
            << c.name;
    }
}

TEST(ExposureValue, IsRoundedToSinglePrecision)
{
    // 9.4999998 is nearer to the float 9.5 than to the float below it.
    auto e = at_ev(9.5 - 2e-7);
    // The comparison is exact on purpose, since a tolerance would also accept an unrounded value.
    // Floats between 8 and 16 lie about 9.5e-7 apart, so 2e-7 below 9.5 is less than half a step
    // and rounds up.
    EXPECT_EQ(cat::exposure_value(e.time, e.f_number, e.iso), 9.5F);
}

TEST(DecideCategory, FollowsTheRulesInOrder)
{
    struct Case {
        const char* name;
        Exposure exposure;
        cat::ImageLabels labels;
        Category expected;
    };
    const Exposure bright{1.0 / 125, 8.0, 100.0}; // EV 12.97
    const Exposure dark{1.0 / 15, 8.0, 400.0};    // EV 7.91
    const Exposure middle{1.0 / 30, 4.0, 100.0};  // EV 8.91
    // Without tags the exposure value is 0, so the dark band's rule applies: no labels means no
    // lead and interior, while lawn at 0.6 leads by enough for exterior.
    const Exposure none{};
    const Case cases[] = {
        {"no labels, bright", bright, {}, Category::exterior},
        {"no labels, middle band", middle, {}, Category::interior},
        {"no labels, dark", dark, {}, Category::interior},
        {"no exposure tags, no labels", none, {}, Category::interior},
        {"no exposure tags, clear outdoor labels", none, {{"lawn", 0.6F}}, Category::exterior},
        {"f4 1/60 is bright", {1.0 / 60, 4.0, 100.0}, {}, Category::exterior},
        {"bright beats indoor labels", bright, {{"kitchen", 0.99F}, {"ceiling", 0.9F}}, Category::exterior},
        {"dark but clearly outdoor", dark, {{"grass", 0.7F}, {"sofa", 0.4F}}, Category::exterior},
        {"dark and only slightly outdoor", dark, {{"grass", 0.55F}, {"sofa", 0.4F}}, Category::interior},
        {"middle, window seen",
         middle,
         {{"tree", 0.45F}, {"cabinet", 0.3F}, {"window", 0.35F}},
         Category::interior},
        {"middle, faint window",
         middle,
         {{"tree", 0.45F}, {"cabinet", 0.3F}, {"window", 0.25F}},
         Category::exterior},
        {"middle, no window", middle, {{"tree", 0.45F}, {"cabinet", 0.3F}}, Category::exterior},
        {"middle, window exactly at its threshold",
         middle,
         {{"tree", 0.45F}, {"cabinet", 0.3F}, {"window", 0.3F}},
         Category::interior},
        {"middle, window just under its threshold",
         middle,
         {{"tree", 0.45F}, {"cabinet", 0.3F}, {"window", std::nextafter(0.3F, 0.0F)}},
         Category::exterior},
        {"middle, too little outdoor lead", middle, {{"tree", 0.35F}, {"cabinet", 0.3F}}, Category::interior},
        {"outdoor loses to a stronger indoor label",
         middle,
         {{"tree", 0.9F}, {"kitchen", 0.95F}},
         Category::interior},
        {"only the strongest label of each list counts",
         dark,
         {{"tree", 0.3F}, {"grass", 0.75F}, {"lamp", 0.5F}, {"rug", 0.1F}},
         Category::exterior},
        {"labels of neither list play no part",
         dark,
         {{"sky", 0.99F}, {"outdoor", 0.9F}, {"window", 0.9F}},
         Category::interior},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cat::decide_category(c.exposure.time, c.exposure.f_number, c.exposure.iso, c.labels),
                  c.expected)
            << c.name;
    }
}

// These cases sit a rounding step away from a limit. In double precision 9.4999998 would stay in
// the middle band, but as a float it is 9.5. The deck label at 0.15 shows which side of 8 a value
// fell on, because that lead is enough in the middle band and too small in the dark one.
TEST(DecideCategory, ComparesInSinglePrecision)
{
    struct Case {
        const char* name;
        Exposure exposure;
        cat::ImageLabels labels;
        Category expected;
    };
    const Exposure dark{1.0 / 15, 8.0, 400.0};
    const Exposure middle{1.0 / 30, 4.0, 100.0};
    const Case cases[] = {
        // 0.5 - 0.3 is 0.19999999 in single precision: not a clear outdoor lead.
        {"0.5 against 0.3", dark, {{"hedge", 0.5F}, {"bed", 0.3F}}, Category::interior},
        // 0.6 - 0.4 is 0.20000002.
        {"0.6 against 0.4", dark, {{"hedge", 0.6F}, {"bed", 0.4F}}, Category::exterior},
        // 0.4 - 0.3 is 0.099999994, below the slight lead: interior whatever the window says.
        {"0.4 against 0.3", middle, {{"patio", 0.4F}, {"desk", 0.3F}}, Category::interior},
        // 0.3 - 0.2 is 0.10000001: the window decides.
        {"0.3 against 0.2", middle, {{"patio", 0.3F}, {"desk", 0.2F}}, Category::exterior},
        {"0.3 against 0.2 with a window",
         middle,
         {{"patio", 0.3F}, {"desk", 0.2F}, {"window", 0.5F}},
         Category::interior},
        {"EV 9.4999998 rounds up to bright", at_ev(9.5 - 2e-7), {}, Category::exterior},
        {"EV 9.4999994 stays in the middle band", at_ev(9.5 - 6e-7), {}, Category::interior},
        {"EV 7.9999999 rounds up to the middle band",
         at_ev(8.0 - 1e-7),
         {{"deck", 0.15F}},
         Category::exterior},
        {"EV 7.9999997 stays dark", at_ev(8.0 - 3e-7), {{"deck", 0.15F}}, Category::interior},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cat::decide_category(c.exposure.time, c.exposure.f_number, c.exposure.iso, c.labels),
                  c.expected)
            << c.name;
    }
}

// The loops show that the listed names take effect, but they would also pass with a changed list.
// The two comparisons at the end pin the contents and the order, so a change to either list needs
// the same change here.
TEST(DecideCategory, UsesExactlyTheListedLabels)
{
    const Exposure dark{1.0 / 15, 8.0, 400.0};
    for (std::string_view name : cat::k_exterior_labels) {
        // A lone label at 0.5 leads by 0.5, well over the dark band's limit. A name that was not
        // counted would leave no lead and give interior.
        EXPECT_EQ(cat::decide_category(dark.time, dark.f_number, dark.iso, {{std::string(name), 0.5F}}),
                  Category::exterior)
            << name;
    }
    // The garden label is needed here: without it a dark photo is interior anyway, and the loop
    // would prove nothing. If the indoor name were not counted, garden would lead by 0.5 and the
    // result would be exterior.
    for (std::string_view name : cat::k_interior_labels) {
        // An indoor label cancels an outdoor one of the same strength.
        EXPECT_EQ(cat::decide_category(dark.time, dark.f_number, dark.iso,
                                       {{"garden", 0.5F}, {std::string(name), 0.5F}}),
                  Category::interior)
            << name;
    }
    // The classifier's identifiers, spelt as it writes them.
    const std::vector<std::string_view> exterior = {"land",  "grass",   "path",     "fence",   "shrub",
                                                    "tree",  "foliage", "garden",   "lawn",    "hedge",
                                                    "patio", "deck",    "umbrella", "sunshade"};
    const std::vector<std::string_view> interior = {"wood_processed",
                                                    "textile",
                                                    "interior_room",
                                                    "cabinet",
                                                    "elevator",
                                                    "bouquet",
                                                    "vase",
                                                    "flower_arrangement",
                                                    "bed",
                                                    "sink",
                                                    "curtain",
                                                    "rug",
                                                    "fireplace",
                                                    "countertop",
                                                    "kitchen",
                                                    "bathroom",
                                                    "ceiling",
                                                    "chandelier",
                                                    "shelf",
                                                    "desk",
                                                    "couch",
                                                    "sofa",
                                                    "lamp"};
    EXPECT_EQ(std::vector<std::string_view>(cat::k_exterior_labels.begin(), cat::k_exterior_labels.end()),
              exterior);
    EXPECT_EQ(std::vector<std::string_view>(cat::k_interior_labels.begin(), cat::k_interior_labels.end()),
              interior);
}

} // namespace
