// A stand-in for Lightroom's program, copied by tests into a Lightroom home at the path the real
// program has there. It does what "<its own path>.behaviour" says, one instruction a line:
//   log PATH         append one line on start: the arguments, tab-separated
//   heartbeat PATH   keep PATH's modification time fresh (every 200 ms), as the plug-in does
//   ignore_term      stay when asked to quit (SIGTERM)
// It prints "ready" once it runs, and ends on SIGTERM unless told to ignore it.
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> g_quit{false};

void on_term(int)
{
    g_quit = true;
}

std::string own_path(const char* argv0)
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(argv0) : exe.string();
}

} // namespace

int main(int argc, char** argv)
{
    std::ifstream behaviour(own_path(argv[0]) + ".behaviour");
    std::string heartbeat;
    bool ignore_term = false;
    for (std::string line; std::getline(behaviour, line);) {
        if (line.rfind("log ", 0) == 0) {
            std::ofstream log(line.substr(4), std::ios::app);
            for (int i = 1; i < argc; ++i) {
                log << (i > 1 ? "\t" : "") << argv[i];
            }
            log << "\n";
        } else if (line.rfind("heartbeat ", 0) == 0) {
            heartbeat = line.substr(10);
        } else if (line == "ignore_term") {
            ignore_term = true;
        }
    }
    std::signal(SIGTERM, ignore_term ? SIG_IGN : on_term);
    std::cout << "ready" << std::endl;
    // The quit flag is looked at far more often than the heartbeat is written: a restart test
    // gives Lightroom only a short while to close before it says Lightroom is slow.
    for (unsigned tick = 0; !g_quit; ++tick) {
        if (!heartbeat.empty() && tick % 20 == 0) {
            std::ofstream(heartbeat, std::ios::trunc) << "alive\n";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}
