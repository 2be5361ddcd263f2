/*
 * Checks how child programs are started, fed, read, timed out and ended. Most tests build a shell
 * script with sh(), set an option or two and look at the result of run_process. A child that
 * starts gives a result even if it fails, is killed or runs out of time; a program that cannot be
 * started gives an error. Ending the children lasts for the rest of the process, so that test does
 * its work in a separate one. Several scripts look into /proc.
 */
#include "support/hanging_python.hpp"
#include "support/scoped_process_state.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"
#include "util/process.hpp"
#include "util/sigpipe.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using testing_support::TempDir;

namespace {

// The script is the argument of -c, so arguments a test appends after it become $0, $1 and so on.
util::ProcessOptions sh(std::string script)
{
    util::ProcessOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    return o;
}

TEST(RunProcess, PassesArgumentsUnchangedWithoutAShell)
{
    util::ProcessOptions o;
    o.program = "printf";
    // printf repeats its format for each argument left, so every argument comes back followed by a
    // bar. A shell in between would have expanded $HOME and split at the semicolon.
    o.args = {"%s|", "a b", "$HOME", "; rm -rf /"};
    auto r = util::run_process(o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->out, "a b|$HOME|; rm -rf /|");
    EXPECT_GT(r->pid, 0);
}

TEST(RunProcess, AppliesEnvironmentChangesAndWorkingFolder)
{
    TempDir dir;
    ::setenv("PALOMEX_TEST_GONE", "still here", 1);
    // ${NAME-unset} gives "unset" for a variable that does not exist but not for an empty one, so
    // this tells removing from emptying.
    auto o = sh("printf '%s|%s|%s' \"$NEW\" \"${PALOMEX_TEST_GONE-unset}\" \"$(pwd)\"");
    // An entry without a value removes the variable from the child's environment.
    o.env = {{"NEW", "value"}, {"PALOMEX_TEST_GONE", std::nullopt}};
    o.cwd = dir.path();
    auto r = util::run_process(o);
    ASSERT_TRUE(r);
    // The temporary folder may be reached through a link, and pwd in the child may give the
    // resolved path.
    EXPECT_EQ(r->out, "value|unset|" + std::filesystem::canonical(dir.path()).string());
}

TEST(RunProcess, DrainsBothPipesAtOnce)
{
    // Far more than a pipe buffer on each stream, interleaved: a runner that reads one pipe
    // to its end before the other deadlocks here.
    auto o = sh("i=0; while [ $i -lt 2000 ]; do echo 'out line of some length here'; "
                "echo 'err line of some length here' >&2; i=$((i+1)); done");
    auto r = util::run_process(o);
    ASSERT_TRUE(r);
    // Each line is 28 characters and a newline, so 2000 of them make 58,000 bytes on each stream.
    EXPECT_EQ(r->out.size(), 2000u * 29);
    EXPECT_EQ(r->err.size(), 2000u * 29);
}

TEST(RunProcess, ReportsExitStatusAndSignal)
{
    auto exited = util::run_process(sh("exit 3"));
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->exit_code, 3);
    EXPECT_FALSE(exited->success());
    // $$ is the shell's own id, so the script kills itself. The run still gives a result, with the
    // signal in place of an exit code.
    auto killed = util::run_process(sh("kill -TERM $$"));
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->signal, SIGTERM);
}

