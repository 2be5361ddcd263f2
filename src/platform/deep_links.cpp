/*
 * Keeps one running instance per data folder and passes links from a second process to the first
 * over a Unix stream socket. The sender writes a JSON array, closes its sending side and waits for
 * a short confirmation; the listener's thread reads to the end, checks for an array, confirms and
 * then calls deliver. Clients are served one after another on that thread, so a slow deliver
 * delays the next one. A pipe wakes the thread for shutdown, and start() launches it last, once
 * socket and pipe exist.
 */
#include "platform/deep_links.hpp"

#include "util/file.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"
#include "util/url.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

constexpr std::size_t k_max_report = 64 * 1024;
// Bounds each single send or recv call, not the whole exchange.
constexpr int k_io_timeout_s = 5;
constexpr std::string_view k_taken = "ok\n";

std::string errno_text()
{
    return std::strerror(errno);
}

using Fd = util::UniqueFd;

util::Result<sockaddr_un> socket_address(const fs::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path holds 108 bytes on Linux, closing zero included, so a path of 107 bytes fits and
    // one of 108 is refused. The copy below takes the zero along.
    if (path.native().size() >= sizeof(address.sun_path)) {
        return util::fail(fmt::format("the socket path {} is too long", util::path_text(path)));
    }
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

const sockaddr* as_sockaddr(const sockaddr_un& address)
{
    return reinterpret_cast<const sockaddr*>(&address);
}

// A stale socket file with no listener refuses the connection, which is how claim_path() tells it
// from a live one.
util::Result<Fd> connect_to(const fs::path& path)
{
    sockaddr_un address = PALOMEX_TRY(socket_address(path));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return util::fail(errno_text());
    }
    if (::connect(fd.get(), as_sockaddr(address), sizeof address) != 0) {
        return util::fail(errno_text());
    }
    return fd;
}

void set_timeouts(int fd)
{
    timeval tv{k_io_timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error in place of SIGPIPE, which by default ends the process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes its side, at most `limit` bytes; none on an error or time-out.
std::optional<std::string> read_all(int fd, std::size_t limit)
{
    std::string text;
    char buffer[4096];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Too much text gives none, not a cut-off report: with a limit of 16, 16 bytes pass and 17
        // don't.
        if (text.size() > limit) {
            return std::nullopt;
        }
    }
}

bool same_user(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// Clears the way for a new socket: a live listener refuses it, a stale socket is removed, and
// anything else at the path is left alone.
util::Status claim_path(const fs::path& path)
{
    // The probe closes without sending anything; a live listener reads an empty text, which is no
    // JSON array, and drops it.
    if (connect_to(path)) {
        return util::fail("another Palomex is already receiving links");
    }
    struct stat st {};
    // lstat looks at a symbolic link itself, so a link at the path is refused below even when it
    // leads to a socket.
    if (::lstat(path.c_str(), &st) != 0) {
        return {};
    }
    if (!S_ISSOCK(st.st_mode)) {
        return util::fail(fmt::format("{} is in the way of the link socket", util::path_text(path)));
    }
    if (::unlink(path.c_str()) != 0) {
        return util::fail(fmt::format("couldn't remove the old link socket: {}", errno_text()));
    }
    return {};
}

util::Result<Fd> listen_at(const fs::path& path)
{
    sockaddr_un address = PALOMEX_TRY(socket_address(path));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return util::fail(errno_text());
    }
    // The socket file is made private as it is made, not changed afterwards. This runs at
    // start-up, before any thread that creates files.
    mode_t previous = ::umask(0177);
    int bound = ::bind(fd.get(), as_sockaddr(address), sizeof address);
    int bind_errno = errno;
    ::umask(previous);
    if (bound != 0) {
        return util::fail(std::strerror(bind_errno));
    }
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
        std::string why = errno_text();
        ::unlink(path.c_str());
        return util::fail(why);
    }
    return fd;
}

} // namespace

