#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// A program a test starts and keeps running (a server), killed when the object goes away.
class ChildProgram {
  public:
    struct Options {
        std::filesystem::path program;
        std::vector<std::string> args;
        // The whole environment of the child.
        std::map<std::string, std::string> env;
        std::optional<std::filesystem::path> cwd;
        // Standard output is read until a line matches; its groups are kept.
        std::regex ready;
        std::chrono::milliseconds ready_timeout = std::chrono::seconds(20);
    };

    // Starts the program and waits for its ready line; throws when it does not come.
    explicit ChildProgram(Options options);
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // The groups of the ready line's match (0 is the whole match).
    const std::vector<std::string>& ready_groups() const { return m_groups; }

    // Waits for the child to end; its exit status (128 + signal when killed), or none.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Everything it wrote to standard error so far.
    std::string stderr_text() const;
    pid_t pid() const { return m_pid; }

    // This process's environment, as a starting point for a child's.
    static std::map<std::string, std::string> current_environment();

  private:
    pid_t m_pid = -1;
    int m_err_fd = -1;
    mutable std::string m_err;
    std::vector<std::string> m_groups;
    std::optional<int> m_status;
};

// The id of a process that has ended and been waited for: no process has it, until the system
// hands it out again.
pid_t ended_process_id();

} // namespace testing_support