TEST(RunProcess, StopsAChildThatOverrunsItsTimeOut)
{
    // The background sleep inherits the output pipes. If only the shell were stopped, a runner
    // waiting for the end of the output would stay here for 30 seconds, well past the 5 allowed
    // below.
    auto o = sh("sleep 30 & sleep 30");
    o.timeout = std::chrono::milliseconds(200);
    auto start = std::chrono::steady_clock::now();
    auto r = util::run_process(o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->success());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RunProcess, FeedsStandardInputAndSplitsLines)
{
    auto o = sh("cat; printf 'tail'");
    // The first line is longer than a default Linux pipe buffer of 65,536 bytes, so it has to be
    // put together from several reads. "tail" has no newline and must still be handed over when
    // the output ends.
    o.stdin_data = std::string(200000, 'x') + "\nsecond\n";
    std::vector<std::string> lines;
    // Each view is copied, so the test does not depend on how long its bytes last.
    o.on_stdout_line = [&](std::string_view l) { lines.emplace_back(l); };
    auto r = util::run_process(o);
    ASSERT_TRUE(r);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 200000u);
    EXPECT_EQ(lines[1], "second");
    EXPECT_EQ(lines[2], "tail");
}

TEST(RunProcess, ChildDoesNotInheritIgnoredSigpipe)
{
    // An ignored signal stays ignored across exec, unlike one with a handler, so the child's
    // setting has to be put back before the program starts.
    util::ignore_sigpipe();
    // `yes` is killed by SIGPIPE when `head` stops reading; an inherited ignore would make it
    // spin on write errors instead.
    auto o = sh("yes | head -n 1; echo done");
    o.timeout = std::chrono::seconds(10);
    auto r = util::run_process(o);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->out, "y\ndone\n");
}

// The library must not rely on the process ignoring SIGPIPE: a child that leaves without
// reading its input is an ordinary result, and so is a write to a pipe nobody reads.
TEST(Sigpipe, AWriteToAGoneReaderFailsWithoutEndingTheProcess)
{
    // Another test in this process may have left SIGPIPE ignored. With the default action, an
    // unguarded write to a closed pipe would end the test program.
    testing_support::ScopedDefaultSignal default_sigpipe(SIGPIPE);
    auto o = sh("exit 3");
    // Eight MiB do not fit in a pipe, so there is still input to write when the child exits.
    o.stdin_data = std::string(8 * 1024 * 1024, 'x');
    auto r = util::run_process(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 3);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    // Cleared so that the EPIPE below must come from this write.
    errno = 0;
    EXPECT_FALSE(util::write_all(ends[1], "nobody reads this"));
    EXPECT_EQ(errno, EPIPE);
    ::close(ends[1]);
}

TEST(RunProcess, FailsToStartAMissingProgram)
{
    util::ProcessOptions o;
    o.program = "palomex-no-such-program";
    auto r = util::run_process(o);
    ASSERT_FALSE(r);
    // rfind with position 0 looks at the start only, so this checks that the message begins with
    // the program's name.
    EXPECT_EQ(r.error().rfind("palomex-no-such-program: ", 0), 0u);
}

TEST(FindProgram, NeverTakesTheWorkingFolderForAnEmptyEntry)
{
    TempDir dir;
    auto tool = dir / "palomex-probe";
    testing_support::write_text(tool, "#!/bin/sh\n");
    ::chmod(tool.c_str(), 0755);
    testing_support::ScopedWorkingFolder working_folder(dir.path());
    // A colon at either end makes an empty entry, which shells take as the working folder. The
    // tool lies there and is executable, so following that habit would find it.
    EXPECT_FALSE(util::find_program("palomex-probe", std::string_view(":/nonexistent:")));
    EXPECT_EQ(util::find_program("palomex-probe", dir.path().string()), tool);
    // A name with a slash is not searched for: it comes back as given, even with an empty search
    // path.
    EXPECT_EQ(util::find_program("./palomex-probe", std::string_view("")),
              std::filesystem::path("./palomex-probe"));
}

} // namespace

