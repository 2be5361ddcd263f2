// Running a sky script with the stand-in, the sentence a failed run gives, and the shoot name of
// a path.
#include "services/queues/sky_scripts.hpp"
#include "support/editing_tools_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace sky = services::sky_queue;
using testing_support::put_fake_script;
using testing_support::TempDir;

namespace {

using Lines = std::vector<std::string>;

TEST(SkyScriptFailure, TheLastMarkedLineWinsElseTheLastLineWithText)
{
    // At 500 characters this is longer than the 400 a sentence may have, so the case that uses it
    // shows the front of a line being kept and its end dropped.
    const std::string long_line(500, 'x');
    struct Case {
        const char* name;
        Lines lines;
        std::string sentence;
    };
    // A line counts as marked when it holds "Error" or "FAILED" in that exact case, so
    // "ValueError: bad sky" beats both the earlier "step FAILED here" and the later "done". The
    // length is counted in characters: 399 x's and one two-byte letter make 401 bytes but 400
    // characters, so the letter stays whole. In the last case "Error " takes 6 of the 400, which
    // leaves room for 394 y's.
    const Case cases[] = {
        {"the last marked line",
         {"step FAILED here", "Traceback", "ValueError: bad sky", "done"},
         "ValueError: bad sky"},
        {"a marker in exact case only", {"error: lower case", "failed too", "last words"}, "last words"},
        {"the last line with text, untrimmed", {"  first", "  second  ", "   ", ""}, "  second  "},
        {"blank lines only", {"", "  ", "\t"}, "the script failed"},
        {"no lines", {}, "the script failed"},
        {"cut to 400 characters", {long_line}, std::string(400, 'x')},
        {"characters, not bytes", {std::string(399, 'x') + "\xC3\xA9zz"}, std::string(399, 'x') + "\xC3\xA9"},
        {"a marked line is taken whole before cutting",
         {"Error " + std::string(398, 'y') + "\xC3\xA9\xC3\xA9"},
         "Error " + std::string(394, 'y')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sky::script_failure(c.lines), c.sentence) << c.name;
    }
}

struct SkyScriptRun : ::testing::Test {
    TempDir folder;
    // Built from folder, so it has to be declared after it.
    fs::path record = folder / "runs.jsonl";

