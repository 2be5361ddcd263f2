#include "services/pictures/preview_session.hpp"

#include "services/pictures/embedded_preview.hpp"
#include "util/file.hpp"
#include "util/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace services::import_thumbs {

namespace {

using Clock = std::chrono::steady_clock;

// An ExifTool asked to end gets this long before it is killed.
constexpr std::chrono::milliseconds k_end_grace{2000};

// ExifTool reads an argument file line by line and trims each line, so a path goes in as it
// stands only when it is absolute (never read as an option), has no control characters and
// no white space at its end.
bool argfile_safe(std::string_view path)
{
    if (!path.starts_with('/') || path.ends_with(' ') || path.ends_with('\t')) {
        return false;
    }
    return std::none_of(path.begin(), path.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

void close_fd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
    }
    fd = -1;
}

} // namespace

PreviewSession::PreviewSession(std::string program, std::chrono::milliseconds timeout)
    : m_program(std::move(program)), m_timeout(timeout)
{
}

PreviewSession::~PreviewSession()
{
    stop(true);
}

std::optional<PreviewSession::Bytes> PreviewSession::embedded_preview(const std::string& path)
{
    if (!argfile_safe(path)) {
        return exif_reader::embedded_preview(m_program, path);
    }
    return exif_reader::preview_by_rule(path, [&](const char* tag) { return ask(tag, path); });
}

bool PreviewSession::start()
{
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return false;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    // Everything the child needs is made before the fork: after it, only system calls.
    std::vector<std::string> words = {m_program, "-stay_open", "True", "-@", "-"};
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // An ExifTool told to stay open outlives a closed input, so it is ended with the
        // thread that asks it should this process die without stopping it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // Its own process group, so that stopping it stops whatever it started.
        ::setpgid(0, 0);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        // Its warnings are of no use here, and an unread pipe could stall it.
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, STDERR_FILENO);
        }
        ::close_range(3, ~0U, 0);
        ::execve(m_program.c_str(), argv.data(), environ);
        ::_exit(127);
    }
    if (pid > 0) {
        // Also from this side, so that a stop right away finds the group.
        ::setpgid(pid, pid);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    m_pid = pid;
    m_to_child = in[1];
    m_from_child = out[0];
    return true;
}

void PreviewSession::stop(bool ask_first)
{
    if (m_pid < 0) {
        return;
    }
    if (!ask_first) {
        ::kill(-m_pid, SIGKILL);
    } else if (m_to_child >= 0) {
        (void)util::write_all(m_to_child, "-stay_open\nFalse\n");
    }
    close_fd(m_to_child);
    close_fd(m_from_child);
    auto until = Clock::now() + k_end_grace;
    while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() >= until) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_pid = -1;
}

std::optional<PreviewSession::Bytes> PreviewSession::ask(const std::string& tag, const std::string& path)
{
    // An ExifTool that was already running may have died since its last answer: one fresh
    // start is tried before the photo goes without a preview.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool fresh = m_pid < 0;
        if (fresh && !start()) {
            return std::nullopt;
        }
        Reply reply = exchange(tag, path);
        if (reply.ended && !fresh) {
            continue;
        }
        if (!reply.bytes || reply.bytes->empty()) {
            return std::nullopt;
        }
        return Bytes(reply.bytes->begin(), reply.bytes->end());
    }
    return std::nullopt;
}

PreviewSession::Reply PreviewSession::exchange(const std::string& tag, const std::string& path)
{
    unsigned long number = m_next++;
    std::string marker = fmt::format("{{ready{}}}\n", number);
    if (!util::write_all(m_to_child, fmt::format("-b\n{}\n{}\n-execute{}\n", tag, path, number))) {
        stop(false);
        return {std::nullopt, true};
    }
    // The preview's bytes, then the marker on a line of its own.
    std::string reply;
    auto until = Clock::now() + m_timeout;
    char buffer[64 * 1024];
    while (!reply.ends_with(marker)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd p{m_from_child, POLLIN, 0};
        int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        ssize_t n = -1;
        if (ready > 0) {
            do {
                n = ::read(m_from_child, buffer, sizeof buffer);
            } while (n < 0 && errno == EINTR);
        }
        if (n == 0) {
            stop(false);
            return {std::nullopt, true};
        }
        if (n < 0 || reply.size() + static_cast<std::size_t>(n) > exif_reader::k_max_preview_bytes) {
            // Overran its time, or is writing far more than a preview.
            stop(false);
            return {std::nullopt, false};
        }
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    reply.resize(reply.size() - marker.size());
    return {std::move(reply), false};
}

} // namespace services::import_thumbs