namespace {

TEST(RunProcess, DiscardedOutputDoesNotWaitForWhatTheChildLeftRunning)
{
    // The opener of a browser returns while the browser it started keeps running.
    auto o = sh("echo started; sleep 3 & exit 0");
    // With captured output, the background sleep would hold the pipe open for 3 seconds after the
    // shell is gone. The 2.5 second limit below is under that, so passing it means only the shell
    // was waited for.
    o.discard_output = true;
    auto started = std::chrono::steady_clock::now();
    auto r = util::run_process(o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->out, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

} // namespace

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(RunProcess, TheTimeOutHoldsAfterTheChildHasClosedItsOutputs)
{
    struct Case {
        const char* what;
        const char* script;
        bool discard_output;
    };
    // In the first case the output ends at once while the child lives on; in the second there is
    // no output to read. A runner that watches the clock only while reading would then wait the
    // full 30 seconds.
    const Case cases[] = {
        {"outputs closed, then hangs", "exec >&- 2>&-; sleep 30", false},
        {"outputs discarded, hangs", "sleep 30", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto o = sh(c.script);
        o.discard_output = c.discard_output;
        o.timeout = milliseconds(300);
        auto started = steady_clock::now();
        auto r = util::run_process(o);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->timed_out);
        EXPECT_FALSE(r->success());
        EXPECT_EQ(r->signal, SIGKILL);
        EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(10));
    }
}

TEST(RunProcess, AQuietChildIsStoppedByTheIdleTimeOutButAChattyOneIsNot)
{
    // The one line comes early, then 30 seconds of silence outlast the 300 ms allowed. What was
    // printed before the stop is kept, and the idle limit sets the same timed_out flag as the
    // overall one.
    auto quiet = sh("echo first; sleep 30");
    quiet.idle_timeout = milliseconds(300);
    auto r = util::run_process(quiet);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->out, "first\n");

    // A line about every 0.1 seconds stays far below the 2 seconds of silence allowed.
    auto chatty = sh("for i in 1 2 3 4 5 6; do echo $i; sleep 0.1; done");
    chatty.idle_timeout = milliseconds(2000);
    r = util::run_process(chatty);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->out, "1\n2\n3\n4\n5\n6\n");
}

TEST(RunProcess, OutputPastTheCapStopsTheChildAndKeepsWhatFits)
{
    // No time-out is set, so the cap alone has to stop the script, including its 30 second sleep.
    // The output is cut to exactly the cap even when the data read goes past it.
    auto o = sh("head -c 50000000 /dev/zero; sleep 30");
    o.output_cap = 1'000'000;
    auto r = util::run_process(o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->output_exceeded);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->out.size(), 1'000'000u);
}

TEST(RunProcess, ALeftRunningChildOutlivesTheTimeOutAndIsNotWaitedFor)
{
    TempDir dir;
    auto o = sh("sleep 1; touch '" + (dir / "still-ran").string() + "'");
    o.discard_output = true;
    o.timeout = milliseconds(100);
    // The result comes back marked as timed out, but the child is not killed. The file it makes
    // after a second shows that it went on; the loop below waits up to 5 seconds for it.
    o.on_timeout = util::ProcessOptions::OnTimeout::leave_running;
    auto r = util::run_process(o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    for (int i = 0; i < 100 && !std::filesystem::exists(dir / "still-ran"); ++i) {
        std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "still-ran"));
}

TEST(RunProcess, TheChildGetsOnlyTheThreeStandardDescriptors)
{
    // A descriptor of this process that is not close-on-exec, as some library might leave one.
    int inherited = ::open("/dev/null", O_RDONLY);
    // A lower number would be one of the standard descriptors, which the script skips.
    ASSERT_GE(inherited, 3);
    auto o = sh("for f in /proc/$$/fd/*; do n=${f##*/}; [ $n -le 2 ] || readlink $f; done");
    auto r = util::run_process(o);
    ::close(inherited);
    ASSERT_TRUE(r);
    // Only the shell's own descriptors (its script, if any) may show; nothing of ours.
    EXPECT_EQ(r->out.find("/dev/null"), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("pipe:"), std::string::npos) << r->out;
}

