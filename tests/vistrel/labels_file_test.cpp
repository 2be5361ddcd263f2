/*
 * Checks the steps that turn classifier results into a labels file: naming an image by its path,
 * filtering confidences, encoding JSON and replacing the file on disk. The first three are tested
 * on values alone, while the write tests work in a temporary folder and count its entries
 * afterwards to catch stray files.
 */
#include "support/temp_dir.hpp"
#include "vistrel/labels_file.hpp"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

TEST(VistrelFileStem, DropsOnlyTheLastExtensionOfTheFileName)
{
    struct Case {
        const char* path;
        const char* stem;
    };
    // A dot that starts the name opens no extension, so .jpg stays whole, while ..jpg splits at
    // its second dot and leaves a single one.
    const Case cases[] = {
        {"/tmp/previews/IMG_0042.jpg", "IMG_0042"},
        {"IMG_0042.jpg", "IMG_0042"},
        {"relative/dir/r12.JPG", "r12"},
        {"/a/archive.tar.jpg", "archive.tar"},
        {"/a/IMG_0042", "IMG_0042"},
        {"/a.d/IMG_0042", "IMG_0042"},
        {"/a/.jpg", ".jpg"},
        {"/a/..jpg", "."},
        {"/a/name.", "name"},
        {"/a/..", ".."},
        {"/a/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vistrel::file_stem(c.path), c.stem) << c.path;
    }
}

TEST(VistrelKeptLabels, KeepsConfidencesAboveTheFloorInSinglePrecision)
{
    // The smallest float step above 0.03F must pass while 0.03F itself must not, so the limit is
    // exclusive.
    const float just_above = std::nextafter(0.03F, 1.0F);
    auto labels = vistrel::kept_labels({
        {"at_floor", 0.03F},
        {"just_above", just_above},
        {"some", 0.031F},
        {"below", 0.01F},
        {"zero", 0.0F},
        {"certain", 1.0F},
        {"not_a_number", std::numeric_limits<float>::quiet_NaN()},
    });
    // Widening 0.031F to double keeps the float's rounding, so the expectation is cast the same
    // way; the literal 0.031 would not compare equal.
    EXPECT_EQ(labels, (vistrel::ImageLabels{{"just_above", static_cast<double>(just_above)},
                                            {"some", static_cast<double>(0.031F)},
                                            {"certain", 1.0}}));
}

TEST(VistrelKeptLabels, ALabelSeenAgainReplacesTheEarlierOne)
{
    // The second grass is under the floor, so it is dropped and leaves 0.2 in place.
    auto labels = vistrel::kept_labels({{"tree", 0.4F}, {"grass", 0.2F}, {"tree", 0.7F}, {"grass", 0.01F}});
    EXPECT_EQ(labels, (vistrel::ImageLabels{{"tree", static_cast<double>(0.7F)},
                                            {"grass", static_cast<double>(0.2F)}}));
}

TEST(VistrelEncodeLabels, WritesOneCompactObject)
{
    EXPECT_EQ(vistrel::encode_labels({}), "{}");
    // IMG_1 comes out before a because capitals sort before small letters.
    EXPECT_EQ(vistrel::encode_labels({{"a", {}}, {"IMG_1", {{"tree", 0.5}, {"window", 0.25}}}}),
              R"({"IMG_1":{"tree":0.5,"window":0.25},"a":{}})");
}

TEST(VistrelEncodeLabels, NamesThatAreNotUtf8GetReplacementCharacters)
{
    // A lone E9 becomes one replacement character, and the cut-off E2 82 becomes two, one for each
    // byte.
    std::string text = vistrel::encode_labels({{"caf\xE9", {}}, {"ok\xC3\xA9", {}}, {"cut\xE2\x82", {}}});
    auto parsed = nlohmann::json::parse(text);
    EXPECT_TRUE(parsed.contains("caf\xEF\xBF\xBD"));
    EXPECT_TRUE(parsed.contains("ok\xC3\xA9"));
    EXPECT_TRUE(parsed.contains("cut\xEF\xBF\xBD\xEF\xBF\xBD"));
}

TEST(VistrelWriteReplacing, ReplacesTheFileWholeAndLeavesNothingElse)
{
    TempDir dir;
    auto target = dir / "labels.json";
    // Longer than the new text, so an overwrite that didn't truncate would leave a tail.
    write_text(target, "an older, longer content");
    EXPECT_EQ(vistrel::write_replacing(target.string(), "{}"), std::nullopt);
    EXPECT_EQ(read_text(target), "{}");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(VistrelWriteReplacing, AnswersWhyItCouldNotWrite)
{
    TempDir dir;
    struct Case {
        const char* name;
        fs::path target;
    };
    // This folder is the one entry that the final count allows.
    fs::create_directories(dir / "a-folder");
    const Case cases[] = {
        {"missing folder", dir / "missing" / "labels.json"},
        {"target is a folder", dir / "a-folder"},
    };
    for (const auto& c : cases) {
        auto error = vistrel::write_replacing(c.target.string(), "{}");
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_FALSE(error->empty()) << c.name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "no partial file is left behind";
}

} // namespace
