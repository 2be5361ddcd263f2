// A child that runs on while its starter works: its outputs, its end, and its end with the
// thread that started it.
#include "support/temp_dir.hpp"
#include "util/process.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using testing_support::read_text;
using testing_support::TempDir;

namespace {

// The script is one argument after -c, so the shell parses it and no quoting is needed here.
util::SpawnOptions spawn_sh(std::string script)
{
    util::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    return o;
}

// Signal 0 only probes whether the process exists. An ended child that nobody has collected still
// answers, so true means that it was collected too. It tries 200 times, 10 ms apart, about two
// seconds, because the end may come slightly later.
bool gone(pid_t pid)
{
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ChildProcess, WritesBothOutputsWhereItIsToldAndReadsAnEmptyInput)
{
    TempDir dir;
    int fd = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // With an empty input, read leaves line empty and the script goes on, hence "in=[]". The form
    // ${NAME-unset} prints "unset" only for a variable that doesn't exist, not for an empty one.
    auto o = spawn_sh(
        "read line; echo \"in=[$line] $NEW ${PALOMEX_TEST_GONE-unset} $(pwd)\"; echo oops >&2; exit 3");
    // A nullopt value removes the variable. The test sets it in its own environment before the
    // start, so "unset" in the log shows that the child did not inherit it.
    o.env = {{"NEW", "value"}, {"PALOMEX_TEST_GONE", std::nullopt}};
    ::setenv("PALOMEX_TEST_GONE", "here", 1);
    o.cwd = dir.path();
    o.stdout_fd = fd;
    // Both outputs share one descriptor and so one file position; the error line lands after the
    // normal one instead of over it.
    o.stderr_fd = fd;
    auto child = util::ChildProcess::start(o);
    ::close(fd);
    ASSERT_TRUE(child) << child.error();
    int status = child->wait();
    EXPECT_EQ(util::wait_status_text(status), "exit status: 3");
    // The shell may print the folder's real path, so the expected text is resolved too, in case
    // the temporary folder is reached through a link.
    EXPECT_EQ(read_text(dir / "log"),
              "in=[] value unset " + std::filesystem::canonical(dir.path()).string() + "\noops\n");
    // Collected once, answered again without waiting.
    auto again = child->try_wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, status);
}

TEST(ChildProcess, TryWaitAnswersNoneWhileItRunsAndTheSignalThatEndedIt)
{
    // exec replaces the shell with sleep, so the signal hits the process that is being waited for
    // and no grandchild is left behind.
    auto child = util::ChildProcess::start(spawn_sh("exec sleep 30"));
    ASSERT_TRUE(child) << child.error();
    auto running = child->try_wait();
    // Two layers: the outer one says whether asking worked, the inner one is empty while the child
    // runs.
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
    child->signal(SIGKILL);
    EXPECT_EQ(util::wait_status_text(child->wait()), "signal: 9 (SIGKILL)");
}

TEST(ChildProcess, AProgramThatCannotStartFailsWithTheReason)
{
    util::SpawnOptions o;
    o.program = "/nonexistent/tool";
    auto missing = util::ChildProcess::start(o);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "/nonexistent/tool: No such file or directory");
    o = spawn_sh("true");
    o.cwd = "/nonexistent/folder";
    auto no_folder = util::ChildProcess::start(o);
    ASSERT_FALSE(no_folder);
    // The message names the program even though it is the working folder that is missing.
    EXPECT_EQ(no_folder.error(), "/bin/sh: No such file or directory");
}

TEST(ChildProcess, OneLeftRunningIsKilledWhenItsHandleGoesAway)
{
    pid_t pid = 0;
    {
        auto child = util::ChildProcess::start(spawn_sh("exec sleep 30"));
        ASSERT_TRUE(child);
        // The id is copied out because the handle, and with it the child, ends at the closing
        // brace.
        pid = child->pid();
    }
    EXPECT_TRUE(gone(pid));
}

TEST(ChildProcess, OneToEndWithItsStarterEndsWithTheStartingThread)
{
    // The handles live outside the thread. Inside it they would be destroyed as it ends and kill
    // both children, which would prove nothing about end_with_starter.
    std::optional<util::ChildProcess> bound;
    std::optional<util::ChildProcess> free;
    std::thread starter([&] {
        auto o = spawn_sh("exec sleep 30");
        o.end_with_starter = true;
        if (auto child = util::ChildProcess::start(o)) {
            bound.emplace(std::move(*child));
        }
        if (auto child = util::ChildProcess::start(spawn_sh("exec sleep 30"))) {
            free.emplace(std::move(*child));
        }
    });
    starter.join();
    ASSERT_TRUE(bound && free);
    // Had the thread's end not killed it, sleep would finish by itself after 30 seconds with a
    // normal exit status, and the text would differ.
    EXPECT_EQ(util::wait_status_text(bound->wait()), "signal: 9 (SIGKILL)");
    // The second child is the control: it was started by the same thread without the option and
    // must still be running.
    auto still = free->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still) << "a child not bound to its starter outlives it";
    pid_t pid = free->pid();
    free.reset();
    EXPECT_TRUE(gone(pid));
}

} // namespace
