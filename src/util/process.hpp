#pragma once

#include "util/result.hpp"

#include <chrono>
#include <cstddef>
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

// The program a bare name stands for on the given search path (PATH when none is given),
// or none; relative and empty entries are skipped. A name with a "/" is answered unchanged.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::optional<std::string_view> search_path = {});

// Writing to a closed pipe must fail with EPIPE, not kill the process. Called once at start.
void ignore_sigpipe();

} // namespace util
