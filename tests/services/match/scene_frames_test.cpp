/*
 * Checks how photo metadata from ExifTool becomes capture-time order and bracket groups. Table
 * tests feed small JSON values or hand-built frames to the helpers that read numbers, sub-seconds,
 * capture times, maker names and embedded preview spans. A second set writes real tags into copied
 * JPEGs, reads them back through ExifTool and compares the resulting frames, groups and progress
 * reports. Grouping depends on a fixed order of calls: frames are parsed or built, then sorted by
 * capture time, then grouped into lists of indices into that sorted vector.
 */
#include "services/match/scene_frames.hpp"
#include "support/photo_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace cat = services::categories;
using testing_support::TempDir;
using util::Json;

namespace {

// Takes JSON source, not a plain value: j("5") is the number 5, while j(R"("5")") is the text 5.
// The optional return type lets a table column hold either a parsed value or std::nullopt for an
// absent tag.
std::optional<Json> j(const char* text)
{
    return Json::parse(text);
}

// Text is trimmed, Unicode spaces included, then loses its leading plus signs, and what remains
// must be a decimal number from end to end. So "++3" gives 3.0, but "-+3" fails because its plus
// comes after the minus, and "5 mm" fails on the leftover words. Booleans, arrays and objects are
// not converted.
TEST(JsonF64, ReadsNumbersAndDecimalTexts)
{
    struct Case {
        const char* name;
        std::optional<Json> value;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"whole number", j("5"), 5.0},
        {"fraction", j("0.008"), 0.008},
        {"negative", j("-2"), -2.0},
        {"text", j(R"("2.8")"), 2.8},
        {"text with spaces", j(R"("  7 ")"), 7.0},
        {"text with Unicode spaces", j(R"("\u00a0\u30008\u2003")"), 8.0},
        {"leading plus signs", j(R"("++3")"), 3.0},
        {"negative text", j(R"("-1.5")"), -1.5},
        {"exponent", j(R"("1e2")"), 100.0},
        {"plus after minus", j(R"("-+3")"), std::nullopt},
        {"not a number", j(R"("abc")"), std::nullopt},
        {"number then words", j(R"("5 mm")"), std::nullopt},
        {"empty text", j(R"("")"), std::nullopt},
        {"only a plus", j(R"("+")"), std::nullopt},
        {"boolean", j("true"), std::nullopt},
        {"array", j("[1]"), std::nullopt},
        {"object", j(R"({"a":1})"), std::nullopt},
        {"absent", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Compares the optionals whole, so an unreadable value must come back as std::nullopt; a
        // fallback of 0.0 would fail the row.
        EXPECT_EQ(cat::json_f64(c.value), c.expected) << c.name;
    }
}

// The digits are placed behind a decimal point, so leading zeros in text count: "05" is 0.05 and
// "5" is 0.5. A JSON number goes by its written digits, which makes 5 and 50 both 0.5. Signs,
// points and spaces are not digits, and such input gives 0.0.
TEST(SubSecond, DigitsAreADecimalFraction)
{
    struct Case {
        const char* name;
        std::optional<Json> value;
        // Not an optional: absent or unusable sub-seconds yield 0.0, a value that can be added to
        // whole seconds without a check.
        double expected;
    };
    const Case cases[] = {
        {"text 123", j(R"("123")"), 0.123},
        {"text 5", j(R"("5")"), 0.5},
        {"text 05", j(R"("05")"), 0.05},
        {"text 50", j(R"("50")"), 0.5},
        {"text 999", j(R"("999")"), 0.999},
        {"number 5", j("5"), 0.5},
        {"number 50", j("50"), 0.5},
        {"number 123", j("123"), 0.123},
        {"number 0", j("0"), 0.0},
        {"negative number", j("-5"), 0.0},
        {"fraction number", j("0.5"), 0.0},
        {"text with a point", j(R"("1.5")"), 0.0},
        {"text with a space", j(R"(" 5")"), 0.0},
        {"empty text", j(R"("")"), 0.0},
        {"absent", std::nullopt, 0.0},
    };
    for (const auto& c : cases) {
        // A tolerance is used because fractions such as 0.123 have no exact binary form, and the
        // last bit depends on how the digits were turned into a fraction.
        EXPECT_NEAR(cat::sub_second_fraction(c.value), c.expected, 1e-12) << c.name;
    }
}

// Builds a frame with just the two tags that matter for the capture time; the path is filler.
// Leaving out the second argument means the photo has no sub-second tag.
cat::Frame dated(std::optional<std::string> date, std::optional<Json> subsec = std::nullopt)
{
    cat::Frame f;
    f.source_file = "/card/x.jpg";
    f.date_time_original = std::move(date);
    f.sub_sec_time_original = std::move(subsec);
    return f;
}

// The fields are taken by position from the first 19 bytes after trimming, so the separators may
// be anything and a zone such as +02:00 changes nothing: the camera's wall clock is read as if it
// were UTC. Values are still checked against the calendar, so 2023:02:29 is refused because 2023
// is not a leap year.
TEST(CaptureSeconds, ReadsTheCaptureTimeAsUtcSeconds)
{
    const double may_first = 1714558830.0; // 2024-05-01T10:20:30Z
    struct Case {
        const char* name;
        cat::Frame frame;
        std::optional<double> expected;
    };
    // In the row with a cut inside a character, the two-byte letter fills bytes 4 and 5, so the
    // month field at byte 5 starts in its middle; the result must be absent. The literal is split
    // in two because the hex escape would otherwise swallow the digits 05 that follow it.
    const Case cases[] = {
        {"ExifTool's form", dated("2024:05:01 10:20:30"), may_first},
        {"with a sub-second", dated("2024:05:01 10:20:30", j(R"("25")")), may_first + 0.25},
        {"with a three-digit sub-second", dated("2024:05:01 10:20:30", j("123")), may_first + 0.123},
        {"trimmed first", dated(" \t2024:05:01 10:20:30\n"), may_first},
        {"what follows the seconds is ignored", dated("2024:05:01 10:20:30+02:00"), may_first},
        {"separators are not looked at", dated("2024x05y01z10:20:30"), may_first},
        {"ISO form", dated("2024-05-01T10:20:30"), may_first},
        {"too short", dated("2024:05:01 10:20"), std::nullopt},
        {"no such month", dated("2024:13:01 10:20:30"), std::nullopt},
        {"no such day", dated("2023:02:29 10:20:30"), std::nullopt},
        {"no such hour", dated("2024:05:01 24:00:00"), std::nullopt},
        {"not digits", dated("2024:05:01 1a:20:30"), std::nullopt},
        {"zeros", dated("0000:00:00 00:00:00"), std::nullopt},
        {"a cut inside a character",
         dated("2024\xC3\xA9"
               "05:01 10:20:30"),
         std::nullopt},
        {"absent", dated(std::nullopt), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = cat::capture_seconds(c.frame);
        // ASSERT ends the test on a mismatch, so the code below can dereference c.expected once
        // got is known to hold a value.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            // Doubles near 1.7e9 are about 2.4e-7 apart, so a sum such as may_first + 0.123 is
            // already rounded. The 1e-6 tolerance covers that and still tells milliseconds apart.
            EXPECT_NEAR(*got, *c.expected, 1e-6) << c.name;
        }
    }
}

// A reply is taken whole or refused whole: one entry without SourceFile, one repeated key or one
// tag of the wrong type discards the good entries beside it. Unknown keys and null tags are
// harmless, and white space may follow the array, but other text may not.
TEST(ParseFrames, AcceptsOnlyAWellFormedReply)
{
    struct Case {
        const char* name;
        const char* reply;
        // The number of frames, or std::nullopt when the reply must be refused. An empty array is
        // a valid reply with 0 frames, unlike an empty string, which is refused.
        std::optional<std::size_t> frames;
    };
    const Case cases[] = {
        {"empty array", "[]", 0},
        {"two entries", R"([{"SourceFile":"/a.jpg"},{"SourceFile":"/b.jpg","Make":"Canon"}])", 2},
        {"null tags are absent", R"([{"SourceFile":"/a.jpg","Make":null,"DateTimeOriginal":null}])", 1},
        {"other keys are ignored", R"([{"SourceFile":"/a.jpg","Lens":{"x":[1]}}])", 1},
        {"trailing white space", "[{\"SourceFile\":\"/a.jpg\"}]\n\n", 1},
        {"entry without SourceFile", R"([{"SourceFile":"/a.jpg"},{"Make":"Canon"}])", std::nullopt},
        {"SourceFile not text", R"([{"SourceFile":7}])", std::nullopt},
        {"key given twice", R"([{"SourceFile":"/a.jpg","ISO":100,"ISO":200}])", std::nullopt},
        {"date not text", R"([{"SourceFile":"/a.jpg","DateTimeOriginal":20240501}])", std::nullopt},
        {"make not text", R"([{"SourceFile":"/a.jpg","Make":["DJI"]}])", std::nullopt},
        {"trailing garbage", R"([{"SourceFile":"/a.jpg"}] x)", std::nullopt},
        {"entry not an object", R"([{"SourceFile":"/a.jpg"}, 3])", std::nullopt},
        {"not an array", R"({"SourceFile":"/a.jpg"})", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto frames = cat::parse_frames(c.reply);
        ASSERT_EQ(frames.has_value(), c.frames.has_value()) << c.name;
        if (frames) {
            EXPECT_EQ(frames->size(), *c.frames) << c.name;
        }
    }
    // One entry with a value in most of the tags, to check that each key lands in its own field
    // and keeps its JSON type.
    auto frames = cat::parse_frames(
        R"([{"SourceFile":"/a.jpg","DateTimeOriginal":"2024:05:01 10:20:30","SubSecTimeOriginal":"05",
             "BracketMode":1,"AEBBracketValue":-2,"ExposureTime":0.008,"FNumber":8,"ISO":100,
             "Make":"Canon","GimbalPitchDegree":null}])");
    ASSERT_TRUE(frames.has_value());
    const auto& f = frames->front();
    EXPECT_EQ(f.source_file, "/a.jpg");
    EXPECT_EQ(f.date_time_original, "2024:05:01 10:20:30");
    // The tag must stay text. Turned into the number 5 it would lose its leading zero, and the
    // sub-second would change from 0.05 to 0.5.
    EXPECT_EQ(f.sub_sec_time_original, Json("05"));
    EXPECT_EQ(f.bracket_mode, Json(1));
    EXPECT_EQ(f.aeb_bracket_value, Json(-2));
    EXPECT_EQ(f.exposure_time, Json(0.008));
    EXPECT_EQ(f.f_number, Json(8));
    EXPECT_EQ(f.iso, Json(100));
    EXPECT_EQ(f.make, "Canon");
    // A null tag becomes an absent one. That matters for this field, since is_aerial goes by the
    // presence of a gimbal pitch, whatever its value.
    EXPECT_FALSE(f.gimbal_pitch_degree.has_value());
}

