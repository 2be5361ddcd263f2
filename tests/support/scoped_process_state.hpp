#pragma once

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

// Sets the process's time zone (TZ) for the life of the guard, then puts back the zone that was
// set before, or none, so that no later test in the process runs in it.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const std::string& zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

    // Switches to another zone; the destructor still restores the first one's predecessor.
    void set(const std::string& zone);

  private:
    std::optional<std::string> m_before;
};

// Makes the folder the working folder for the life of the guard, then returns to the one before.
class ScopedWorkingFolder {
  public:
    explicit ScopedWorkingFolder(const std::filesystem::path& folder);
    ~ScopedWorkingFolder();
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

  private:
    std::filesystem::path m_before;
};

// Gives the signal its default action for the life of the guard, then puts the old one back:
// for tests of code that must not rely on the process ignoring a signal.
class ScopedDefaultSignal {
  public:
    explicit ScopedDefaultSignal(int signal);
    ~ScopedDefaultSignal();
    ScopedDefaultSignal(const ScopedDefaultSignal&) = delete;
    ScopedDefaultSignal& operator=(const ScopedDefaultSignal&) = delete;

  private:
    int m_signal;
    struct sigaction m_before {};
};

} // namespace testing_support
