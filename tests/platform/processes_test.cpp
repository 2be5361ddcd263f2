/*
 * Runs the process control against real child processes started from a fake program, and checks
 * that a process is identified by the file it runs. Finding a process, checking an id and asking
 * to quit all rest on that identity, so a look-alike must be neither found nor signalled. Each
 * test installs its programs in its own temporary directory, which keeps their paths apart from
 * other programs on the machine.
 */
#include "platform/processes.hpp"
#include "support/fake_lightroom.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeLightroom;
using testing_support::install_fake_lightroom;
using testing_support::TempDir;

namespace {

TEST(Processes, AProgramIsFoundByItsExactPathNeverByItsCommandLine)
{
    TempDir dir;
    auto control = platform::make_process_control();
    const fs::path lightroom = testing_support::lightroom_executable(dir.path());
    // The same program elsewhere, started with Lightroom's path among its arguments, as an editor
    // or a log viewer holding that text would be.
    const fs::path other = dir / "elsewhere" / "Adobe Lightroom Classic";
    install_fake_lightroom(lightroom);
    install_fake_lightroom(other);

    // Only the bystander runs at this point. It shares Lightroom's file name and carries its full
    // path as an argument, so a search by name or by command line would wrongly report it here.
    FakeLightroom bystander(other, {lightroom.string(), "Adobe Lightroom Classic.app/Contents/MacOS/"});
    EXPECT_EQ(control->find(lightroom), std::nullopt);

    FakeLightroom running(lightroom);
    EXPECT_EQ(control->find(lightroom), running.pid());
    EXPECT_EQ(control->find(other), bystander.pid());
    // A link to the program names the same program.
    fs::create_directory_symlink(lightroom.parent_path(), dir / "link");
    // The path asked for differs from the one the program was started with, so comparing the two
    // as plain text would miss it; the link has to be resolved first.
    EXPECT_EQ(control->find(dir / "link" / "Adobe Lightroom Classic"), running.pid());

    // A process id is told apart the same way.
    EXPECT_TRUE(control->runs_program(running.pid(), lightroom));
    EXPECT_TRUE(control->runs_program(running.pid(), dir / "link" / "Adobe Lightroom Classic"));
    EXPECT_FALSE(control->runs_program(bystander.pid(), lightroom));
    EXPECT_FALSE(control->runs_program(::getpid(), lightroom));
    // Zero and negative numbers name no single process. POSIX `kill` takes them as groups of
    // processes, so an id like these must not pass as a match before a signal is sent.
    EXPECT_FALSE(control->runs_program(0, lightroom));
    EXPECT_FALSE(control->runs_program(-1, lightroom));
}

TEST(Processes, AskingToQuitSignalsOnlyAProcessThatStillRunsTheProgram)
{
    TempDir dir;
    auto control = platform::make_process_control();
    const fs::path lightroom = testing_support::lightroom_executable(dir.path());
    const fs::path other = dir / "other" / "program";
    install_fake_lightroom(lightroom);
    install_fake_lightroom(other);

    FakeLightroom bystander(other);
    // The id is alive but belongs to another program, as happens when the system hands out an old
    // id again. The answer is `gone`, and the short wait after it gives a signal sent by mistake
    // time to show.
    EXPECT_EQ(control->ask_to_quit(bystander.pid(), lightroom).request, platform::QuitRequest::gone);
    EXPECT_EQ(bystander.wait_exit(300ms), std::nullopt);

    FakeLightroom running(lightroom);
    EXPECT_EQ(control->ask_to_quit(running.pid(), lightroom).request, platform::QuitRequest::sent);
    // The exit has to be awaited before the next two checks: until the process has ended, it could
    // still be found and asked again.
    EXPECT_EQ(running.wait_exit(10s), 0);
    EXPECT_EQ(control->find(lightroom), std::nullopt);
    EXPECT_EQ(control->ask_to_quit(running.pid(), lightroom).request, platform::QuitRequest::gone);
}

TEST(Processes, AProgramThatIgnoresTheRequestKeepsRunning)
{
    TempDir dir;
    auto control = platform::make_process_control();
    const fs::path lightroom = testing_support::lightroom_executable(dir.path());
    install_fake_lightroom(lightroom, "ignore_term\n");
    FakeLightroom stubborn(lightroom);
    // `sent` only says that the request was delivered. A caller that needs the program closed has
    // to watch for its exit.
    EXPECT_EQ(control->ask_to_quit(stubborn.pid(), lightroom).request, platform::QuitRequest::sent);
    EXPECT_EQ(stubborn.wait_exit(500ms), std::nullopt);
    EXPECT_EQ(control->find(lightroom), stubborn.pid());
}

TEST(Processes, ElapsedTimeCountsWholeSecondsSinceTheProcessStarted)
{
    TempDir dir;
    auto control = platform::make_process_control();
    const fs::path lightroom = testing_support::lightroom_executable(dir.path());
    install_fake_lightroom(lightroom);
    FakeLightroom running(lightroom);
    // Taken after the process was started, so `waited` can be a little shorter than its true age.
    // With about 1.2 s passed, `waited` is cut to 1, and the extra second in the upper bound
    // allows a reading of 1 or 2.
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1200ms);
    const auto read = control->elapsed_seconds(running.pid());
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_GE(read, 1u);
    EXPECT_LE(read, static_cast<std::uint64_t>(waited.count()) + 1);
    // A process that does not exist has no start to read.
    EXPECT_EQ(control->elapsed_seconds(std::numeric_limits<pid_t>::max()), 0u);
}

} // namespace