TEST(FindProgram, SkipsRelativeEntriesOfTheSearchPath)
{
    TempDir dir;
    // One copy lies in the working folder and one in bin, so each of the three relative entries
    // below would find a tool if it were followed.
    for (const char* place : {"palomex-probe", "bin/palomex-probe"}) {
        testing_support::write_text(dir / place, "#!/bin/sh\n");
        ::chmod((dir / place).c_str(), 0755);
    }
    testing_support::ScopedWorkingFolder in_dir(dir.path());
    EXPECT_FALSE(util::find_program("palomex-probe", std::string_view(".:bin:./bin")));
    EXPECT_EQ(util::find_program("palomex-probe", (dir / "bin").string()), dir / "bin" / "palomex-probe");
}

} // namespace

namespace {

// The program's end is for good: its checks run in a process of their own, so that the
// children of the tests after them are not killed as they start.
void ends_every_child_then_every_late_one()
{
    // Three kinds of child have to be running before end_children is called: one waited for, one
    // watched and one left running on purpose. Two more are started after it. The function returns
    // void because the ASSERT_ macros need that.
    TempDir dir;
    // A run waited for on another thread, whose child started one of its own.
    std::filesystem::path grandchild_file = dir / "grandchild";
    util::Result<util::ProcessResult> waited = util::fail("not run");
    // The thread writes waited and this one reads it only after join, so no lock is needed.
    std::thread runner([&] {
        // $! is the id of the background sleep. The file is how the test learns it, since
        // run_process reports only the shell's id.
        waited = util::run_process(sh("sleep 600 & echo $! > '" + grandchild_file.string() + "'; wait"));
    });
    // One the starter watches while it runs.
    util::SpawnOptions spawn;
    spawn.program = "/bin/sleep";
    spawn.args = {"600"};
    auto watched = util::ChildProcess::start(spawn);
    ASSERT_TRUE(watched);
    // One an opener left running on purpose once its time was up.
    auto left_options = sh("exec sleep 600");
    left_options.timeout = std::chrono::milliseconds(50);
    left_options.on_timeout = util::ProcessOptions::OnTimeout::leave_running;
    auto left = util::run_process(left_options);
    ASSERT_TRUE(left && left->timed_out);
    // Waits up to 5 seconds for the id, not just for the file, which the shell creates before it
    // writes. It also makes sure that the thread's child is running before the children are ended.
    for (int i = 0; i < 500 && testing_support::read_text(grandchild_file).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_t grandchild = std::stoi(testing_support::read_text(grandchild_file));

    util::end_children();
    // Returns once the kill has ended the run on that thread.
    runner.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->signal, SIGKILL);
    int status = watched->wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The grandchild was started by the shell, so this process cannot wait for it as its own child
    // and watches for its end instead.
    EXPECT_TRUE(testing_support::all_end_within({grandchild}, std::chrono::seconds(10)));
    // The child left running must survive. It is then killed by hand, or it would stay for 10
    // minutes.
    EXPECT_FALSE(testing_support::has_ended(left->pid));
    ::kill(left->pid, SIGKILL);

    // Started by a thread that was still at work as the program ended, or whose start was under
    // way then: killed as it starts, not left behind.
    auto late_options = sh("sleep 600");
    // Keeps the test from hanging if the child is not killed. As timed_out must be false, the kill
    // cannot have come from this limit.
    late_options.timeout = std::chrono::seconds(20);
    auto late = util::run_process(late_options);
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->timed_out);
    EXPECT_EQ(late->signal, SIGKILL);
    util::SpawnOptions late_spawn;
    late_spawn.program = "/bin/sleep";
    late_spawn.args = {"600"};
    // Starting still succeeds after end_children; it is the child that ends soon after.
    auto late_child = util::ChildProcess::start(late_spawn);
    ASSERT_TRUE(late_child);
    EXPECT_TRUE(testing_support::all_end_within({late_child->pid()}, std::chrono::seconds(10)));
    ::kill(late_child->pid(), SIGKILL);
}

