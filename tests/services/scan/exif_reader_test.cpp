/*
 * Checks the capture-time reader from its text parsers up to whole runs over a card of photos and
 * clips. The parser tests pass in strings and JSON values directly, while the fixture tests write
 * files into a temporary folder, run ExifTool or a small script in its place, and compare the
 * resulting records with the written tags or with the file's modification time. The time zone, the
 * working folder and the chosen ExifTool path belong to the whole process, so scoped objects hold
 * the first two and child processes hold the third. Several tests depend on the batch size of 200,
 * which shows in their progress numbers.
 */
#include "services/scan/exif_reader.hpp"
#include "services/scan/exiftool_session.hpp"
#include "support/media_fixtures.hpp"
#include "support/scoped_process_state.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;
using services::GeoPoint;
using services::MediaFile;
using services::ScannedPhoto;
using services::exif_reader::DateClock;
using services::exif_reader::json_number;
using services::exif_reader::parse_exif_date;
using testing_support::CaptureTags;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// The tests that pass this path run the program itself and do not skip when it is absent. The path
// probe test near the end expects the same location, so both must change together.
constexpr const char* k_exiftool = "/usr/bin/exiftool";

// 2024-05-01T14:03:22Z
constexpr std::int64_t k_may_first = 1'714'572'202'000;

// One text read under one clock. The same text appears in the table under both clocks, since a
// fraction is accepted under UTC and refused under local time.
struct DateCase {
    const char* text;
    // True reads the text as UTC, false as wall time in the zone that the test sets.
    bool utc;
    // Milliseconds since 1970. Refusal needs its own empty value because zero and negative numbers
    // are real times, as the 1969 row shows.
    std::optional<std::int64_t> expected;
};

TEST(ParseExifDate, ReadsExifToolDatesInUtcAndLocalTime)
{
    // A zone with daylight saving is needed: under UTC the local rows would equal the UTC ones,
    // and the repeated and skipped hours would not exist.
    testing_support::ScopedTimeZone time_zone("America/New_York");
    // In May, 14:03:22 in New York is 18:03:22 UTC, hence the added 14,400,000 ms. The 1969 row
    // starts at -1000 for 23:59:59 and adds 500, giving -500, so a fraction moves forward in time
    // even before 1970. The literal holding "é" is split in two because a hex escape swallows the
    // hex digits that follow, and "05" would otherwise join it.
    const DateCase cases[] = {
        {"2024:05:01 14:03:22", true, k_may_first},
        {"  2024:05:01 14:03:22\n", true, k_may_first},
        {"2024:05:01 14:03:22.25", true, k_may_first + 250}, // a clip's fraction
        {"2024:05:01 14:03:22.123456789", true, k_may_first + 123},
        {"2024:05:01 14:03:22", false, k_may_first + 4 * 3'600'000}, // EDT is UTC-4
        {"2024:05:01 14:03:22.25", false, std::nullopt},             // a photo's fraction fails
        {"2024-05-01T14:03:22", false, k_may_first + 4 * 3'600'000}, // the separators are not read
        {"2024:05:01 14:03:22+02:00", true, std::nullopt},
        {"2024:05:01 14:03:22+02:00", false, std::nullopt},
        {"2024:05:01 14:03:2", true, std::nullopt}, // 18 bytes
        {"2024:00:01 14:03:22", true, std::nullopt},
        {"2024:02:30 14:03:22", false, std::nullopt},
        {"2024:05:01 24:00:00", true, std::nullopt},
        {"0000:00:00 00:00:00", false, std::nullopt},
        {"2024\xC3\xA9"
         "05:01 14:03:22",
         true, std::nullopt}, // a cut inside "é"
        {"1969:12:31 23:59:59.5", true, -500},
        // The autumn repeat and the spring gap of the local clock are read as UTC.
        {"2024:11:03 01:30:00", false, 1'730'597'400'000},
        {"2024:03:10 02:30:00", false, 1'710'037'800'000},
        {"2024:03:10 03:30:00", false, 1'710'055'800'000}, // EDT again
    };
    for (const auto& c : cases) {
        // The clock is printed with the text because the text alone does not identify a row.
        EXPECT_EQ(parse_exif_date(c.text, c.utc ? DateClock::utc : DateClock::local), c.expected)
            << c.text << (c.utc ? " (UTC)" : " (local)");
    }
}

