#include "support/fake_lightroom.hpp"

#include "platform/processes.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace testing_support {

fs::path lightroom_executable(const fs::path& home)
{
    return home / "Applications" / "Adobe Lightroom Classic" / "Adobe Lightroom Classic.app" / "Contents" /
           "MacOS" / "Adobe Lightroom Classic";
}

void install_fake_lightroom(const fs::path& executable, std::string_view behaviour)
{
    fs::create_directories(executable.parent_path());
    fs::copy_file(FAKE_LIGHTROOM_PROGRAM, executable, fs::copy_options::overwrite_existing);
    // The suffix is added to the full name, giving "Adobe Lightroom Classic.behaviour" in the same
    // folder. It is written for an empty behaviour too.
    write_text(executable.string() + ".behaviour", behaviour);
}

namespace {

// Runs while m_running is being initialised, so the program, its behaviour and the heartbeat's
// folder are there before the child starts.
fs::path installed_answering_lightroom(const fs::path& home, const fs::path& lightroom_home)
{
    fs::path heartbeat = home / "Library/Application Support/Adobe/Lightroom/Levelora/lr_heartbeat.txt";
    fs::create_directories(heartbeat.parent_path());
    fs::path executable = lightroom_executable(lightroom_home);
    install_fake_lightroom(executable, "heartbeat " + heartbeat.string());
    return executable;
}

} // namespace

AnsweringLightroom::AnsweringLightroom(const fs::path& home, const fs::path& lightroom_home)
    : m_running(installed_answering_lightroom(home, lightroom_home))
{
}

FakeLightroom::FakeLightroom(const fs::path& executable, std::vector<std::string> args)
{
    ChildProgram::Options options;
    options.program = executable;
    options.args = std::move(args);
    options.env = ChildProgram::current_environment();
    options.ready = std::regex("ready\n");
    m_child = std::make_unique<ChildProgram>(std::move(options));
}

void kill_every(const fs::path& executable)
{
    auto processes = platform::make_process_control();
    // Each round finds and kills at most one process and reports success only when none is found.
    // Two processes therefore take at least three rounds, 20 ms apart.
    auto ended = [&] {
        auto pid = processes->find(executable);
        if (pid) {
            ::kill(*pid, SIGKILL);
        }
        return !pid;
    };
    if (!eventually(ended, std::chrono::seconds(10), std::chrono::milliseconds(20))) {
        throw std::runtime_error("a fake Lightroom would not end");
    }
}

} // namespace testing_support