TEST(EndChildren, EndsEveryChildStillRunningWithWhatItStartedButNotOneLeftRunning)
{
    // This style runs the test program anew for the checked statement instead of going on from a
    // bare fork, so threads of earlier tests cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed ASSERT_ only returns from the helper, so HasFailure turns any failure into exit
    // code 1, which the outer process can see. _Exit leaves without running exit handlers or
    // static destructors.
    EXPECT_EXIT(
        {
            ends_every_child_then_every_late_one();
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(RunProcess, AChildThatEndsWithItsStarterGetsWhatAnyOtherChildGets)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "work");
    // The same checks run with and without end_with_starter, so a difference between the two ways
    // of starting shows up.
    for (bool ends : {false, true}) {
        SCOPED_TRACE(ends ? "ends with its starter" : "started as usual");
        int inherited = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(inherited, 3);
        auto o = sh("printf '%s|' \"$1\" \"$X\" \"$(pwd)\"; cat; "
                    "for f in /proc/$$/fd/*; do n=${f##*/}; [ $n -le 2 ] || readlink $f; done; echo >&2 err");
        // "sh" becomes $0 and the text after it $1. It comes back unchanged because the script
        // quotes it.
        o.args.insert(o.args.end(), {"sh", "a b; $HOME"});
        o.env["X"] = "set";
        o.cwd = dir / "work";
        o.stdin_data = "fed|";
        o.end_with_starter = ends;
        auto r = util::run_process(o);
        ::close(inherited);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->success());
        std::string expected = "a b; $HOME|set|" + (dir / "work").string() + "|fed|";
        // Only the beginning is compared, because the shell's own descriptors may be listed after
        // it.
        EXPECT_TRUE(r->out.starts_with(expected)) << r->out;
        // Nothing of this process reaches the child: only the shell's own descriptors may show.
        EXPECT_EQ(r->out.find("/dev/null"), std::string::npos) << r->out;
        EXPECT_EQ(r->out.find("pipe:"), std::string::npos) << r->out;
        EXPECT_EQ(r->err, "err\n");

        // A time-out stops what the child started too.
        std::filesystem::path grandchild_file = dir / "grandchild";
        auto hung = sh("sleep 600 & echo $! > '" + grandchild_file.string() + "'; wait");
        hung.timeout = milliseconds(300);
        hung.end_with_starter = ends;
        auto stopped = util::run_process(hung);
        ASSERT_TRUE(stopped);
        EXPECT_TRUE(stopped->timed_out);
        EXPECT_TRUE(testing_support::all_end_within({std::stoi(testing_support::read_text(grandchild_file))},
                                                    std::chrono::seconds(10)));

        // A program that cannot be started has to give an error both ways, not a result with a
        // failing exit code.
        auto missing = o;
        missing.program = (dir / "no-such-program").string();
        EXPECT_FALSE(util::run_process(missing));
    }
}

TEST(RunProcess, AChildThatEndsWithItsStarterEndsWhenItsProcessIsKilled)
{
    TempDir dir;
    std::filesystem::path child_file = dir / "child";
    // A process of its own stands for the program: it starts the child, then is killed hard.
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        // exec keeps the process id, so the id written by the shell is that of the sleep. The
        // forked process stays inside run_process until it is killed.
        auto o = sh("echo $$ > '" + child_file.string() + "'; exec sleep 600");
        o.end_with_starter = true;
        (void)util::run_process(o);
        ::_exit(0);
    }
    for (int i = 0; i < 1000 && testing_support::read_text(child_file).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(testing_support::read_text(child_file).empty());
    // SIGKILL gives the starter no chance to clean up, so the child's end must have been arranged
    // when it was started. The child belongs to the killed process, not to this one, so its end is
    // watched for and not waited for.
    pid_t child = std::stoi(testing_support::read_text(child_file));
    ::kill(program, SIGKILL);
    int status = 0;
    ::waitpid(program, &status, 0);
    EXPECT_TRUE(testing_support::all_end_within({child}, std::chrono::seconds(10)));
    ::kill(child, SIGKILL);
}

} // namespace
