// The real program answers the update, location and login-item commands through its browser shell.
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testing_support::PalomexProcess;
using testing_support::TempDir;

namespace {

// Starts the real program on a fresh temporary home folder and compares the status and body of
// each command's answer with what a new user should get. The login-item test also reads the files
// the program leaves in that home, then starts a second process there to see which choices outlast
// the first.
TEST(AppProgram, AnswersTheUpdateStatusAndTheLocation)
{
    TempDir home;
    PalomexProcess palomex(home.path());
    auto status = palomex.invoke("update_status");
    ASSERT_EQ(status.status, 200);
    // Both fields are null when no update is at hand, which is why the restart below is refused
    // with 400.
    EXPECT_EQ(status.body,
              (util::Json{{"current", PALOMEX_VERSION}, {"ready", nullptr}, {"waiting", nullptr}}));
    auto restart = palomex.invoke("update_restart");
    EXPECT_EQ(restart.status, 400);
    EXPECT_EQ(restart.body, "No update is ready.");
    auto location = palomex.invoke("app_location");
    ASSERT_EQ(location.status, 200);
    EXPECT_EQ(location.body, (util::Json{{"shouldMove", false}, {"replaces", false}}));
}

TEST(AppProgram, RegistersItsLoginItemAtTheFirstStartAndTheUserCanSwitchItOff)
{
    TempDir home;
    auto entry = home / ".config/autostart/palomex.desktop";
    auto settings = home / ".local/share/io.palomexhq.vezedovi/palomex-ingest.json";
    {
        PalomexProcess palomex(home.path());
        auto enabled = palomex.invoke("autostart_enabled");
        ASSERT_EQ(enabled.status, 200);
        EXPECT_EQ(enabled.body, true);
        auto text = testing_support::read_text(entry);
        // The closing quote and line break belong to the match, so an entry that passes arguments
        // after the program's path would fail.
        EXPECT_NE(text.find("Exec=\"" + fs::canonical(PalomexProcess::binary()).string() + "\"\n"),
                  std::string::npos)
            << text;
        auto off = palomex.invoke("set_autostart", {{"enabled", false}});
        ASSERT_EQ(off.status, 200);
        EXPECT_EQ(off.body, false);
        EXPECT_FALSE(fs::exists(entry));
        // The settings file is read only after the process has exited with 0.
        ASSERT_EQ(palomex.invoke("quit_app").status, 200);
        EXPECT_EQ(palomex.wait_exit(std::chrono::seconds(10)), 0);
    }
    EXPECT_EQ(util::Json::parse(testing_support::read_text(settings))["autostartDecided"], true);
    // The next start leaves the user's choice alone.
    PalomexProcess again(home.path());
    // Same home, new process: an entry registered again at this start would make this true.
    auto enabled = again.invoke("autostart_enabled");
    ASSERT_EQ(enabled.status, 200);
    EXPECT_EQ(enabled.body, false);
    EXPECT_FALSE(fs::exists(entry));
}

} // namespace
