#pragma once

#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace util {

// What a child may write to each of its outputs unless its caller allows more.
inline constexpr std::size_t k_default_output_cap = 64 * 1024 * 1024;

// One child process to run. The program is a path (it holds a "/") or a bare name looked up
// on PATH; only absolute PATH entries are searched, so the working folder never is. No shell
// is involved. The child gets only its three standard descriptors.
struct ProcessOptions {
    std::string program;
    std::vector<std::string> args;
    // Environment changes on top of this process's environment: a value sets the variable,
    // none removes it. With `clear_env` the child starts from an empty environment instead.
    std::map<std::string, std::optional<std::string>> env;
    bool clear_env = false;
    std::optional<std::filesystem::path> cwd;
    // Written to the child's standard input, which is then closed; without it the child
    // reads an empty input.
    std::optional<std::string> stdin_data;
    // After this long the child's process group is killed and the result says timed_out, also
    // when the child has closed its outputs (or they were discarded) and only its exit is due.
    std::optional<std::chrono::milliseconds> timeout;
    // The same when neither output has given a byte for this long.
    std::optional<std::chrono::milliseconds> idle_timeout;
    // With `leave_running`, a time-out stops the wait but not the child (an opener that became
    // the browser it started); it is reaped in the background.
    enum class OnTimeout { kill, leave_running };
    OnTimeout on_timeout = OnTimeout::kill;
    // Past this many bytes on either output the child's process group is killed and the result
    // says output_exceeded; what it wrote up to the cap is kept.
    std::size_t output_cap = k_default_output_cap;
    // Called with each line (without its newline) as it arrives; output is still collected.
    std::function<void(std::string_view)> on_stdout_line;
    std::function<void(std::string_view)> on_stderr_line;
    // The child's outputs go to /dev/null and are not collected, so that a program it leaves
    // running (a browser started by an opener) cannot hold the call until it ends.
    bool discard_output = false;
    // Called once the child runs, with its process id.
    std::function<void(pid_t)> on_start;
    // The child is killed when the thread that started it ends, also when this process is
    // killed, so that a script working on a shoot never outlives the program.
    bool end_with_starter = false;
};

struct ProcessResult {
    pid_t pid = -1;
    int exit_code = -1; // the exit status when the child exited normally
    int signal = 0;     // the signal that ended the child, 0 when it exited
    bool timed_out = false;
    bool output_exceeded = false;
    std::string out;
    std::string err;

    bool success() const { return !timed_out && !output_exceeded && signal == 0 && exit_code == 0; }
};

// Runs the child to its end, draining both output pipes at once. Fails only when the
// program cannot be started, with "{program}: {reason}".
Result<ProcessResult> run_process(const ProcessOptions& options);

// Shortens the time limits of every child run from now on by this factor (0 < factor <= 1), so
// that a test build's tests of hanging children take seconds; release builds never call it.
void scale_child_time_limits(double factor);

// The program a bare name stands for on the given search path (PATH when none is given),
// or none; relative and empty entries are skipped. A name with a "/" is answered unchanged.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::optional<std::string_view> search_path = {});

// For the process's exit, from any thread: kills every child of run_process (its whole process
// group) and of ChildProcess that has not been collected yet, so that none outlives the
// program. A child whose run may leave it running on purpose (OnTimeout::leave_running) is not
// among them. Nothing is waited for. A child started from then on is killed as it starts.
void end_children();

// A child that runs on while its starter does other work, for a helper that stays up or a long
// step that is watched while it runs. It reads an empty input; its outputs go where it is told.
struct SpawnOptions {
    // A path, or a bare name looked up on PATH as for run_process.
    std::string program;
    std::vector<std::string> args;
    // Changes on top of this process's environment: a value sets the variable, none removes it.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::filesystem::path> cwd;
    // Open descriptors its standard input, output and error are given (the outputs may be the
    // same); /dev/null for one that is not given.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // The child is killed when the thread that started it ends, so that a step left running by
    // a process that was killed does not go on writing into files its next run takes over.
    bool end_with_starter = false;
    // No file the child writes may grow past this many bytes: a write beyond fails (EFBIG), so a
    // download can never take more disk than it may have.
    std::optional<std::uint64_t> max_file_bytes;
    // Its own process group, so that stopping the group stops the child's children too.
    bool own_group = false;
    // The child starts from an empty environment plus `env`.
    bool clear_env = false;
};

class ChildProcess {
  public:
    // Fails with "{program}: {reason}" when the program cannot be started.
    static Result<ChildProcess> start(const SpawnOptions& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running then is killed and collected, so none is left behind.
    ~ChildProcess();

    pid_t pid() const { return m_pid; }

    // Without blocking: the wait status once the child has ended (collected then), none while
    // it runs. Fails with the system's explanation.
    Result<std::optional<int>> try_wait();
    // Blocks until the child ends; its wait status.
    int wait();
    // Sends the signal, unless the child has been collected (its id may belong to another then).
    void signal(int number) const;

  private:
    explicit ChildProcess(pid_t pid) : m_pid(pid) {}
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// What a child wrote, as lines appended to `lines`: invalid UTF-8 replaced by U+FFFD, split at
// line feeds, a carriage return before one removed, no empty line after a final line feed.
void append_output_lines(std::string_view bytes, std::vector<std::string>& lines);

// A wait status as text: "exit status: 1", or "signal: 9 (SIGKILL)".
std::string wait_status_text(int status);

} // namespace util
