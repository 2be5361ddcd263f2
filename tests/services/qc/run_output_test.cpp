// What the finish reads from a run's output: counts, the JSON report, the error text and
// "nothing to do", gathered line by line.
#include "services/qc/run_output.hpp"

#include <gtest/gtest.h>

namespace qc = services::photo_qc;

namespace {

using RunCount = std::optional<std::uint32_t>;

// One run's lines and what must come out of them. The cases are filled by position, so the order
// of the fields matters: 40, 12 means 40 photos and 12 needing correction. A field left out stays
// nullopt, and the test then demands that the reader found no such value.
struct OutputCase {
    const char* what;
    std::vector<std::string> lines;
    RunCount photos = std::nullopt;
    RunCount need_correction = std::nullopt;
    RunCount corrected = std::nullopt;
    RunCount reverted = std::nullopt;
    std::optional<std::string> collection = std::nullopt;
};

// A correction line carries two numbers: "12 of 38 need correction" gives need_correction 12 and,
// with no earlier photo count, photos 38. After a scan line with 40 photos the 40 stays.
TEST(RunOutput, CountsAndReportsAreReadInTheOrderOfTheLines)
{
    // Plain text and JSON treat large numbers differently. "4294967296 photos" is passed over as
    // text, while 4294967301 in a report wraps to 5. A report with fused 10 and singles 4 gives 14
    // photos, 10 of them corrected.
    const std::vector<OutputCase> cases = {
        {"a scan line then a correction line",
         {"[qc] scanned: 40 photos", "12 of 38 need correction"},
         40,
         12},
        {"only a correction line", {"12 of 38 need correction"}, 38, 12},
        {"the last correction line counts", {"1 of 5 need correction", "[qc] 3 of 5 need correction"}, 5, 3},
        {"the first photo count counts", {"a: 7 photos", "b: 9 photos"}, 7},
        {"the count after the last colon", {"x: y: 7 photos"}, 7},
        {"a plus sign counts, no number does not", {"b: photos", "a: +8 photos"}, 8},
        {"a count past 32 bits is no count", {"a: 4294967296 photos", "a: 4294967295 photos"}, 4294967295U},
        {"fused and singles", {R"({"fused": 10, "singles": 4})"}, 14, std::nullopt, 10},
        {"a later report without corrected empties it",
         {R"({"photos": 5, "corrected": 2, "upright_reverted": 1, "collection": "C"})", R"({"photos": 6})"},
         6},
        {"a report's keys",
         {R"([qc] {"photos": 5, "corrected": 2, "upright_reverted": 1, "collection": "C"})"},
         5,
         std::nullopt,
         2,
         1,
         "C"},
        {"a report beats an earlier photo count", {"a: 7 photos", R"({"photos": 9})"}, 9},
        {"integers modulo 2^32, other types absent",
         {R"({"photos": 4294967301, "corrected": 1.5, "collection": 3})"},
         5},
        {"negative counts are absent", {R"({"photos": -1, "corrected": 2})"}, std::nullopt, std::nullopt, 2},
        {"a report that is not an object empties but sets nothing",
         {R"({"photos": 3, "corrected": 2})", "{} not json", R"([1])", R"({"x": [)"},
         3,
         std::nullopt,
         2},
    };
    for (const auto& c : cases) {
        auto out = qc::read_run_output(c.lines);
        EXPECT_EQ(out.photos, c.photos) << c.what;
        EXPECT_EQ(out.need_correction, c.need_correction) << c.what;
        EXPECT_EQ(out.corrected, c.corrected) << c.what;
        EXPECT_EQ(out.reverted, c.reverted) << c.what;
        EXPECT_EQ(out.collection, c.collection) << c.what;
    }
}

TEST(RunOutput, TheErrorIsTheLastLineWithTextCutTo300Characters)
{
    // The marker "[qc] " is taken off before a line is judged, so the three lines after the first
    // hold no text and the first one remains the error.
    auto out = qc::read_run_output({"[qc] Couldn't read the folder", "[qc] ", "   ", ""});
    EXPECT_EQ(out.last_message, "Couldn't read the folder");
    std::string long_line(500, 'x');
    out = qc::read_run_output({"first", long_line});
    ASSERT_TRUE(out.last_message);
    EXPECT_EQ(out.last_message->size(), 300u);
    // Characters, not bytes: a cut never splits one.
    out = qc::read_run_output({std::string(400, 'a') + "é", std::string(299, 'b') + "éé"});
    // 299 letters and one "é" make 300 characters but 301 bytes, so a limit counted in bytes would
    // fail here.
    EXPECT_EQ(out.last_message, std::string(299, 'b') + "é");
    // Without any text the message is absent, not an empty string.
    EXPECT_FALSE(qc::read_run_output({"[qc] ", ""}).last_message);
}

TEST(RunOutput, NothingToDoIsFoundAnywhereInALine)
{
    EXPECT_TRUE(qc::read_run_output({"x", "[in-house] shoot: nothing to do here"}).nothing_to_do);
    // The search is case-sensitive, though what stands before or after the words does not matter.
    EXPECT_FALSE(qc::read_run_output({"Nothing To Do"}).nothing_to_do);
}

} // namespace
