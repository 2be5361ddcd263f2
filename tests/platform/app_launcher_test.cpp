/*
 * Runs the application launcher against a fake Lightroom installed in a temporary folder.
 * LaunchedProgram holds the folder, a process lookup and a launcher whose table has a single
 * application, and the launcher's callback uses that lookup to learn whether the program is
 * running. The tests open the application, then watch the process lookup and the log of the fake
 * program to see what was started and with which documents.
 */
#include "platform/app_launcher.hpp"
#include "platform/processes.hpp"
#include "support/fake_lightroom.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

namespace {

constexpr const char* k_bundle = "com.adobe.LightroomClassicCC7";

// The fake program of a launcher test, ended however the test ends.
struct LaunchedProgram {
    // Members are initialised in the order they stand here: the paths need dir, and the launcher's
    // callback reads processes.
    TempDir dir;
    fs::path bundle = dir / "Applications" / "Adobe Lightroom Classic" / "Adobe Lightroom Classic.app";
    fs::path executable = testing_support::lightroom_executable(dir.path());
    fs::path log = dir / "launches.log";
    std::unique_ptr<platform::ProcessControl> processes = platform::make_process_control();
    std::unique_ptr<platform::AppLauncher> launcher =
        platform::make_app_launcher({{k_bundle, bundle, executable}}, [this](const fs::path& program) {
            return processes->find(program).has_value();
        });

    LaunchedProgram() { testing_support::install_fake_lightroom(executable, "log " + log.string() + "\n"); }
    // The body runs before the members are destroyed, so the program is ended while its folder
    // still exists.
    ~LaunchedProgram() { testing_support::kill_every(executable); }

    std::optional<pid_t> wait_running() const
    {
        // 200 rounds of 25 ms give the program about 5 seconds to appear.
        for (int i = 0; i < 200; ++i) {
            if (auto pid = processes->find(executable)) {
                return pid;
            }
            std::this_thread::sleep_for(25ms);
        }
        return std::nullopt;
    }
};

TEST(AppLauncher, AnApplicationIsInstalledWhenTheTableKnowsItAndItsFolderExists)
{
    LaunchedProgram program;
    EXPECT_TRUE(program.launcher->installed(k_bundle));
    EXPECT_FALSE(program.launcher->installed("com.example.other"));
    // The table still has its row, so open fails with another message than for an unknown name.
    fs::remove_all(program.bundle);
    EXPECT_FALSE(program.launcher->installed(k_bundle));
    EXPECT_EQ(program.launcher->open(k_bundle, {}).error(),
              "Couldn't find the application com.adobe.LightroomClassicCC7");
    EXPECT_EQ(program.launcher->open("com.example.other", {}).error(),
              "No application is known as com.example.other");
}

TEST(AppLauncher, OpeningStartsTheProgramInASessionOfItsOwnWithItsDocuments)
{
    LaunchedProgram program;
    fs::path catalog = program.dir / "Pictures" / "My Catalog.lrcat";
    ASSERT_TRUE(program.launcher->open(k_bundle, {.background = true, .documents = {catalog}}));
    auto pid = program.wait_running();
    ASSERT_TRUE(pid);
    // It outlives this process's group and session.
    EXPECT_NE(::getsid(*pid), ::getsid(0));
    // The process can be found before it has written its log, so the file is waited for
    // separately.
    for (int i = 0; i < 200 && !fs::exists(program.log); ++i) {
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(testing_support::read_text(program.log), catalog.string() + "\n");

    // A running application is not started a second time.
    ASSERT_TRUE(program.launcher->open(k_bundle, {}));
    // A wrong second start needs time to show itself as another log line.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(testing_support::read_text(program.log), catalog.string() + "\n");
    EXPECT_EQ(program.processes->find(program.executable), pid);
}

TEST(AppLauncher, ADocumentThatIsNoAbsolutePathIsRefused)
{
    LaunchedProgram program;
    EXPECT_EQ(program.launcher->open(k_bundle, {.documents = {"-n"}}).error(), "-n isn't an absolute path");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(program.processes->find(program.executable), std::nullopt);
}

} // namespace
