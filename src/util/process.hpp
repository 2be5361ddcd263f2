#pragma once

#include "util/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace util {

// One child process to run. The program is a path (it holds a "/") or a bare name looked up
// on PATH; an empty PATH entry never means the working folder. No shell is involved.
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
    // After this long the child's process group is killed and the result says timed_out.
    std::optional<std::chrono::milliseconds> timeout;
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
    std::string out;
    std::string err;

    bool success() const { return !timed_out && signal == 0 && exit_code == 0; }
};

// Runs the child to its end, draining both output pipes at once. Fails only when the
// program cannot be started, with "{program}: {reason}".
Result<ProcessResult> run_process(const ProcessOptions& options);

// The program a bare name stands for on the given search path (PATH when none is given),
// or none. A name with a "/" is answered unchanged.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::optional<std::string_view> search_path = {});

// Writing to a closed pipe must fail with EPIPE, not kill the process. Called once at start.
void ignore_sigpipe();

} // namespace util
