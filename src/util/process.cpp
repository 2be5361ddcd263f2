#include "util/process.hpp"

#include "util/unique_fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace util {

namespace {

using Fd = util::UniqueFd;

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

void record_status(int status, ProcessResult& result)
{
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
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

void stop_group(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// The two limits a run can pass: the whole time, and time without output.
struct Deadlines {
    std::optional<Clock::time_point> whole;
    std::optional<std::chrono::milliseconds> idle;
    Clock::time_point last_output = Clock::now();

    std::optional<Clock::time_point> next() const
    {
        std::optional<Clock::time_point> n = whole;
        if (idle) {
            auto quiet = last_output + *idle;
            n = n ? std::min(*n, quiet) : quiet;
        }
        return n;
    }
};

Deadlines deadlines_of(const ProcessOptions& options)
{
    Deadlines d;
    if (options.timeout) {
        d.whole = Clock::now() + *options.timeout;
    }
    d.idle = options.idle_timeout;
    return d;
}

int poll_wait_ms(const std::optional<Clock::time_point>& until)
{
    if (!until) {
        return -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 3'600'000));
}

// Ends the run early: the child's whole group is killed, unless it is to be left running.
void give_up(const ProcessOptions& options, ProcessResult& result, bool timed_out)
{
    (timed_out ? result.timed_out : result.output_exceeded) = true;
    if (!timed_out || options.on_timeout == ProcessOptions::OnTimeout::kill) {
        stop_group(result.pid);
    }
}

// Keeps a chunk of output, up to the cap; answers false once the cap is passed.
bool collect(std::string& into, std::string_view chunk, std::size_t cap)
{
    std::size_t room = cap > into.size() ? cap - into.size() : 0;
    into.append(chunk.substr(0, room));
    return chunk.size() <= room;
}

// Moves data between the child's pipes and the result until both outputs end, or until the
// run is given up (a time-out or too much output).
void pump(Fd& in, Fd& out, Fd& err, std::string_view input, const ProcessOptions& options,
          Deadlines& deadlines, ProcessResult& result)
{
    LineSplitter out_lines(options.on_stdout_line);
    LineSplitter err_lines(options.on_stderr_line);
    std::array<char, 65536> buffer{};
    auto given_up = [&] { return result.timed_out || result.output_exceeded; };
    std::optional<Clock::time_point> drain_until;
    while (out.valid() || err.valid()) {
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        auto add = [&](Fd& fd, short events) {
            if (fd.valid()) {
                fds[n++] = pollfd{fd.get(), events, 0};
            }
        };
        add(out, POLLIN);
        add(err, POLLIN);
        add(in, POLLOUT);
        // Once given up, a grandchild that kept the pipes open must not hold the call.
        auto until = given_up() ? drain_until : deadlines.next();
        int ready = ::poll(fds.data(), n, poll_wait_ms(until));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready == 0 && given_up()) {
            break;
        }
        if (ready == 0 && until) {
            give_up(options, result, true);
            if (options.on_timeout == ProcessOptions::OnTimeout::leave_running) {
                break;
            }
            drain_until = Clock::now() + std::chrono::milliseconds(2000);
            in.reset();
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (in.valid() && fds[i].fd == in.get()) {
                ssize_t w = ::write(in.get(), input.data(), input.size());
                if (w > 0) {
                    input.remove_prefix(static_cast<size_t>(w));
                }
                if ((w < 0 && errno != EINTR && errno != EAGAIN) || input.empty()) {
                    in.reset();
                }
                continue;
            }
            bool is_out = out.valid() && fds[i].fd == out.get();
            Fd& fd = is_out ? out : err;
            ssize_t r = ::read(fd.get(), buffer.data(), buffer.size());
            if (r > 0) {
                if (given_up()) {
                    continue; // draining only
                }
                deadlines.last_output = Clock::now();
                std::string_view chunk(buffer.data(), static_cast<size_t>(r));
                bool kept = collect(is_out ? result.out : result.err, chunk, options.output_cap);
                (is_out ? out_lines : err_lines).feed(chunk);
                if (!kept) {
                    give_up(options, result, false);
                    drain_until = Clock::now() + std::chrono::milliseconds(2000);
                    in.reset();
                }
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        }
    }
    out_lines.finish();
    err_lines.finish();
}

void reap_in_background(pid_t pid)
{
    std::thread([pid] {
        int status = 0;
        wait_for(pid, status);
    }).detach();
}

// Waits for the child's exit until the deadline; answers its status, or none once time is up.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline)
{
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::optional<int> exited;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exited = status;
            break;
        }
        if (r < 0 && errno != EINTR) {
            exited = -1; // reaped elsewhere: nothing is left to wait for
            break;
        }
        int ms = poll_wait_ms(deadline);
        if (ms == 0) {
            break;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
        }
    }
    if (pidfd >= 0) {
        ::close(pidfd);
    }
    return exited;
}

// Waits for the child's exit; once its outputs are closed only the whole-run limit is left to
// watch, and it holds there too.
void wait_exit(const ProcessOptions& options, const Deadlines& deadlines, ProcessResult& result)
{
    bool leave = options.on_timeout == ProcessOptions::OnTimeout::leave_running;
    if (deadlines.whole && !result.timed_out && !result.output_exceeded) {
        if (auto status = wait_until(result.pid, *deadlines.whole)) {
            if (*status >= 0) {
                record_status(*status, result);
            }
            return;
        }
        give_up(options, result, true);
    }
    if (result.timed_out && leave) {
        reap_in_background(result.pid);
        return;
    }
    int status = 0;
    if (wait_for(result.pid, status) == result.pid) {
        record_status(status, result);
    }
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
        if (dir.empty() || dir.front() != '/') {
            continue; // never the working folder, nor a folder named from it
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
    // Nothing else of this process reaches the child: not the page's sockets, not another
    // child's pipes, not a file some other thread has open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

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
    Deadlines deadlines = deadlines_of(options);
    pump(in->write, out->read, err->read, input, options, deadlines, result);
    wait_exit(options, deadlines, result);
    return result;
}

void ignore_sigpipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace util
