#pragma once

#include "support/child_program.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// Where Lightroom's program lies under a Lightroom home (the layout the real one has).
std::filesystem::path lightroom_executable(const std::filesystem::path& home);

// Copies the fake Lightroom program (tests/support/programs/fake_lightroom.cpp) to `executable`,
// with its behaviour lines beside it.
void install_fake_lightroom(const std::filesystem::path& executable, std::string_view behaviour = "");

// One running fake Lightroom, started by the test; killed when the object goes.
class FakeLightroom {
  public:
    explicit FakeLightroom(const std::filesystem::path& executable, std::vector<std::string> args = {});
    pid_t pid() const { return m_child->pid(); }
    // Its exit status once it ended (128 + signal when killed), or none within the time.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) { return m_child->wait_exit(timeout); }

  private:
    std::unique_ptr<ChildProgram> m_child;
};

// Lightroom installed under `lightroom_home` with the Levelora plug-in answering while the object
// lives: the fake program runs and keeps the plug-in's heartbeat under `home` fresh.
class AnsweringLightroom {
  public:
    AnsweringLightroom(const std::filesystem::path& home, const std::filesystem::path& lightroom_home);

  private:
    FakeLightroom m_running;
};

// Kills every process of the program, for ones a launcher started detached; waits until
// none is left.
void kill_every(const std::filesystem::path& executable);

} // namespace testing_support
