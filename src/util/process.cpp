#include "util/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace util {

namespace {

// A file descriptor closed when it goes away.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return m_fd; }
    bool open() const { return m_fd >= 0; }
    void reset()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

  private:
    int m_fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

std::optional<Pipe> make_pipe()
{
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::vector<std::string> child_environment(const ProcessOptions& options)
{
    std::map<std::string, std::string> vars;
    if (!options.clear_env) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string_view::npos) {
                vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
            }
        }
    }
    for (const auto& [name, value] : options.env) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [name, value] : vars) {
        out.push_back(name + "=" + value);
    }
    return out;
}

std::vector<char*> c_strings(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

// Splits arriving bytes into lines for a line callback.
class LineSplitter {
  public:
    explicit LineSplitter(const std::function<void(std::string_view)>& sink) : m_sink(sink) {}

    void feed(std::string_view bytes)
    {
        if (!m_sink) {
            return;
        }
        m_partial.append(bytes);
        size_t start = 0;
        for (size_t nl = m_partial.find('\n'); nl != std::string::npos; nl = m_partial.find('\n', start)) {
            std::string_view line(m_partial.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            m_sink(line);
            start = nl + 1;
        }
        m_partial.erase(0, start);
    }

    void finish()
    {
        if (m_sink && !m_partial.empty()) {
            m_sink(m_partial);
        }
        m_partial.clear();
    }

  private:
    const std::function<void(std::string_view)>& m_sink;
    std::string m_partial;
};

pid_t wait_for(pid_t pid, int& status)
{
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Moves data between the child's pipes and the result until both outputs end.
void pump(Fd& in, Fd& out, Fd& err, std::string_view input, const ProcessOptions& options,
          ProcessResult& result)
{
    LineSplitter out_lines(options.on_stdout_line);
    LineSplitter err_lines(options.on_stderr_line);
    std::optional<Clock::time_point> deadline;
    if (options.timeout) {
        deadline = Clock::now() + *options.timeout;
    }
    std::array<char, 65536> buffer{};
    while (out.open() || err.open()) {
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        auto add = [&](Fd& fd, short events) {
            if (fd.open()) {
                fds[n++] = pollfd{fd.get(), events, 0};
            }
        };
        add(out, POLLIN);
        add(err, POLLIN);
        add(in, POLLOUT);
        int wait_ms = -1;
        if (result.timed_out) {
            wait_ms = 2000; // a grandchild that kept the pipes open must not hold us forever
        } else if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        int ready = ::poll(fds.data(), n, wait_ms);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready == 0 && result.timed_out) {
            break;
        }
        if (ready == 0 && deadline) {
            // Time is up: stop the whole group, then drain what is left.
            result.timed_out = true;
            ::kill(-result.pid, SIGKILL);
            ::kill(result.pid, SIGKILL);
            in.reset();
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (in.open() && fds[i].fd == in.get()) {
                ssize_t w = ::write(in.get(), input.data(), input.size());
                if (w > 0) {
                    input.remove_prefix(static_cast<size_t>(w));
                }
                if ((w < 0 && errno != EINTR && errno != EAGAIN) || input.empty()) {
                    in.reset();
                }
                continue;
            }
            bool is_out = out.open() && fds[i].fd == out.get();
            Fd& fd = is_out ? out : err;
            ssize_t r = ::read(fd.get(), buffer.data(), buffer.size());
            if (r > 0) {
                std::string_view chunk(buffer.data(), static_cast<size_t>(r));
                (is_out ? result.out : result.err).append(chunk);
                (is_out ? out_lines : err_lines).feed(chunk);
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        }
    }
    out_lines.finish();
    err_lines.finish();
}

} // namespace

std::optional<fs::path> find_program(std::string_view name, std::optional<std::string_view> search_path)
{
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.find('/') != std::string_view::npos) {
        return fs::path(name);
    }
    std::string path_var;
    if (search_path) {
        path_var = *search_path;
    } else if (const char* p = std::getenv("PATH")) {
        path_var = p;
    } else {
        path_var = "/usr/local/bin:/usr/bin:/bin";
    }
    size_t start = 0;
    while (start <= path_var.size()) {
        size_t colon = path_var.find(':', start);
        if (colon == std::string::npos) {
            colon = path_var.size();
        }
        std::string dir = path_var.substr(start, colon - start);
        start = colon + 1;
        if (dir.empty()) {
            continue; // never the working folder
        }
        fs::path candidate = fs::path(dir) / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

Result<ProcessResult> run_process(const ProcessOptions& options)
{
    std::optional<std::string_view> child_path;
    if (auto it = options.env.find("PATH"); it != options.env.end() && it->second) {
        child_path = *it->second;
    }
    auto program = find_program(options.program, child_path);
    if (!program) {
        return fail(fmt::format("{}: {}", options.program, std::strerror(ENOENT)));
    }

    auto in = make_pipe();
    auto out = make_pipe();
    auto err = make_pipe();
    if (!in || !out || !err) {
        return fail(fmt::format("{}: {}", options.program, std::strerror(errno)));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
    if (options.discard_output) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
    }
    if (options.cwd) {
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    }

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Its own process group, so that a time-out stops the child's children too.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv_texts;
    argv_texts.push_back(options.program);
    argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
    auto argv = c_strings(argv_texts);
    auto env_texts = child_environment(options);
    auto envp = c_strings(env_texts);

    ProcessResult result;
    int rc = ::posix_spawn(&result.pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return fail(fmt::format("{}: {}", options.program, std::strerror(rc)));
    }
    in->read.reset();
    out->write.reset();
    err->write.reset();
    if (options.discard_output) {
        out->read.reset();
        err->read.reset();
    }
    if (options.on_start) {
        options.on_start(result.pid);
    }

    std::string_view input = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
    if (input.empty()) {
        in->write.reset();
    } else {
        ::fcntl(in->write.get(), F_SETFL, O_NONBLOCK);
    }
    pump(in->write, out->read, err->read, input, options, result);

    int status = 0;
    if (wait_for(result.pid, status) == result.pid) {
        if (WIFEXITED(status)) {
            result.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.signal = WTERMSIG(status);
        }
    }
    return result;
}

void ignore_sigpipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace util
