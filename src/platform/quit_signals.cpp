#include "platform/quit_signals.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::array<int, 3> k_quit_signals = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read by the thread that quits.
int g_quit_pipe_write = -1;
// A forked child that has not yet started its own program must not quit this one.
pid_t g_quitting_process = 0;

void on_quit_signal(int signal)
{
    int saved = errno;
    if (::getpid() == g_quitting_process) {
        auto byte = static_cast<unsigned char>(signal);
        (void)!::write(g_quit_pipe_write, &byte, 1);
    }
    errno = saved;
}

} // namespace

util::Status quit_on_signals(std::function<void(int signal)> on_quit)
{
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return util::fail(std::strerror(errno));
    }
    // A burst of signals must never block the handler.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_quit_pipe_write = fds[1];
    g_quitting_process = ::getpid();
    std::thread([read_end = fds[0], on_quit = std::move(on_quit)] {
        unsigned char byte = 0;
        ssize_t got;
        do {
            got = ::read(read_end, &byte, 1);
        } while (got < 0 && errno == EINTR);
        if (got == 1) {
            on_quit(byte);
        }
    }).detach();
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : k_quit_signals) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            return util::fail(std::strerror(errno));
        }
    }
    return {};
}

} // namespace platform
