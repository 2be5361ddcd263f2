// The Lightroom and job commands through the real program's browser shell, with a temporary
// Lightroom home.
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
using testing_support::PalomexProcess;
using testing_support::TempDir;

namespace {

// Two temporary homes are used on purpose: one for the program, one for Lightroom. With a single
// home the closing check, that nothing landed in the program's home, would have no meaning.
TEST(LightroomProgram, InstallsTheShippedPluginIntoALightroomHomeAndReportsIt)
{
    TempDir home;
    TempDir lightroom_home;
    PalomexProcess palomex(home.path(), {{"PALOMEX_LR_HOME", lightroom_home.path().string()}});
    const fs::path target =
        lightroom_home / "Library/Application Support/Adobe/Lightroom/Modules/Levelora.lrplugin";
    const fs::path shipped = fs::path(PALOMEX_SOURCE_DIR) / "scripts/photo-qc/lrplugin";

    // The pass at start-up installs nothing where editing on this computer is off.
    auto before = palomex.invoke("lr_plugin_status");
    ASSERT_EQ(before.status, 200) << before.body;
    EXPECT_EQ(before.body["state"], "missing");
    EXPECT_FALSE(fs::exists(target));

    auto installed = palomex.invoke("lr_plugin_install");
    ASSERT_EQ(installed.status, 200) << installed.body;
    EXPECT_EQ(installed.body["state"], "installed") << installed.body;
    EXPECT_EQ(installed.body["path"], target.string());
    // An empty array and not null: the page can count the missing presets without a special case.
    EXPECT_EQ(installed.body["presetsMissing"], util::Json::array());
    // Compares the contents with the source tree, so an old or cut-off copy fails here even if the
    // state says "installed".
    for (const char* file : {"Info.lua", "Core.lua", "Init.lua"}) {
        EXPECT_EQ(testing_support::read_text(target / file), testing_support::read_text(shipped / file))
            << file;
    }
    // Besides the plugin's own scripts, the install leaves this file in the plugin folder and puts
    // a preset in the Camera Raw settings, which lie outside it.
    EXPECT_TRUE(fs::is_regular_file(target / ".installed-by-palomex"));
    EXPECT_TRUE(fs::is_regular_file(lightroom_home /
                                    "Library/Application Support/Adobe/CameraRaw/Settings/Import.xmp"));

    // A fresh status must equal the reply to the install in all its fields, so the two commands
    // have to report in the same form.
    auto status = palomex.invoke("lr_plugin_status");
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.body, installed.body);
    // Nothing of it went into the real home of the program.
    EXPECT_FALSE(fs::exists(home / "Library"));
}

TEST(LightroomProgram, TheJobAndLightroomCommandsAnswerWithTheirSentences)
{
    TempDir home;
    TempDir lightroom_home;
    PalomexProcess palomex(home.path(), {{"PALOMEX_LR_HOME", lightroom_home.path().string()}});
    // One refused command: the sentence is compared with the whole reply body, since the text is
    // what a user gets to read.
    struct Case {
        const char* command;
        util::Json args;
        const char* sentence;
    };
    // The home is empty, so no job id can be found. The two collection rows differ in how far they
    // get: three spaces count as no name, while a real name passes that check and stops at
    // Lightroom not being there.
    const Case cases[] = {
        {"lr_reveal_copy", util::Json::object(), "nothing to show"},
        {"jobs_show_in_finder", {{"id", "import-1"}}, "That job is no longer on record"},
        {"jobs_open_log", {{"id", "import-1"}}, "That job is no longer on record"},
        {"jobs_retry", {{"id", "20260301-140509123"}}, "That job is no longer on record"},
        {"jobs_view_collection", {{"collection", "   "}}, "This shoot has no collection yet"},
        {"jobs_view_collection",
         {{"collection", "12 Elm Road"}},
         "Open Lightroom with Levelora enabled, then try again"},
    };
    for (const auto& c : cases) {
        auto reply = palomex.invoke(c.command, c.args);
        EXPECT_EQ(reply.status, 400) << c.command;
        EXPECT_EQ(reply.body, c.sentence) << c.command;
    }
    // Arguments of the wrong type never reach the command.
    auto refused = palomex.invoke("jobs_show_in_finder", {{"id", 7}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.get<std::string>().find("invalid args `id`"), std::string::npos) << refused.body;

    // Without Lightroom a restart only tries to open it, and then ends.
    auto restart = palomex.invoke("lr_restart");
    ASSERT_EQ(restart.status, 200) << restart.body;
    EXPECT_EQ(restart.body["restart"], "opening");
    util::Json status;
    // The restart goes on after its reply, so the status is polled until `restart` is null. 200
    // rounds of 25 ms give it about five seconds plus the time of the calls. If it doesn't end,
    // the loop runs out and the check below fails with the last status.
    for (int i = 0; i < 200; ++i) {
        status = palomex.invoke("lr_plugin_status").body;
        if (status["restart"].is_null()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(status["restart"], nullptr);
    EXPECT_EQ(status["lightroomRunning"], false);
}

} // namespace
