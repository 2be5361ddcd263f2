#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// A Python for the program to run its scripts with, which hangs (and starts a child of its own
// that hangs too) when the script's command word is one of `words`, or on every run when none
// are given; other runs go to the system's Python. It lists the process ids of every hung run
// and its child. Whatever of them still runs is killed when the object goes away.
class HangingPython {
  public:
    HangingPython(const std::filesystem::path& folder, const std::vector<std::string>& words = {});
    ~HangingPython();
    HangingPython(const HangingPython&) = delete;
    HangingPython& operator=(const HangingPython&) = delete;

    const std::filesystem::path& program() const { return m_program; }
    // The ids listed so far, each run's before its child's.
    std::vector<pid_t> hung() const;
    // Waits until at least `count` ids are listed; false after the time-out.
    bool wait_for_hung(std::size_t count, std::chrono::milliseconds timeout) const;

  private:
    std::filesystem::path m_program;
    std::filesystem::path m_list;
};

// Whether the process has ended: it is gone, or a zombie its parent has not collected.
bool has_ended(pid_t pid);

// Waits until every one of the processes has ended; false after the time-out.
bool all_end_within(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout);

} // namespace testing_support