// Either sign is enough. The maker name is searched for inside the make without regard to case, so
// "SZ DJI Technology Co., Ltd." matches. For the gimbal pitch it is presence that counts: 0 is a
// level camera, not a missing tag, and makes even a frame without a make aerial.
TEST(IsAerial, ByMakeOrByGimbalPitch)
{
    struct Case {
        const char* name;
        std::optional<std::string> make;
        std::optional<Json> gimbal;
        bool expected;
    };
    const Case cases[] = {
        {"DJI", "DJI", std::nullopt, true},
        {"dji in lower case", "dji", std::nullopt, true},
        {"Hasselblad", "Hasselblad", std::nullopt, true},
        {"maker name inside a longer make", "SZ DJI Technology Co., Ltd.", std::nullopt, true},
        {"a camera maker", "Canon", std::nullopt, false},
        {"no make", std::nullopt, std::nullopt, false},
        {"gimbal pitch, any make", "Canon", j("-90"), true},
        {"gimbal pitch of zero", std::nullopt, j("0"), true},
        {"gimbal pitch as text", std::nullopt, j(R"("-45.0")"), true},
    };
    for (const auto& c : cases) {
        cat::Frame f;
        f.source_file = "/card/a.jpg";
        f.make = c.make;
        f.gimbal_pitch_degree = c.gimbal;
        EXPECT_EQ(cat::is_aerial(f), c.expected) << c.name;
    }
}