    util::Result<Lines> run(const util::Json& scenario, const Lines& args = {"a b", "--out", "x"})
    {
        util::Json with_record = scenario;
        with_record["record"] = record.string();
        with_record["env_keys"] = {"PYTHONUNBUFFERED"};
        fs::path script = put_fake_script(folder.path(), "sky.py", with_record);
        return sky::run_python_script("/usr/bin/python3", script, args);
    }
};

TEST_F(SkyScriptRun, ASuccessfulRunGivesStandardOutputThenStandardErrorLines)
{
    // The carriage return after "one" is dropped. The hex line ends in the byte E9, which is not
    // valid UTF-8 by itself, so it comes back as the replacement character EF BF BD.
    auto lines = run({{"stdout", {"one\r", "two"}}, {"stderr", {"three"}}, {"stdout_hex", "6c6174e90a"}});
    ASSERT_TRUE(lines) << lines.error();
    EXPECT_EQ(*lines, (Lines{"one", "two", "lat\xEF\xBF\xBD", "three"}));
    auto runs = testing_support::recorded_runs(record);
    ASSERT_EQ(runs.size(), 1U);
    // "a b" arrives as one argument, so the arguments are not split at spaces on their way to the
    // script.
    EXPECT_EQ(runs[0]["argv"], (util::Json{(folder / "sky.py").string(), "a b", "--out", "x"}));
    EXPECT_EQ(runs[0]["env"]["PYTHONUNBUFFERED"], "1");
    EXPECT_TRUE(runs[0]["sheltered"]);
}

TEST_F(SkyScriptRun, AFailedRunTakesItsSentenceFromItsLinesStandardErrorLast)
{
    struct Case {
        const char* name;
        util::Json scenario;
        std::string sentence;
    };
    const Case cases[] = {
        {"an Error on standard error wins over FAILED on standard output",
         {{"stdout", {"render FAILED: sky"}},
          {"stderr", {"Traceback (most recent call last):", "cv2.error: OpenCV Error: bad"}},
          {"exit", 1}},
         "cv2.error: OpenCV Error: bad"},
        {"only blank lines", {{"stdout", {"", "   "}}, {"exit", 2}}, "the script failed"},
        {"an unmarked last line of 500 characters",
         {{"stderr", {std::string(500, 'z')}}, {"exit", 3}},
         std::string(400, 'z')},
        {"an Error line that exits with 0 is a success", {{"stderr", {"Error: ignored"}}, {"exit", 0}}, ""},
    };
    for (const auto& c : cases) {
        auto lines = run(c.scenario);
        if (c.sentence.empty()) {
            EXPECT_TRUE(lines) << c.name;
        } else {
            ASSERT_FALSE(lines) << c.name;
            EXPECT_EQ(lines.error(), c.sentence) << c.name;
        }
    }
}

TEST_F(SkyScriptRun, AScriptThatHangsIsStoppedAtItsLimitAndFailsWithASentence)
{
    util::Json with_record = {{"record", record.string()}, {"stdout", {"rendering"}}, {"sleep_ms", -1}};
    fs::path script = put_fake_script(folder.path(), "sky.py", with_record);
    auto started = std::chrono::steady_clock::now();
    auto lines = sky::run_python_script("/usr/bin/python3", script, {}, {}, std::chrono::milliseconds(1500));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(lines);
    // The limit of 1500 ms is named in whole seconds, rounded down to 1.
    EXPECT_EQ(lines.error(), "The sky script was stopped: it was still going after 1 second");
    EXPECT_LT(took, std::chrono::seconds(30));
    // The script itself is gone, not only the wait for it.
    auto runs = testing_support::recorded_runs(record);
    ASSERT_EQ(runs.size(), 1U);
    // Signal 0 delivers nothing and only asks whether the process exists. A child that has ended
    // but not been waited for would still be found, so this also needs the stopped script to have
    // been reaped.
    EXPECT_NE(::kill(runs[0]["pid"].get<pid_t>(), 0), 0);
    // The limit a release runs with, as its sentence names it.
    EXPECT_EQ(sky::script_hung_failure(sky::k_sky_script_limit),
              "The sky script was stopped: it was still going after 10 minutes");
}

TEST(SkyScriptStart, AMissingPythonCannotBeStarted)
{
    TempDir folder;
    auto lines = sky::run_python_script((folder / "no-python").string(), folder / "sky.py", {});
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error(), "Couldn't start Python: No such file or directory");
}

TEST(SkyShootName, IsTheNameOfTheFolderThatHoldsThePath)
{
    // The path is tidied before its parent is taken: "a/b/c/" counts as "a/b/c", and "a/../b"
    // shrinks to "b", which has no folder above it and so gets the fallback "A shoot".
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/c", "b"},           {"/Dropbox/Shoots/12 Main St/Photos", "12 Main St"},
        {"a/b/c/", "b"},          {"a/./b", "a"},
        {"photo.jpg", "A shoot"}, {"/photo.jpg", "A shoot"},
        {"/", "A shoot"},         {"", "A shoot"},
        {"a/../b", "A shoot"},    {"./b", "A shoot"},
    };
    for (const auto& [path, name] : cases) {
        EXPECT_EQ(sky::shoot_display_name(path), name) << path;
    }
    // The literal is split because b, a and d are hex digits too and would otherwise be read as
    // part of the \xFF escape.
    EXPECT_EQ(sky::shoot_display_name(fs::path("/d/\xFF"
                                               "bad/x")),
              "\xEF\xBF\xBD"
              "bad");
}

} // namespace