// A position may arrive as a JSON number, as decimal text or as degrees, minutes and seconds, and
// the three forms must lead to the same signed decimal degrees.
TEST(JsonNumber, ReadsNumbersDecimalTextAndDegrees)
{
    // The input stays a JSON value because its type decides the result: the number -74 is read,
    // while true, null, an array or an object gives nothing.
    struct Case {
        util::Json value;
        std::optional<double> expected;
    };
    // Degrees add up as 47 + 36/60 + 21.60/3600 = 47 + 0.6 + 0.006 = 47.606, and an upper-case S
    // or W then makes the sum negative. Missing seconds count as zero, so 47 deg 30' is 47.5.
    const Case cases[] = {
        {util::Json(40.7127764), 40.7127764},
        {util::Json(-74), -74.0},
        {util::Json("+47.606000"), 47.606},
        {util::Json("  ++12.5 "), 12.5},
        {util::Json("-122.330000"), -122.33},
        {util::Json("47 deg 36' 21.60\" N"), 47.606},
        {util::Json("47 deg 36' 21.60\" S"), -47.606},
        {util::Json("122 deg 19' 48.00\" W"), -122.33},
        {util::Json("47 deg 30'"), 47.5},
        {util::Json("12 deg 0' 0\" E 99 1"), 12.0}, // numbers past the third are ignored
        {util::Json("s 10"), 10.0},                 // only an upper-case S or W turns it south or west
        {util::Json("N"), std::nullopt},
        {util::Json("inf"), std::nullopt},
        {util::Json(""), std::nullopt},
        {util::Json(nullptr), std::nullopt},
        {util::Json(true), std::nullopt},
        {util::Json::array({1.0}), std::nullopt},
        {util::Json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = json_number(c.value);
        // Presence is compared first, and a mismatch ends the test, so the expected value read
        // below is there whenever a number was returned.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.value.dump();
        if (got) {
            // Sixtieths have no exact binary form, so the degree rows can differ from the decimal
            // literal in the last bits.
            EXPECT_NEAR(*got, *c.expected, 1e-9) << c.value.dump();
        }
    }
}

// Two levels of strictness are kept apart here: the text as a whole must be one complete JSON
// array, while the elements inside it are judged singly.
TEST(ExifToolOutput, TakesEntriesOneByOne)
{
    using services::exif_reader::parse_exiftool_output;
    // Empty text, an object at the top, text after the array and an array left open fail as a
    // whole, so no part of a cut-off answer is used.
    EXPECT_FALSE(parse_exiftool_output(""));
    EXPECT_FALSE(parse_exiftool_output("{}"));
    EXPECT_FALSE(parse_exiftool_output("[] trailing"));
    EXPECT_FALSE(parse_exiftool_output("[{\"SourceFile\":\"a\"}"));
    // White space after the array is accepted, and an empty array is a success with no entries,
    // not a failure.
    ASSERT_TRUE(parse_exiftool_output("[]\n  \n"));

    // One odd element (a number where a date should be, no SourceFile) costs only itself.
    auto entries = parse_exiftool_output(R"([
        {"SourceFile": "/c/a.cr2", "DateTimeOriginal": 2024, "CreateDate": "2024:05:01 14:03:22",
         "GPSLatitude": "+1.5", "GPSLongitude": null, "Other": [1]},
        {"DateTimeOriginal": "2024:05:01 14:03:22"},
        {"SourceFile": 7},
        "text",
        {"SourceFile": "/c/b.cr2"}])");
    ASSERT_TRUE(entries);
    // Three of the five elements drop out: one has no SourceFile, one has a number there and one
    // is bare text. The other two keep their order.
    ASSERT_EQ(entries->size(), 2u);
    const auto& a = (*entries)[0];
    EXPECT_EQ(a.source_file, "/c/a.cr2");
    // A date of the wrong type reads as absent instead of dropping the entry, which leaves
    // CreateDate available as the next choice.
    EXPECT_FALSE(a.date_time_original);
    EXPECT_EQ(a.create_date, "2024:05:01 14:03:22");
    EXPECT_EQ(a.gps_latitude, util::Json("+1.5"));
    // A key given as null is kept as a JSON null. That differs from a key left out, which tests
    // false in the last check below.
    EXPECT_EQ(a.gps_longitude, util::Json(nullptr));
    EXPECT_EQ((*entries)[1].source_file, "/c/b.cr2");
    EXPECT_FALSE((*entries)[1].gps_latitude);
}

