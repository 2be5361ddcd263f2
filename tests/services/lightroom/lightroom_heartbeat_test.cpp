/*
 * Checks when the plug-in counts as alive, by writing its heartbeat and log with chosen ages into
 * a fresh app's folder, and that the folder stays under the app's home.
 */
#include "services/lightroom/lightroom_heartbeat.hpp"
#include "support/lightroom_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TestApp;

namespace {

TEST(LightroomHeartbeat, ThePluginAnswersWhileItsHeartbeatOrElseItsLogIsFresh)
{
    struct Case {
        const char* name;
        // An age before now; no value means the file is not written at all, and a negative age
        // dates it in the future.
        std::optional<std::chrono::milliseconds> heartbeat;
        std::optional<std::chrono::milliseconds> log;
        bool alive;
    };
    // The limit is exclusive: 179,999 ms is alive, 180 s is not. A stale or future heartbeat does
    // not settle the answer, as a log 10 s old still makes it true.
    const Case cases[] = {
        {"just written", 0ms, std::nullopt, true},
        {"a moment short of three minutes", 179'999ms, std::nullopt, true},
        {"three minutes old", 180s, std::nullopt, false},
        {"dated in the future", -2s, std::nullopt, false},
        {"no heartbeat, a fresh log", std::nullopt, 10s, true},
        {"an old heartbeat, a fresh log", 1h, 10s, true},
        {"a heartbeat in the future, a fresh log", -2s, 10s, true},
        {"both old", 1h, 200s, false},
        {"neither", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        TestApp app;
        if (c.heartbeat) {
            testing_support::write_plugin_file(app, "lr_heartbeat.txt", *c.heartbeat);
        }
        if (c.log) {
            testing_support::write_plugin_file(app, "lr_plugin.log", *c.log);
        }
        EXPECT_EQ(services::photo_qc::lightroom_plugin_alive(*app), c.alive) << c.name;
    }
}

// The variable points to another existing folder, so following it would give a different path.
TEST(LightroomHeartbeat, ALightroomHomeSetForTestingDoesNotMoveThePluginsFolder)
{
    TestApp app;
    testing_support::TempDir elsewhere;
    ::setenv("PALOMEX_LR_HOME", elsewhere.path().c_str(), 1);
    EXPECT_EQ(services::photo_qc::plugin_folder(*app),
              app.home / "Library" / "Application Support" / "Adobe" / "Lightroom" / "Levelora");
    ::unsetenv("PALOMEX_LR_HOME");
}

} // namespace