util::Result<bool> hold_instance_lock(const fs::path& data_folder)
{
    fs::path path = data_folder / k_instance_lock_name;
    // Close-on-exec, and children get no descriptor anyway: a child that outlives this process
    // (a browser an opener started) must not keep the next launch out.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return util::fail(fmt::format("couldn't open {}: {}", util::path_text(path), errno_text()));
    }
    // LOCK_NB makes a held lock an immediate false instead of a wait. The kernel drops the lock
    // when the process ends, even by a crash, so a file left behind blocks nobody. A second call
    // in this process opens the file anew and gets false as well.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        bool held_elsewhere = errno == EWOULDBLOCK;
        std::string why = errno_text();
        ::close(fd);
        if (held_elsewhere) {
            return false;
        }
        return util::fail(fmt::format("couldn't lock {}: {}", util::path_text(path), why));
    }
    // Held until the process ends: the descriptor is never closed.
    return true;
}

bool is_app_link(std::string_view argument)
{
    auto url = util::url::parse(argument);
    return url && url->scheme == k_link_scheme;
}

struct DeepLinkListener::Impl {
    fs::path path;
    Deliver deliver;
    Fd listener;
    Fd stop_read;
    Fd stop_write;
    std::thread thread;

    // Takes ownership of fd. The time-outs are set before the first read because a silent client
    // would otherwise hold up the listener's one thread.
    void serve_one(int fd)
    {
        Fd client(fd);
        if (!same_user(client.get())) {
            return;
        }
        set_timeouts(client.get());
        auto text = read_all(client.get(), k_max_report);
        if (!text) {
            return;
        }
        auto urls = util::parse_json_strict(*text);
        if (!urls || !urls->is_array()) {
            return;
        }
        // Confirmed before delivery, so the sender doesn't wait for it; the links are delivered
        // even if the confirmation can't be sent. An empty array goes through too.
        write_all(client.get(), k_taken);
        deliver(std::move(*urls));
    }

    void loop()
    {
        while (true) {
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                util::log("shell", "stopped receiving links: {}", errno_text());
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            if (fds[0].revents & POLLIN) {
                int client = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    serve_one(client);
                }
            }
        }
    }
};

DeepLinkListener::DeepLinkListener(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

util::Result<std::unique_ptr<DeepLinkListener>> DeepLinkListener::start(const fs::path& socket_path,
                                                                        Deliver deliver)
{
    std::error_code ec;
    fs::create_directories(socket_path.parent_path(), ec);
    // bind fails on an existing path, so a stale socket must be gone first.
    PALOMEX_TRY_STATUS(claim_path(socket_path));
    auto impl = std::make_unique<Impl>();
    impl->path = socket_path;
    impl->deliver = std::move(deliver);
    impl->listener = PALOMEX_TRY(listen_at(socket_path));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        std::string why = errno_text();
        ::unlink(socket_path.c_str());
        return util::fail(why);
    }
    impl->stop_read.reset(pipe_fds[0]);
    impl->stop_write.reset(pipe_fds[1]);
    // The thread keeps this pointer to Impl, whose heap address survives the move into the
    // listener object.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->loop(); });
    return std::unique_ptr<DeepLinkListener>(new DeepLinkListener(std::move(impl)));
}

// One byte makes the pipe readable and ends loop(). The join waits for a deliver in progress, so
// what deliver uses must live until then, and deliver itself must not destroy the listener.
DeepLinkListener::~DeepLinkListener()
{
    (void)!::write(m_impl->stop_write.get(), "x", 1);
    m_impl->thread.join();
    ::unlink(m_impl->path.c_str());
}

util::Status hand_over_links(const fs::path& socket_path, const std::vector<std::string>& urls)
{
    auto fd = connect_to(socket_path);
    if (!fd) {
        return util::fail(fmt::format("no running Palomex takes links: {}", fd.error()));
    }
    set_timeouts(fd->get());
    if (!write_all(fd->get(), util::dump_json(util::Json(urls))) || ::shutdown(fd->get(), SHUT_WR) != 0) {
        return util::fail(fmt::format("couldn't hand the links over: {}", errno_text()));
    }
    auto answer = read_all(fd->get(), 16);
    // A listener that rejects the report closes without a word, which gives an empty answer or a
    // read error and fails here.
    if (!answer || *answer != k_taken) {
        return util::fail("the running Palomex did not take the links");
    }
    return {};
}

} // namespace platform