// Both values must be JSON numbers that are whole, so 8.0 passes while 8.5 and the text "8" do
// not. The start may be 0 but not negative; the length must be from 1 to 67108864 bytes, which is
// 64 MiB, with the upper limit itself allowed.
TEST(PreviewSpan, TakesTwoWholeNumbersOfAPreview)
{
    struct Case {
        const char* name;
        std::optional<Json> start;
        std::optional<Json> length;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;
    };
    const Case cases[] = {
        {"both numbers", j("131072"), j("286000"), std::pair<std::uint64_t, std::uint64_t>{131072, 286000}},
        {"at the start of the file", j("0"), j("2"), std::pair<std::uint64_t, std::uint64_t>{0, 2}},
        {"whole numbers written as decimals", j("8.0"), j("16.0"),
         std::pair<std::uint64_t, std::uint64_t>{8, 16}},
        {"the most a preview may be", j("8"), j("67108864"),
         std::pair<std::uint64_t, std::uint64_t>{8, 67108864}},
        {"larger than a preview", j("8"), j("67108865"), std::nullopt},
        {"empty", j("8"), j("0"), std::nullopt},
        {"no length", j("8"), std::nullopt, std::nullopt},
        {"no start", std::nullopt, j("16"), std::nullopt},
        {"a negative start", j("-8"), j("16"), std::nullopt},
        {"a fraction", j("8.5"), j("16"), std::nullopt},
        {"text, as without -n", j(R"("8")"), j(R"("16")"), std::nullopt},
        {"an ExifTool list", j("[8, 9]"), j("16"), std::nullopt},
    };
    for (const auto& c : cases) {
        cat::Frame f;
        f.source_file = "/card/a.dng";
        f.preview_image_start = c.start;
        f.preview_image_length = c.length;
        auto span = cat::preview_span(f);
        // Stops the test when just one side has a span, as the checks below read both.
        ASSERT_EQ(span.has_value(), c.expected.has_value()) << c.name;
        if (span) {
            EXPECT_EQ(span->offset, c.expected->first) << c.name;
            EXPECT_EQ(span->length, c.expected->second) << c.name;
        }
    }
}