// ---- with the real ExifTool --------------------------------------------------------------

std::map<std::string, ScannedPhoto> by_name(const std::vector<ScannedPhoto>& photos)
{
    std::map<std::string, ScannedPhoto> out;
    for (const auto& p : photos) {
        // The first record of a name stays and a later duplicate is ignored, so comparing the
        // map's size with the number of files also shows that no name was lost.
        out.emplace(p.name, p);
    }
    return out;
}

// Gives the time in the reader's unit. Nanoseconds are divided down and the rest dropped, so 5 s
// and 250,999,999 ns become 5250.
std::int64_t mtime_ms(const fs::path& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// For original dates that are no plain EXIF date, such as one with a fraction or a bare year. The
// second date is what the reader should fall back on.
CaptureTags raw_original(std::string original, std::string create)
{
    auto tags = CaptureTags::dated(std::move(original), std::move(create));
    tags.raw_original = true;
    return tags;
}

// Gives a test its own empty card and a fixed zone. Files are made through photo() or written
// below the card directly, and disappear with the fixture object.
class CaptureTimes : public testing::Test {
  protected:
    // Photo dates carry no zone and are read as local time. Under UTC they equal the constants in
    // this file, so a photo and a clip taken at the same moment can both be compared with
    // k_may_first.
    testing_support::ScopedTimeZone time_zone{"UTC"};

    // Makes the file on disk and returns the record that the reader takes as input; false marks it
    // as a photo, not a clip.
    MediaFile photo(const std::string& name, const CaptureTags& tags = {})
    {
        auto path = card / "DCIM" / name;
        testing_support::make_photo(path, tags);
        return {path.string(), false};
    }

    TempDir card;
};

TEST_F(CaptureTimes, ReadsTimesAndPositionsAndFallsBackToTheModificationTime)
{
    // The order matters, since later checks use files[0] and files[6]. The two near-zero photos
    // differ in one coordinate: a pair close to 0,0 counts as no position, while 0.00005 with 12.5
    // is a real place on the equator.
    std::vector<MediaFile> files = {
        photo("both.CR2", CaptureTags::dated("2024:05:01 14:03:22", "2024:06:01 00:00:00", -47.606, -122.33)),
        photo("create-only.nef",
              CaptureTags::dated(std::nullopt, "2024:05:02 10:00:00", 40.7127764, -74.0059728)),
        photo("fraction.arw", raw_original("2024:05:01 14:03:22.50", "2024:05:03 08:00:00")),
        photo("numeric.pef", raw_original("2024", "2024:05:03 08:00:00")), // printed as a JSON number
        photo("near-zero.dng", CaptureTags::dated("2024:05:01 14:03:22", std::nullopt, 0.00005, -0.00003)),
        photo("one-near-zero.dng", CaptureTags::dated("2024:05:01 14:03:22", std::nullopt, 0.00005, 12.5)),
        photo("untagged.raf"),
    };
    auto clip = card / "DCIM" / "clip.MOV";
    testing_support::make_clip(clip, "2024-05-01T14:03:22Z");
    files.push_back({clip.string(), true});

    // The null callback asks for no progress reports, which the reader has to accept.
    auto photos = services::exif_reader::read_capture_times(k_exiftool, files, nullptr).value();
    auto got = by_name(photos);
    // Checked before the lookups, because indexing the map with a missing name would add an empty
    // record instead of failing.
    ASSERT_EQ(got.size(), 8u);

    // DateTimeOriginal wins although this photo also has a CreateDate a month later.
    EXPECT_EQ(got["both.CR2"].captured_ms, k_may_first);
    ASSERT_TRUE(got["both.CR2"].gps);
    EXPECT_NEAR(got["both.CR2"].gps->lat, -47.606, 1e-6);
    EXPECT_NEAR(got["both.CR2"].gps->lng, -122.33, 1e-6);
    EXPECT_EQ(got["both.CR2"].path, files[0].path);
    EXPECT_FALSE(got["both.CR2"].is_video);
    EXPECT_FALSE(got["both.CR2"].device_path);

    EXPECT_EQ(got["create-only.nef"].captured_ms, 1'714'644'000'000);
    ASSERT_TRUE(got["create-only.nef"].gps);
    EXPECT_NEAR(got["create-only.nef"].gps->lat, 40.712776, 1e-6);

    // The expected number is 2024-05-03 08:00:00 UTC. A photo's date is read with the local clock,
    // which refuses the fraction, so the whole original date is dropped and not just its last
    // digits.
    EXPECT_EQ(got["fraction.arw"].captured_ms, 1'714'723'200'000); // fell to CreateDate
    EXPECT_EQ(got["numeric.pef"].captured_ms, 1'714'723'200'000);
    EXPECT_FALSE(got["near-zero.dng"].gps);
    ASSERT_TRUE(got["one-near-zero.dng"].gps);
    EXPECT_NEAR(got["one-near-zero.dng"].gps->lng, 12.5, 1e-6);

    // With neither date tag in the file, the expected value comes from the file system and not
    // from a constant.
    EXPECT_EQ(got["untagged.raf"].captured_ms, mtime_ms(files[6].path));
    EXPECT_FALSE(got["untagged.raf"].gps);

    EXPECT_TRUE(got["clip.MOV"].is_video);
    EXPECT_EQ(got["clip.MOV"].captured_ms, k_may_first);

    // Photos in ExifTool's order, then the clip, then the modification-time records.
    ASSERT_EQ(photos.size(), 8u);
    // Eight records hold six dated photos at 0 to 5, then the clip. The untagged photo comes last
    // although it stood before the clip in the input, so callers cannot match records to input by
    // index.
    EXPECT_EQ(photos[6].name, "clip.MOV");
    EXPECT_EQ(photos[7].name, "untagged.raf");
}

// A non-zero exit code does not mean that the output is worthless: the reader has to use what was
// printed for the intact photos.
TEST_F(CaptureTimes, ADamagedFileCostsOnlyItsOwnTimes)
{
    std::vector<MediaFile> files;
    for (int i = 0; i < 5; ++i) {
        files.push_back(photo("good" + std::to_string(i) + ".cr2",
                              CaptureTags::dated("2024:05:01 14:03:22", std::nullopt, 10.0, 20.0)));
    }
    auto damaged = card / "DCIM" / "damaged.cr2";
    write_text(damaged, "\xff\xd8"); // a photo cut short while it was written
    // Placed third, so intact photos stand on both sides and a reader that stops at the damaged
    // one would be noticed.
    files.insert(files.begin() + 2, MediaFile{damaged.string(), false});

    // ExifTool fails the whole run for the one file...
    std::vector<std::string> paths;
    for (const auto& f : files) {
        paths.push_back(f.path);
    }
    util::ProcessOptions bare;
    bare.program = k_exiftool;
    bare.args = services::exif_reader::capture_time_options();
    // Ends the options, so a path that begins with a dash is still taken as a file.
    bare.args.push_back("--");
    bare.args.insert(bare.args.end(), paths.begin(), paths.end());
    auto run = util::run_process(bare);
    ASSERT_TRUE(run);
    // Pins down the premise. If this run succeeded, the checks below would no longer show that a
    // failed run is survived.
    ASSERT_EQ(run->exit_code, 1);

    // ...but every other photo keeps its time and position.
    auto got = by_name(services::exif_reader::read_capture_times(k_exiftool, files, nullptr).value());
    ASSERT_EQ(got.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        const auto& p = got["good" + std::to_string(i) + ".cr2"];
        EXPECT_EQ(p.captured_ms, k_may_first);
        // The position is compared exactly, without the tolerance used for other photos, as whole
        // degrees leave no fraction to round.
        EXPECT_EQ(p.gps, (GeoPoint{10.0, 20.0}));
    }
    EXPECT_EQ(got["damaged.cr2"].captured_ms, mtime_ms(damaged));
    EXPECT_FALSE(got["damaged.cr2"].gps);

    // The same paths as one batch: the exit code of 1 does not empty the result, and the count of
    // six includes the damaged file.
    auto batch = services::exif_reader::run_exiftool_batch(k_exiftool, paths);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->size(), 6u);
}

