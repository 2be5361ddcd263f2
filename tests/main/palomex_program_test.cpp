// Starts the real program and talks to it the way the page does.
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testing_support::PalomexProcess;
using testing_support::TempDir;

namespace {

TEST(PalomexProgram, AnswersConfigGetWithTheSixteenKeysInOrder)
{
    TempDir home;
    PalomexProcess palomex(home.path());
    auto reply = palomex.invoke("config_get");
    ASSERT_EQ(reply.status, 200);
    std::vector<std::string> keys;
    // The order can be checked because iteration follows the order in which the reply gives its
    // keys. A JSON type that sorts its keys would fail here, as the expected list isn't
    // alphabetical.
    for (auto it = reply.body.begin(); it != reply.body.end(); ++it) {
        keys.push_back(it.key());
    }
    // Comparing whole lists checks names, count and order at once, so a key added to the reply has
    // to be added here too.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "serviceId", "dropboxRoot", "dropboxRootConfirmed", "dropboxRootMatchesApp",
                        "dropboxAppPaths", "importRoot", "outputFolder", "editorEnabled",
                        "autoEnhanceEnabled", "iphoneEnabled", "ejectAfterImport", "qcEnabled",
                        "lrEditorEnabled", "lrQcEnabled", "skyReplacementEnabled", "lightroomStepSkipped"}));
}

TEST(PalomexProgram, RefusesForeignCallersAndUnknownCommands)
{
    TempDir home;
    PalomexProcess palomex(home.path());
    // Each of these calls spoils one header, which tells the two refusals apart: a wrong token
    // gives 401, a foreign origin 403.
    EXPECT_EQ(palomex.invoke("config_get", util::Json::object(), {{"X-Palomex-Token", "wrong"}}).status, 401);
    EXPECT_EQ(palomex.invoke("config_get", util::Json::object(), {{"Origin", "http://example.com"}}).status,
              403);
    // Differs from the real `quit_app` by its capital letter alone, so it also shows that names
    // are matched by case. The refusal repeats the name as it was sent.
    auto unknown = palomex.invoke("Quit_app");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, "Command Quit_app not found");
}

TEST(PalomexProgram, ASettingChangedJustBeforeQuitIsKept)
{
    TempDir home;
    PalomexProcess palomex(home.path());
    // Nothing waits between this change and the quit, so a save that was put off must be completed
    // on the way out.
    ASSERT_EQ(palomex.invoke("config_set", {{"key", "ejectAfterImport"}, {"value", false}}).status, 200);
    auto quit = palomex.invoke("quit_app");
    EXPECT_EQ(quit.status, 200);
    // The process has to be gone before the file is read; after that no write can still be under
    // way.
    EXPECT_EQ(palomex.wait_exit(std::chrono::seconds(10)), 0);
    auto settings = home / ".local/share/io.palomexhq.vezedovi/palomex-ingest.json";
    ASSERT_TRUE(fs::exists(settings)) << palomex.stderr_text();
    EXPECT_EQ(util::Json::parse(testing_support::read_text(settings))["ejectAfterImport"], false);
}

TEST(PalomexProgram, RecoversJobsLeftRunning)
{
    TempDir home;
    auto data = home / ".local/share/io.palomexhq.vezedovi";
    // Planted before the start: the job claims to be running, at half its progress, with no
    // program alive to finish it.
    testing_support::write_text(
        data / "jobs.json",
        R"([{"id":"j","shoot":"S","kind":"import","status":"running","progress":0.5,"retryable":false}])");
    PalomexProcess palomex(home.path());
    // The program is up once it answers; recovery ran before the loop served anything.
    ASSERT_EQ(palomex.invoke("config_get").status, 200);
    // Read from the disk and not asked of the program, which shows that the recovered state was
    // saved and not merely held in memory.
    auto jobs = util::Json::parse(testing_support::read_text(data / "jobs.json"));
    EXPECT_EQ(jobs[0]["status"], "failed");
    EXPECT_EQ(jobs[0]["error"], "The app quit before this finished");
}

TEST(PalomexProgram, AnswersTheVolumeCommands)
{
    TempDir home;
    // A user name whose mount roots do not exist: no cards; no Python override: no iPhones.
    PalomexProcess palomex(home.path(), {{"USER", "palomex-test-nobody"}});
    auto volumes = palomex.invoke("list_volumes");
    ASSERT_EQ(volumes.status, 200);
    EXPECT_EQ(volumes.body, util::Json::array());
    // The path begins like one of this user's mounts, but its ".." leads back up to /media. A
    // check of the beginning alone would let it through; it must be refused with 400.
    auto eject = palomex.invoke("eject_volume", {{"path", "/media/palomex-test-nobody/.."}});
    EXPECT_EQ(eject.status, 400);
    EXPECT_EQ(eject.body, "That isn't a card this app can eject");
}

} // namespace
