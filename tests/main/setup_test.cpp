/*
 * Checks three parts of start-up: the search for ExifTool, the environment variables prepared for
 * child programs, and the order of the start-up steps. The discovery tests lay out real files in a
 * temporary folder and describe them to discover_exiftool through an ExifToolProbe, whose callback
 * stands in for the look on PATH. The environment tests work on the process's own environment, so
 * they set or clear the variables they depend on before calling set_child_tool_environment. The
 * order tests only read the step names from setup_steps and run none of the steps.
 */
#include "main/setup.hpp"
#include "support/scoped_process_state.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

TEST(ExifToolDiscovery, TakesTheFirstCandidateThatExists)
{
    TempDir dir;
    auto bundle = dir / "bundle";
    auto system = dir / "usr-bin-exiftool";
    bool probed = false;
    // One probe serves the whole test while files appear from the least preferred place to the
    // most preferred, so each new entry has to win over the one found before it.
    startup::ExifToolProbe probe{bundle, {dir / "missing", system}, [&] {
                                     probed = true;
                                     return true;
                                 }};

    EXPECT_EQ(startup::discover_exiftool(probe), "exiftool"); // nothing on disk: the PATH probe
    EXPECT_TRUE(probed);

    write_text(system, "");
    EXPECT_EQ(startup::discover_exiftool(probe), system.string());

    fs::create_directories(bundle / "resources" / "exiftool" / "exiftool"); // any kind of entry
    EXPECT_EQ(startup::discover_exiftool(probe), (bundle / "resources/exiftool/exiftool").string());

    // The folder has to go before a file of the same name can be written in its place.
    fs::remove(bundle / "resources" / "exiftool" / "exiftool");
    write_text(bundle / "resources" / "exiftool" / "exiftool", "");
    EXPECT_EQ(startup::discover_exiftool(probe), (bundle / "resources/exiftool/exiftool").string());
}

TEST(ExifToolDiscovery, NoneWhenNothingExistsAndThePathProbeFails)
{
    TempDir dir;
    startup::ExifToolProbe probe{std::nullopt, {dir / "none"}, [] { return false; }};
    EXPECT_FALSE(startup::discover_exiftool(probe));
}

TEST(ExifToolDiscovery, NeverTakesAProgramFromTheWorkingFolder)
{
    TempDir dir;
    // Both programs really exist relative to this folder: the empty bundle path would lead to
    // "resources/exiftool/exiftool" and the candidate is "bin/exiftool". Only a refusal of
    // relative paths leaves the result empty.
    testing_support::ScopedWorkingFolder in_dir(dir.path());
    write_text(dir / "resources" / "exiftool" / "exiftool", "");
    write_text(dir / "bin" / "exiftool", "");
    startup::ExifToolProbe probe{fs::path(), {"bin/exiftool"}, [] { return false; }};
    EXPECT_FALSE(startup::discover_exiftool(probe));
}

TEST(ExifToolDiscovery, FollowsLinks)
{
    TempDir dir;
    // The target is never created. A check on the link itself would find an entry, while one that
    // follows the link finds nothing.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    startup::ExifToolProbe probe{std::nullopt, {dir / "dangling"}, [] { return false; }};
    EXPECT_FALSE(startup::discover_exiftool(probe));
}

// Each test runs in its own process, so the environment can be changed here.
TEST(ChildToolEnvironment, SetsToolsBesideTheExecutableButNotScripts)
{
    TempDir dir;
    ::unsetenv("PALOMEX_SCENE_CLASSIFIER");
    ::unsetenv("PALOMEX_ENFUSE");
    // The literal is split because a hex escape takes every hex digit after it, and the E of "ELF"
    // is one.
    write_text(dir / "vistrel", "\x7f"
                                "ELF binary");
    write_text(dir / "enfuse", "#!/bin/sh\n");
    startup::set_child_tool_environment(dir.path(), std::nullopt);
    EXPECT_STREQ(std::getenv("PALOMEX_SCENE_CLASSIFIER"), (dir / "vistrel").c_str());
    EXPECT_EQ(std::getenv("PALOMEX_ENFUSE"), nullptr);

    // The same path now holds no "#!", and the second call sets the variable, so the content is
    // looked at again on every call.
    write_text(dir / "enfuse", "x"); // shorter than two bytes passes
    startup::set_child_tool_environment(dir.path(), std::nullopt);
    EXPECT_STREQ(std::getenv("PALOMEX_ENFUSE"), (dir / "enfuse").c_str());
}