// The start and length pairs are tried in the order PreviewImage, JpgFromRaw, OtherImage, and the
// first usable pair wins. A PreviewImage of length 0 is passed over in favour of the OtherImage at
// 300. A pair is never made up from two tags, so a PreviewImage start with a JpgFromRaw length
// gives no span.
TEST(PreviewSpan, TakesThePreviewElseAnotherEmbeddedJpeg)
{
    const std::optional<Json> none;
    struct Case {
        const char* name;
        std::array<std::optional<Json>, 6> tags; // PreviewImage, JpgFromRaw, OtherImage: start, length
        // The starts 100, 200 and 300 differ by tag, so the offset alone shows which pair was
        // chosen.
        std::optional<std::uint64_t> offset;
    };
    const Case cases[] = {
        {"a PreviewImage before the others", {j("100"), j("10"), j("200"), j("10"), j("300"), j("10")}, 100},
        {"a JpgFromRaw", {none, none, j("200"), j("10"), none, none}, 200},
        {"an OtherImage", {none, none, none, none, j("300"), j("10")}, 300},
        {"a PreviewImage of no length", {j("100"), j("0"), none, none, j("300"), j("10")}, 300},
        {"an OtherImage without its length", {none, none, none, none, j("300"), none}, std::nullopt},
        {"a start of one and the length of another",
         {j("100"), none, none, j("10"), none, none},
         std::nullopt},
    };
    for (const auto& c : cases) {
        cat::Frame f;
        f.source_file = "/card/a.dng";
        f.preview_image_start = c.tags[0];
        f.preview_image_length = c.tags[1];
        f.jpg_from_raw_start = c.tags[2];
        f.jpg_from_raw_length = c.tags[3];
        f.other_image_start = c.tags[4];
        f.other_image_length = c.tags[5];
        auto span = cat::preview_span(f);
        ASSERT_EQ(span.has_value(), c.offset.has_value()) << c.name;
        if (span) {
            EXPECT_EQ(span->offset, *c.offset) << c.name;
            // Every pair that can win in this table has length 10, so the table needs no column
            // for it.
            EXPECT_EQ(span->length, 10U) << c.name;
        }
    }
}

// The result is 350 * done / total rounded down and held at 350. For 200 of 401 that is 70000 /
// 401 = 174.56, so 174; 5 of 3 would pass the end and stays at 350.
TEST(ReadProgress, RunsFromZeroTo350)
{
    const std::pair<std::pair<std::size_t, std::size_t>, int> cases[] = {
        {{0, 3}, 0},   {{1, 3}, 116},     {{2, 3}, 233},     {{3, 3}, 350},
        {{5, 3}, 350}, {{200, 401}, 174}, {{401, 401}, 350}, {{1, 1}, 350},
    };
    for (const auto& [in, expected] : cases) {
        EXPECT_EQ(cat::read_progress(in.first, in.second), expected) << in.first << "/" << in.second;
    }
}

