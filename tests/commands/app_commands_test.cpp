// The application's own commands through the command table, over a temporary home.
#include "commands/app.hpp"
#include "commands/registry.hpp"
#include "services/app/config_store.hpp"
#include "services/jobs/jobs.hpp"
#include "services/updates/updater.hpp"
#include "support/command_call.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using commands::Mode;
using testing_support::call_command;
using testing_support::TestApp;

namespace {

// Holds this one group of commands and no other, so the list of names below has to match in full.
commands::Registry app_registry()
{
    commands::Registry registry;
    commands::register_app_commands(registry);
    return registry;
}

TEST(AppCommands, AreAllAnsweredOnTheSpot)
{
    using Names = std::vector<std::pair<std::string, Mode>>;
    EXPECT_EQ(app_registry().names(), (Names{{"app_location", Mode::spot},
                                             {"app_move_to_applications", Mode::spot},
                                             {"app_uninstall", Mode::spot},
                                             {"autostart_enabled", Mode::spot},
                                             {"set_autostart", Mode::spot},
                                             {"update_restart", Mode::spot},
                                             {"update_status", Mode::spot}}));
}

TEST(AppCommands, UpdateStatusAndRestartBeforeAnyUpdate)
{
    TestApp t;
    auto registry = app_registry();
    auto status = call_command(registry, *t, "update_status", util::Json::object());
    ASSERT_TRUE(status);
    // Comparing the dumped text pins the order of the keys as well as their values. The version is
    // asked of the updater, so a new release needs no change here.
    EXPECT_EQ(util::dump_json(*status), "{\"current\":\"" + services::updater::running_version() +
                                            "\",\"ready\":null,\"waiting\":null}");
    auto restart = call_command(registry, *t, "update_restart", util::Json::object());
    ASSERT_FALSE(restart);
    EXPECT_EQ(restart.error(), "No update is ready.");
    // A refused restart must not ask the shell to exit, or the application would close with
    // nothing to replace it.
    EXPECT_FALSE(t.shell.exit_code());
}

TEST(AppCommands, LocationOfAProgramThatRunsOutsideAProgramFolder)
{
    // The test program itself runs from the build folder, which is no program folder.
    TestApp t;
    auto registry = app_registry();
    auto location = call_command(registry, *t, "app_location", util::Json::object());
    ASSERT_TRUE(location);
    EXPECT_EQ(util::dump_json(*location), R"({"shouldMove":false,"replaces":false})");
    // An empty folder at this place is enough to turn "replaces" to true, while "shouldMove" stays
    // false because the program still runs from the same spot.
    fs::create_directories(t.home / ".local/opt/palomex");
    EXPECT_EQ(call_command(registry, *t, "app_location", util::Json::object()),
              util::Result<util::Json>(util::Json{{"shouldMove", false}, {"replaces", true}}));
    // The move is refused as well, with a message for the user, instead of copying a folder the
    // program can't identify as its own.
    auto move = call_command(registry, *t, "app_move_to_applications", util::Json::object());
    ASSERT_FALSE(move);
    EXPECT_EQ(move.error(), "Can't tell where Palomex is running from.");
}

// The jobs made here differ in status alone, so the two halves of the uninstall test can be told
// apart by nothing but whether the job is still running.
services::Job job_with(services::JobStatus status)
{
    services::Job job;
    job.id = "job-1";
    job.shoot = "12 Oak St";
    job.status = status;
    job.started_at = "2026-12-16T08:00:00Z";
    return job;
}

TEST(AppCommands, UninstallRefusesWhileAJobRunsAndOtherwiseEndsTheApplication)
{
    TestApp t;
    auto registry = app_registry();
    // The plug-in folder, with its marker file inside, and the autostart entry switched on below
    // are the two traces on disk that the uninstall is measured by.
    auto plugin = t.home / "Library/Application Support/Adobe/Lightroom/Modules/Levelora.lrplugin";
    testing_support::write_text(plugin / ".installed-by-palomex", "");
    ASSERT_TRUE(call_command(registry, *t, "set_autostart", {{"enabled", true}}));
    // The whole stored list is replaced, so this running job is the only one the uninstall can
    // see.
    t->jobs_state().stored.replace({job_with(services::JobStatus::running)});
    auto refused = call_command(registry, *t, "app_uninstall", util::Json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Palomex is working on a shoot. Try again once it finishes.");
    // The check for running jobs has to come before the first removal: after a refusal both traces
    // are still there and no exit was asked for. A refusal halfway would leave a partly removed
    // application.
    EXPECT_TRUE(fs::exists(plugin));
    EXPECT_TRUE(fs::exists(t.home / ".config/autostart/palomex.desktop"));
    EXPECT_FALSE(t.shell.exit_code());

    // The same job, now done, no longer stands in the way; a finished job on record is not a
    // reason to refuse.
    t->jobs_state().stored.replace({job_with(services::JobStatus::done)});
    ::testing::internal::CaptureStdout();
    auto done = call_command(registry, *t, "app_uninstall", util::Json::object());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, nullptr);
    EXPECT_FALSE(fs::exists(plugin));
    EXPECT_FALSE(fs::exists(t.home / ".config/autostart/palomex.desktop"));
    // An exit code of 0, where there was none after the refusal, shows that the application was
    // told to end normally.
    EXPECT_EQ(t.shell.exit_code(), 0);
}

TEST(AppCommands, TheLoginItemIsTheAutostartEntryOfTheHome)
{
    TestApp t;
    auto registry = app_registry();
    auto entry = t.home / ".config/autostart/palomex.desktop";
    EXPECT_EQ(call_command(registry, *t, "autostart_enabled", util::Json::object()),
              util::Result<util::Json>(false));
    auto missing = call_command(registry, *t, "set_autostart", util::Json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `enabled` for command `set_autostart`: command set_autostart missing "
              "required key enabled");
    // A string is not taken for a boolean. Only the start of the message is compared, so the
    // wording of the type error may change.
    auto wrong = call_command(registry, *t, "set_autostart", {{"enabled", "yes"}});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().starts_with("invalid args `enabled` for command `set_autostart`: "))
        << wrong.error();
    // Neither refused call may count as a decision, so the key is still unset after both of them.
    EXPECT_FALSE(services::config_store::open_store(*t).get("autostartDecided"));

    // The answer is the state after the call: true once switched on, false once switched off. Each
    // answer is checked against the entry file as well, so it can't merely echo the argument.
    EXPECT_EQ(call_command(registry, *t, "set_autostart", {{"enabled", true}}),
              util::Result<util::Json>(true));
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(call_command(registry, *t, "autostart_enabled", util::Json::object()),
              util::Result<util::Json>(true));
    EXPECT_EQ(call_command(registry, *t, "set_autostart", {{"enabled", false}}),
              util::Result<util::Json>(false));
    EXPECT_FALSE(fs::exists(entry));
    // Still true after switching off: the key records that a choice was made, not which one. The
    // choice itself is read from the entry file.
    EXPECT_EQ(services::config_store::open_store(*t).get("autostartDecided"), util::Json(true));
}

} // namespace