TEST(ChildToolEnvironment, KeepsAnEnfuseAlreadySetEvenWhenEmpty)
{
    TempDir dir;
    ::setenv("PALOMEX_ENFUSE", "", 1);
    ::unsetenv("PALOMEX_SCENE_CLASSIFIER");
    // This file would qualify, having no "#!" at its start, so it is the variable's presence that
    // keeps it from being replaced.
    write_text(dir / "enfuse", "binary");
    write_text(dir / "vistrel", "#!/usr/bin/env python3\n");
    startup::set_child_tool_environment(dir.path(), std::nullopt);
    EXPECT_STREQ(std::getenv("PALOMEX_ENFUSE"), "");
    EXPECT_EQ(std::getenv("PALOMEX_SCENE_CLASSIFIER"), nullptr);
}

TEST(ChildToolEnvironment, UnknownExecutableFolderChangesNothing)
{
    ::unsetenv("PALOMEX_ENFUSE");
    ::unsetenv("PALOMEX_SCENE_CLASSIFIER");
    startup::set_child_tool_environment(std::nullopt, std::nullopt);
    EXPECT_EQ(std::getenv("PALOMEX_ENFUSE"), nullptr);
    EXPECT_EQ(std::getenv("PALOMEX_SCENE_CLASSIFIER"), nullptr);
}

TEST(ChildToolEnvironment, GivesEveryChildTheApplicationDataFolder)
{
    TempDir dir;
    ::setenv("PALOMEX_DATA_DIR", (dir / "another").c_str(), 1);
    // Unlike PALOMEX_ENFUSE, a data folder that is already set gets replaced.
    startup::set_child_tool_environment(std::nullopt, dir / "data");
    EXPECT_STREQ(std::getenv("PALOMEX_DATA_DIR"), (dir / "data").c_str());
    util::ProcessOptions child;
    child.program = "/bin/sh";
    // A real shell shows that the variable reaches a child through run_process. printf adds no
    // newline, so the output can be compared with the path as it is.
    child.args = {"-c", "printf %s \"$PALOMEX_DATA_DIR\""};
    auto ran = util::run_process(child);
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
    EXPECT_EQ(ran->out, (dir / "data").string());

    // Without a data folder of its own the scripts make their own guess, not an inherited one.
    startup::set_child_tool_environment(std::nullopt, std::nullopt);
    EXPECT_EQ(std::getenv("PALOMEX_DATA_DIR"), nullptr);
}

TEST(SetupSteps, StartTheVolumeWatcherOnceTheChildEnvironmentIsSet)
{
    std::vector<std::string_view> names;
    for (const auto& step : startup::setup_steps()) {
        names.push_back(step.name);
    }
    auto environment = std::find(names.begin(), names.end(), "child-tool environment");
    // Both checks must stop the test, since stepping past or reading the end iterator is
    // undefined.
    ASSERT_NE(environment, names.end());
    ASSERT_NE(environment + 1, names.end());
    EXPECT_EQ(*(environment + 1), "volume watcher");
    EXPECT_EQ(std::count(names.begin(), names.end(), "volume watcher"), 1);
}

TEST(SetupSteps, StartTheInHouseRunnerFirstOfTheEditingThreadsAndTheQueueWorkersAfterTheLoginItem)
{
    std::vector<std::string_view> names;
    for (const auto& step : startup::setup_steps()) {
        names.push_back(step.name);
    }
    // A name that is missing gives names.size(), which would look like a very late step. The
    // ASSERT_LT in the loop catches that before any positions are compared.
    auto at = [&](std::string_view name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    const std::vector<std::string_view> order = {"QC-script recovery",  "QC-run recovery",  "self-updater",
                                                 "in-house runner",     "QC-script update", "warm QC worker",
                                                 "editing-tools setup", "login item",       "QC queue",
                                                 "sky worker",          "publish worker"};
    // Only the relative order of neighbours in the list is checked, so other steps may stand
    // between them.
    for (std::size_t i = 0; i < order.size(); ++i) {
        ASSERT_LT(at(order[i]), static_cast<std::ptrdiff_t>(names.size())) << order[i];
        if (i > 0) {
            EXPECT_LT(at(order[i - 1]), at(order[i])) << order[i];
        }
    }
}

} // namespace