// A frame for the ordering and grouping tables: time as "HH:MM:SS" on one day, or none.
struct FrameShot {
    const char* file;
    // An empty {} in the tables leaves this and the optional fields after it without a value,
    // which stands for a tag the photo lacks.
    std::optional<std::string> time;
    std::optional<Json> subsec;
    std::optional<Json> mode;
    std::optional<Json> offset;
};

// Runs the two steps under test in sequence and returns file names in place of indices, so that a
// table can state its expected groups directly.
std::vector<std::vector<std::string>> grouped(const std::vector<FrameShot>& shots)
{
    std::vector<cat::Frame> frames;
    for (const auto& s : shots) {
        cat::Frame f;
        f.source_file = s.file;
        if (s.time) {
            // A fixed day means that the gaps between frames come from the time column alone.
            f.date_time_original = "2024:05:01 " + *s.time;
        }
        f.sub_sec_time_original = s.subsec;
        f.bracket_mode = s.mode;
        f.aeb_bracket_value = s.offset;
        frames.push_back(std::move(f));
    }
    // Must come before grouping: group_brackets compares a frame with the one before it, and its
    // indices point into frames as ordered here. Sorting again afterwards would make them name
    // other photos.
    cat::order_by_capture(frames);
    std::vector<std::vector<std::string>> out;
    for (const auto& group : cat::group_brackets(frames)) {
        std::vector<std::string> names;
        for (auto i : group) {
            names.push_back(frames[i].source_file);
        }
        out.push_back(std::move(names));
    }
    return out;
}

