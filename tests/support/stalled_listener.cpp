/*
 * Keeps a loopback port in a state where connecting to it hangs. The constructor binds and
 * listens, reads back its port, then opens its own connections until one stays unfinished, and
 * throws if none does. Those sockets are held beside the listener until the destructor closes them
 * all.
 */
#include "support/stalled_listener.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// Starts a connection; true once the handshake completed within the wait.
bool connects(int fd, int port, int wait_ms)
{
    // Non-blocking mode lets connect return at once with EINPROGRESS, so the wait is bounded by
    // poll and not by the kernel's long connect time-out.
    sockaddr_in address = loopback(port);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    if (errno != EINPROGRESS) {
        throw std::runtime_error("a filler connection failed");
    }
    pollfd p{fd, POLLOUT, 0};
    // Zero from poll means the wait ran out with the handshake still pending, which is how a full
    // backlog shows.
    return ::poll(&p, 1, wait_ms) == 1;
}

} // namespace

StalledListener::StalledListener() : m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one into the
    // same address.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_listener, 0) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no loopback listener");
    }
    m_port = ntohs(address.sin_port);
    // Fill the backlog until a handshake no longer completes.
    for (int i = 0; i < 8; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Kept before the attempt, so the destructor also closes the last socket, whose handshake
        // is still pending.
        m_fillers.push_back(fd);
        // A stalled attempt is the normal way out of the constructor.
        if (!connects(fd, m_port, 200)) {
            return;
        }
    }
    throw std::runtime_error("the listener's backlog never filled");
}

StalledListener::~StalledListener()
{
    for (int fd : m_fillers) {
        ::close(fd);
    }
    ::close(m_listener);
}

std::string StalledListener::origin() const
{
    return fmt::format("http://127.0.0.1:{}", m_port);
}

} // namespace testing_support