// Photos are reported per batch and clips one at a time. The total covers both from the first
// report on, so a progress bar never has to rescale.
TEST_F(CaptureTimes, ReportsProgressAfterEveryBatchAndClip)
{
    std::vector<MediaFile> files;
    // copy_file creates no folders, so DCIM has to exist before the loop.
    fs::create_directories(card / "DCIM");
    for (int i = 0; i < 450; ++i) {
        auto path = card / "DCIM" / ("IMG_" + std::to_string(i) + ".CR2");
        fs::copy_file(testing_support::base_jpeg(), path);
        files.push_back({path.string(), false});
        // True for i = 0, 150 and 300, which adds three clips to the 450 photos and makes the
        // total 453.
        if (i % 150 == 0) { // clips among the photos keep their place after them
            auto clip = card / "DCIM" / ("MVI_" + std::to_string(i) + ".MOV");
            // JPEG bytes under a clip's name hold no video date to find, so this file also ends
            // with its modification time.
            fs::copy_file(testing_support::base_jpeg(), clip);
            files.push_back({clip.string(), true});
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> reports;
    auto photos = services::exif_reader::read_capture_times(
                      k_exiftool, files,
                      [&](std::size_t done, std::size_t total) { reports.emplace_back(done, total); })
                      .value();
    using P = std::pair<std::size_t, std::size_t>;
    // The 450 photos make batches of 200, 200 and 50, giving 200, 400 and 450. The three clips
    // then add one each, up to 453, although they were mixed in among the photos.
    EXPECT_THAT(reports, testing::ElementsAre(P{200, 453}, P{400, 453}, P{450, 453}, P{451, 453}, P{452, 453},
                                              P{453, 453}));
    EXPECT_EQ(photos.size(), 453u); // every one through the modification-time fallback
}

// A long-running ExifTool takes its arguments line by line, where a line break, a leading # or
// outer spaces in a name could change the meaning. The output of a separate run is the measure for
// each command.
TEST(ExifToolSession, PrintsWhatSeparateRunsPrint)
{
    TempDir dir;
    // The relative name "-dash.cr2" below is found only while this folder is the working folder.
    testing_support::ScopedWorkingFolder working_folder(dir.path());
    std::vector<std::string> odd_names = {" leading space.cr2", "#hash.cr2",     "new\nline.cr2",
                                          "back\\slash.cr2",    "trailing.cr2 ", "quote\".cr2",
                                          "tab\there.cr2",      "-dash.cr2"};
    std::vector<services::exif_reader::CaptureCommand> commands;
    // Tagged once and then copied, so the same date can be looked for in the output of every
    // command.
    testing_support::make_photo(dir / "dated.cr2", CaptureTags::dated("2024:05:01 14:03:22"));
    for (const auto& name : odd_names) {
        fs::copy_file(dir / "dated.cr2", dir / name);
        commands.push_back({{(dir / name).string()}, {}});
    }
    commands.push_back({{"-dash.cr2"}, {}}); // relative: never read as an option
    // A missing file next to a present one: the present one must still be printed.
    commands.push_back({{(dir / "missing.cr2").string(), (dir / "#hash.cr2").string()}, {}});

    std::vector<std::size_t> order;
    services::exif_reader::run_capture_time_commands(
        k_exiftool, commands, [&](std::size_t i, std::optional<std::string> output) {
            order.push_back(i);
            // A failed assertion here returns from the callback alone, so the remaining commands
            // are still delivered and recorded.
            ASSERT_TRUE(output);
            // A failed separate run counts as empty text, which could not pass unnoticed because
            // the date is looked for next.
            EXPECT_EQ(*output,
                      services::exif_reader::run_single_command(k_exiftool, commands[i]).value_or(""))
                << "command " << i;
            EXPECT_THAT(*output, testing::HasSubstr("2024:05:01 14:03:22")) << "command " << i;
        });
    // Eight odd names and two further commands make ten, each delivered once and in the order
    // given.
    EXPECT_THAT(order, testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
}

// A stand-in ExifTool whose long-running form dies after its first command, and whose
// one-shot form dates every file it is given.
constexpr const char* k_dying_exiftool = R"(#!/usr/bin/python3
import json, sys
args = sys.argv[1:]
if args[:2] == ["-stay_open", "True"]:
    for line in sys.stdin:
        if line.startswith("-execute"):
            print("[]")
            print("{ready" + line.strip()[len("-execute"):] + "}", flush=True)
            sys.exit(1)
    sys.exit(1)
files = args[args.index("--") + 1:]
print(json.dumps([{"SourceFile": f, "DateTimeOriginal": "2024:05:01 14:03:22"} for f in files]))
)";

// Covers the three ways a batch can meet a dying session: answered just before the end, left
// waiting, and sent to a new session.
TEST_F(CaptureTimes, CommandsLeftByADyingExifToolRunOnTheirOwn)
{
    TempDir tools;
    auto fake = tools / "exiftool";
    write_text(fake, k_dying_exiftool);
    // The script is started as a program, so its owner needs the execute permission.
    fs::permissions(fake, fs::perms::owner_all);
    std::vector<MediaFile> files;
    for (int i = 0; i < 450; ++i) {
        auto path = card / ("p" + std::to_string(i) + ".cr2");
        // The script never opens the files, so any content will do. Their modification times are
        // those of this test run and cannot equal the date that the script prints.
        write_text(path, "x");
        files.push_back({path.string(), false});
    }
    std::vector<std::size_t> done;
    auto photos =
        services::exif_reader::read_capture_times(fake.string(), files, [&](std::size_t d, std::size_t) {
            done.push_back(d);
        }).value();
    // Progress goes on over the deaths of both sessions, with the same steps as in an undisturbed
    // run.
    EXPECT_THAT(done, testing::ElementsAre(200, 400, 450));
    ASSERT_EQ(photos.size(), 450u);
    // Batch 0 got the session's empty answer; batch 1, left when it died, ran on its own; batch 2
    // went to a fresh session, which died the same way.
    std::set<std::string> dated;
    for (const auto& p : photos) {
        if (p.captured_ms == k_may_first) {
            dated.insert(p.name);
        }
    }
    // Only batch 1, p200 to p399, went through the one-shot form that prints dates. The session's
    // "[]" for the other two batches is a valid answer without entries, so those 250 files have
    // their modification times.
    EXPECT_EQ(dated.size(), 200u);
    EXPECT_TRUE(dated.contains("p200.cr2") && dated.contains("p399.cr2"));
    EXPECT_FALSE(dated.contains("p0.cr2") || dated.contains("p400.cr2"));
}

// The script exits with 0, so the exit code alone would suggest success; the text has to be an
// array as well.
TEST_F(CaptureTimes, OutputThatIsNoArrayLeavesTheBatchToTheFallback)
{
    TempDir tools;
    auto fake = tools / "exiftool";
    write_text(fake, "#!/bin/sh\necho 'Error: something'\nexit 0\n");
    fs::permissions(fake, fs::perms::owner_all);
    // The photo has a real date tag, so a result equal to its modification time shows that the
    // date came from nowhere else.
    auto file = photo("a.cr2", CaptureTags::dated("2024:05:01 14:03:22"));
    // The batch call reports the failure, while the reader below turns the same failure into a
    // record with the fallback time.
    EXPECT_FALSE(services::exif_reader::run_exiftool_batch(fake.string(), {file.path}));
    auto photos = services::exif_reader::read_capture_times(fake.string(), {file}, nullptr).value();
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_EQ(photos[0].captured_ms, mtime_ms(file.path));
}

// Previews are compared byte for byte, so an image that was re-encoded or taken from the wrong
// place in the file does not pass.
TEST(EmbeddedPreview, TakesTheThumbnailOrADngsPreview)
{
    TempDir dir;
    std::string expected = testing_support::read_text(testing_support::preview_jpeg());
    // Turns a missing preview into a visible word, so it differs from an empty one and a mismatch
    // prints something readable.
    auto bytes = [](const std::optional<std::vector<std::uint8_t>>& b) {
        return b ? std::string(b->begin(), b->end()) : std::string("(none)");
    };

    CaptureTags with_thumbnail;
    with_thumbnail.thumbnail = true;
    testing_support::make_photo(dir / "thumb.CR2", with_thumbnail);
    EXPECT_EQ(bytes(services::exif_reader::embedded_preview((dir / "thumb.CR2").string())), expected);

    testing_support::make_preview_only_raw(dir / "preview.DNG");
    EXPECT_EQ(bytes(services::exif_reader::embedded_preview((dir / "preview.DNG").string())), expected);

    // A DNG as cameras lay it out: the preview is the JPEG of the second SubIFD, not IFD0's
    // uncompressed thumbnail.
    // ...however its SubIFD points at that JPEG.
    using Tags = testing_support::DngPreviewTags;
    // The file's name is tied to the layout, so a failure message tells which way of pointing at
    // the JPEG was not followed.
    for (auto [name, tags] :
         {std::pair{"strips.DNG", Tags::strips}, std::pair{"after.DNG", Tags::jpeg_after_raw},
          std::pair{"before.DNG", Tags::jpeg_before_raw}}) {
        // The size is given to the JPEG and again to the DNG's tags, and the two have to agree for
        // the file to describe its preview truthfully.
        const std::string& jpeg = testing_support::camera_preview_jpeg(1620, 1080);
        testing_support::make_dng(dir / name, 200'000, 1, {jpeg, 1620, 1080, tags});
        EXPECT_EQ(bytes(services::exif_reader::embedded_preview((dir / name).string())), jpeg) << name;
    }

    testing_support::make_preview_only_raw(dir / "preview.nef"); // only a DNG's preview is taken
    EXPECT_EQ(bytes(services::exif_reader::embedded_preview((dir / "preview.nef").string())), "(none)");

    testing_support::make_photo(dir / "bare.cr2");
    EXPECT_EQ(bytes(services::exif_reader::embedded_preview((dir / "bare.cr2").string())), "(none)");
    EXPECT_EQ(bytes(services::exif_reader::embedded_preview((dir / "missing.dng").string())), "(none)");
}

// The ExifTool cell is process-wide and set once, so each case runs in a child process.
TEST(ExifToolPathDeathTest, ProbesTheUsualPathsUntilStartUpHasChosen)
{
    // The parent sees nothing but the exit code, so the child gathers its checks in one flag. The
    // first call also shows that probing does not fix the choice: a path stored afterwards still
    // takes effect and comes back exactly as given.
    EXPECT_EXIT(
        {
            bool ok = services::exif_reader::exiftool_path() == std::string("/usr/bin/exiftool");
            services::exif_reader::store_exiftool_path("exiftool");
            services::exif_reader::store_exiftool_path(std::nullopt); // a second choice is ignored
            ok = ok && services::exif_reader::exiftool_path() == std::string("exiftool");
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// An empty choice means that start-up looked and found nothing. It must stop the probing too,
// otherwise this test would find a program installed at a usual path.
TEST(ExifToolPathDeathTest, WithoutExifToolTheTaskReadsNothingAndReportsNothing)
{
    EXPECT_EXIT(
        {
            TempDir dir;
            write_text(dir / "a.cr2", "x");
            services::exif_reader::store_exiftool_path(std::nullopt);
            int reports = 0;
            auto photos =
                services::exif_reader::read_exif_task({{(dir / "a.cr2").string(), false}}, [&](std::size_t,
                                                                                               std::size_t) {
                    ++reports;
                }).value();
            bool no_preview = !services::exif_reader::embedded_preview((dir / "a.cr2").string());
            std::exit(photos.empty() && reports == 0 && no_preview ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