// A frame joins the current group when both it and the frame before have bracket mode 1 and a
// capture time, its own offset is not near zero, and at most 7 seconds have passed since that
// previous frame. Otherwise it opens a new group, so a lone photo is a group of one.
TEST(BracketGrouping, OrdersByCaptureTimeThenGroupsBrackets)
{
    const auto one = j("1");
    struct Case {
        const char* name;
        std::vector<FrameShot> shots;
        std::vector<std::vector<std::string>> expected;
    };
    // In the 7.0 s row the frames lie at 0, 5 and 12 seconds: the last is 12 s from the first but
    // 7 s from its neighbour, so it joins. In the 7.01 s row the sub-second "01" adds 0.01 and
    // splits the group. In the equal-times row 50, "5" and 5 all mean half a second, which leaves
    // the path to decide.
    const Case cases[] = {
        {"one photo", {{"a", "10:00:00", {}, {}, {}}}, {{"a"}}},
        {"a bracket of 0, -2, +2, given out of order",
         {{"c", "10:00:02", {}, one, j("2")},
          {"a", "10:00:00", {}, one, j("0")},
          {"b", "10:00:01", {}, one, j("-2")}},
         {{"a", "b", "c"}}},
        {"two brackets back to back: the base frame opens a group",
         {{"a", "10:00:00", {}, one, j("0")},
          {"b", "10:00:01", {}, one, j("-2")},
          {"c", "10:00:03", {}, one, j("0")},
          {"d", "10:00:04", {}, one, j("-2")}},
         {{"a", "b"}, {"c", "d"}}},
        {"7.0 s after the last frame joins, measured from the last frame",
         {{"a", "10:00:00", {}, one, j("0")},
          {"b", "10:00:05", {}, one, j("-2")},
          {"c", "10:00:12", {}, one, j("2")}},
         {{"a", "b", "c"}}},
        {"7.01 s after the last frame opens a group",
         {{"a", "10:00:00", {}, one, j("0")}, {"b", "10:00:07", j(R"("01")"), one, j("-2")}},
         {{"a"}, {"b"}}},
        {"no bracket mode on the first frame",
         {{"a", "10:00:00", {}, {}, j("0")}, {"b", "10:00:01", {}, one, j("-2")}},
         {{"a"}, {"b"}}},
        {"bracket mode other than 1",
         {{"a", "10:00:00", {}, one, j("0")}, {"b", "10:00:01", {}, j("2"), j("-2")}},
         {{"a"}, {"b"}}},
        {"bracket mode as text",
         {{"a", "10:00:00", {}, j(R"("1")"), j("0")}, {"b", "10:00:01", {}, j(R"(" 1")"), j(R"("+2")")}},
         {{"a", "b"}}},
        {"an offset under 0.01 does not join",
         {{"a", "10:00:00", {}, one, j("0")}, {"b", "10:00:01", {}, one, j("0.005")}},
         {{"a"}, {"b"}}},
        {"an undated bracket frame stands alone, and nothing joins it",
         {{"a", "10:00:00", {}, one, j("0")},
          {"b", std::nullopt, {}, one, j("-2")},
          {"c", std::nullopt, {}, one, j("2")}},
         {{"a"}, {"b"}, {"c"}}},
        {"undated photos come last, by path",
         {{"z", std::nullopt, {}, {}, {}},
          {"m", "10:00:05", {}, {}, {}},
          {"b", std::nullopt, {}, {}, {}},
          {"q", "10:00:01", {}, {}, {}}},
         {{"q"}, {"m"}, {"b"}, {"z"}}},
        {"equal times follow the path, byte by byte",
         {{"b", "10:00:00", j("50"), {}, {}},
          {"a2", "10:00:00", j(R"("5")"), {}, {}},
          {"a", "10:00:00", j("5"), {}, {}}},
         {{"a"}, {"a2"}, {"b"}}},
        // Read as hundredths, the base frame's "500" would be 5 s and land after its offset frame.
        {"a three-digit sub-second keeps the base frame first",
         {{"b", "10:00:00", j(R"("75")"), one, j("-2")}, {"a", "10:00:00", j("500"), one, j("0")}},
         {{"a", "b"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(grouped(c.shots), c.expected) << c.name;
    }
}

// Photos on a card, tagged with the real ExifTool.
class FramesFromExifTool : public ::testing::Test {
  protected:
    testing_support::ExifToolUserTags user_tags;
    TempDir card;

    // Draws the base picture on the first call and copies it afterwards, so the photos differ only
    // in name and later in tags. Each name may be used once per test, since fs::copy_file reports
    // an error when the target already exists.
    std::string photo(const std::string& name)
    {
        fs::path path = card / name;
        if (!fs::exists(card / "base.jpg")) {
            testing_support::draw_jpeg(card / "base.jpg", testing_support::Picture::grey);
        }
        fs::copy_file(card / "base.jpg", path);
        return path.string();
    }
};

TEST_F(FramesFromExifTool, ReadsTheCaptureTagsAndGroupsTheBrackets)
{
    std::vector<testing_support::PhotoTags> tags;
    std::vector<std::string> paths;
    // Copies the photo at once but only queues its tags; nothing is written to it until write_tags
    // runs on the whole list. The extra arguments are taken by value because the time and
    // sub-second are appended to them.
    auto shot = [&](const std::string& name, const std::string& time, const std::string& subsec,
                    std::vector<std::string> extra) {
        paths.push_back(photo(name));
        extra.push_back("-DateTimeOriginal=2024:05:01 " + time);
        extra.push_back("-SubSecTimeOriginal=" + subsec);
        tags.push_back({paths.back(), extra});
    };
    auto bracket = [](const char* offset) {
        return std::vector<std::string>{"-XMP-pxtest:BracketMode=1",
                                        std::string("-XMP-pxtest:AEBBracketValue=") + offset};
    };
    // Two brackets shot back to back, and a single photo; the second bracket's frames share a
    // second and are told apart by three-digit sub-seconds.
    shot("IMG_0003.jpg", "10:00:01", "2", bracket("-2"));
    // With sub-seconds the first bracket runs 10:00:00.9, 10:00:00.95, 10:00:01.2, that is
    // IMG_0001, 0002, 0003. IMG_0003 is listed first on purpose, so the order of the paths cannot
    // give the right answer by itself.
    shot("IMG_0001.jpg", "10:00:00", "9", bracket("0"));
    shot("IMG_0002.jpg", "10:00:00", "95", bracket("2"));
    // Taken at 10:00:03.5, just 2.3 s after IMG_0003 and so within the 7 s limit. Only its offset
    // of 0 separates the two brackets.
    shot("IMG_0004.jpg", "10:00:03", "500", bracket("0"));
    shot("IMG_0005.jpg", "10:00:03", "75", bracket("-2"));
    shot("IMG_0006.jpg", "10:00:03", "900", bracket("2"));
    shot("IMG_0007.jpg", "10:01:00", "0", {"-Make=Canon", "-ExposureTime=0.008", "-FNumber=8", "-ISO=100"});
    testing_support::write_tags(tags);
    paths.push_back((card / "missing.jpg").string()); // ExifTool fails for it, and reads the rest

    auto frames = cat::read_frames(testing_support::k_exiftool, paths);
    // Eight paths went in, and the missing file yields no frame.
    ASSERT_EQ(frames.size(), 7U);
    std::map<std::string, cat::Frame> by_name;
    for (auto& f : frames) {
        // Stores a copy, so the lookups by name do not depend on the order of frames, which is
        // sorted further down.
        by_name[fs::path(f.source_file).filename().string()] = f;
    }
    const auto& single = by_name.at("IMG_0007.jpg");
    EXPECT_EQ(single.make, "Canon");
    // Comparing through json_f64 lets the check hold whether the tag comes back as a JSON number
    // or as text.
    EXPECT_EQ(cat::json_f64(single.exposure_time), 0.008);
    EXPECT_EQ(cat::json_f64(single.f_number), 8.0);
    EXPECT_EQ(cat::json_f64(single.iso), 100.0);
    EXPECT_FALSE(single.bracket_mode.has_value());
    EXPECT_EQ(cat::json_f64(by_name.at("IMG_0005.jpg").aeb_bracket_value), -2.0);
    EXPECT_EQ(cat::json_f64(by_name.at("IMG_0005.jpg").bracket_mode), 1.0);
    // The sub-seconds "95" and "9" mean 0.95 and 0.9, hence 0.05 s. Read as plain integers they
    // would be 86 apart.
    EXPECT_NEAR(cat::capture_seconds(by_name.at("IMG_0002.jpg")).value() -
                    cat::capture_seconds(by_name.at("IMG_0001.jpg")).value(),
                0.05, 1e-6);

    cat::order_by_capture(frames);
    std::vector<std::vector<std::string>> groups;
    for (const auto& group : cat::group_brackets(frames)) {
        groups.emplace_back();
        for (auto i : group) {
            groups.back().push_back(fs::path(frames[i].source_file).filename().string());
        }
    }
    const std::vector<std::vector<std::string>> expected = {{"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg"},
                                                            {"IMG_0004.jpg", "IMG_0005.jpg", "IMG_0006.jpg"},
                                                            {"IMG_0007.jpg"}};
    EXPECT_EQ(groups, expected);
}

// Uses 401 photos to check that a long list is read to its end, with no photo lost or read twice
// and with progress reported along the way.
TEST_F(FramesFromExifTool, ReadsEveryBatchOfALargeCard)
{
    // The seed is tagged before it is copied, so one write gives all 401 copies their date. The
    // seed itself is not among the paths to read.
    testing_support::write_tags({{photo("seed.jpg"), {"-DateTimeOriginal=2024:05:01 10:00:00"}}});
    std::vector<std::string> paths;
    for (int i = 0; i < 401; ++i) {
        fs::path path = card / ("DSC" + std::to_string(i) + ".jpg");
        fs::copy_file(card / "seed.jpg", path);
        paths.push_back(path.string());
    }
    std::vector<std::size_t> reports;
    auto frames = cat::read_all_frames(testing_support::k_exiftool, paths,
                                       [&](std::size_t done) { reports.push_back(done); });
    std::set<std::string> read;
    for (const auto& f : frames) {
        read.insert(f.source_file);
    }
    EXPECT_EQ(frames.size(), 401U);
    // The set hides duplicates and the count above hides which files were read; together they
    // prove that each path came back exactly once.
    EXPECT_EQ(read, std::set<std::string>(paths.begin(), paths.end()));
    ASSERT_FALSE(reports.empty());
    // Reports are running totals, so they may not go down. With the two checks below, the full
    // count of 401 must arrive once, as the last report.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), 401U);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), 401U), 1);
}

// The program path names a file that does not exist, so no frame can be read. The read must still
// finish and count both photos as done, or progress would stop short of its end.
TEST_F(FramesFromExifTool, ABatchThatCannotBeReadCountsAsDone)
{
    std::vector<std::string> paths = {photo("a.jpg"), photo("b.jpg")};
    std::vector<std::size_t> reports;
    auto frames = cat::read_all_frames((card / "no-exiftool").string(), paths,
                                       [&](std::size_t done) { reports.push_back(done); });
    EXPECT_TRUE(frames.empty());
    ASSERT_FALSE(reports.empty());
    // Counts photos dealt with, not frames obtained: 2 here although frames is empty. Fed 2 of 2,
    // read_progress gives its full 350.
    EXPECT_EQ(reports.back(), 2U);
}

} // namespace
