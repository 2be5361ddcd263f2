#include "util/process.hpp"

#include "util/file.hpp"
#include "util/sigpipe.hpp"
#include "util/unique_fd.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <shared_mutex>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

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

std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes,
                                           bool clear_env)
{
    std::map<std::string, std::string> vars;
    if (!clear_env) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string_view::npos) {
                vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
            }
        }
    }
    for (const auto& [name, value] : changes) {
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

// The children that must end with the program: their process ids, and whether each leads a
// process group of its own (whose every member goes with it).
class LiveChildren {
  public:
    // A child that a thread starts once the program is ending, or whose start was under way
    // when every child was killed, is killed at once.
    void add(pid_t pid, bool own_group)
    {
        std::lock_guard lock(m_mutex);
        if (m_ending) {
            kill(pid, own_group);
            return;
        }
        m_children[pid] = own_group;
    }

    void remove(pid_t pid)
    {
        std::lock_guard lock(m_mutex);
        m_children.erase(pid);
    }

    // Held while a child is started and listed: the program's end waits for a start under way,
    // so no child is left between its start and the list.
    std::shared_lock<std::shared_mutex> starting() { return std::shared_lock(m_starting); }

    void kill_all()
    {
        std::unique_lock starts(m_starting);
        std::lock_guard lock(m_mutex);
        m_ending = true;
        for (const auto& [pid, own_group] : m_children) {
            kill(pid, own_group);
        }
    }

  private:
    static void kill(pid_t pid, bool own_group)
    {
        if (own_group) {
            ::kill(-pid, SIGKILL);
        }
        ::kill(pid, SIGKILL);
    }

    std::shared_mutex m_starting;
    std::mutex m_mutex;
    std::map<pid_t, bool> m_children;
    bool m_ending = false;
};

// Never destroyed: a thread may start or collect a child while the process ends.
LiveChildren& live_children()
{
    static auto* children = new LiveChildren;
    return *children;
}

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
    std::optional<SteadyClock::time_point> whole;
    std::optional<std::chrono::milliseconds> idle;
    SteadyClock::time_point last_output = SteadyClock::now();

    std::optional<SteadyClock::time_point> next() const
    {
        std::optional<SteadyClock::time_point> n = whole;
        if (idle) {
            auto quiet = last_output + *idle;
            n = n ? std::min(*n, quiet) : quiet;
        }
        return n;
    }
};

std::atomic<double> g_time_limit_scale{1.0};

std::chrono::milliseconds scaled(std::chrono::milliseconds limit)
{
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        static_cast<double>(limit.count()) * g_time_limit_scale.load(std::memory_order_relaxed)));
}

Deadlines deadlines_of(const ProcessOptions& options)
{
    Deadlines d;
    if (options.timeout) {
        d.whole = SteadyClock::now() + scaled(*options.timeout);
    }
    if (options.idle_timeout) {
        d.idle = scaled(*options.idle_timeout);
    }
    return d;
}

int poll_wait_ms(const std::optional<SteadyClock::time_point>& until)
{
    if (!until) {
        return -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - SteadyClock::now());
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
    std::optional<SteadyClock::time_point> drain_until;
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
            drain_until = SteadyClock::now() + std::chrono::milliseconds(2000);
            in.reset();
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (in.valid() && fds[i].fd == in.get()) {
                ssize_t w = 0;
                {
                    SigpipeBlock child_may_have_gone;
                    w = ::write(in.get(), input.data(), input.size());
                }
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
                deadlines.last_output = SteadyClock::now();
                std::string_view chunk(buffer.data(), static_cast<size_t>(r));
                bool kept = collect(is_out ? result.out : result.err, chunk, options.output_cap);
                (is_out ? out_lines : err_lines).feed(chunk);
                if (!kept) {
                    give_up(options, result, false);
                    drain_until = SteadyClock::now() + std::chrono::milliseconds(2000);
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
std::optional<int> wait_until(pid_t pid, SteadyClock::time_point deadline)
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

void scale_child_time_limits(double factor)
{
    if (factor > 0.0 && factor <= 1.0) {
        g_time_limit_scale.store(factor, std::memory_order_relaxed);
    }
}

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

namespace {

// The program a child runs, looked up on the child's own PATH when it changes that.
Result<fs::path> locate(const std::string& name, const std::map<std::string, std::optional<std::string>>& env)
{
    std::optional<std::string_view> child_path;
    if (auto it = env.find("PATH"); it != env.end() && it->second) {
        child_path = *it->second;
    }
    auto program = find_program(name, child_path);
    if (!program) {
        return fail(fmt::format("{}: {}", name, std::strerror(ENOENT)));
    }
    return *program;
}

} // namespace

namespace {

// The argument and environment lists a child is started with, as exec wants them: made before
// the child is started, and never copied or moved, so that the pointers keep pointing at the texts.
struct ChildCommand {
    ChildCommand(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env, bool clear_env)
        : env_texts(child_environment(env, clear_env))
    {
        argv_texts.push_back(program);
        argv_texts.insert(argv_texts.end(), args.begin(), args.end());
        argv = c_strings(argv_texts);
        envp = c_strings(env_texts);
    }
    ChildCommand(const ChildCommand&) = delete;
    ChildCommand& operator=(const ChildCommand&) = delete;

    std::vector<std::string> argv_texts;
    std::vector<std::string> env_texts;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// In the child, between fork and exec: system calls only. Answers the errno that stopped it.
int exec_child(const SpawnOptions& options, const char* program, char* const* argv, char* const* envp,
               pid_t parent, int report)
{
    if (options.end_with_starter) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            return ESRCH;
        }
    }
    if (options.own_group && ::setpgid(0, 0) != 0) {
        return errno;
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (options.max_file_bytes) {
        // A write past the limit fails rather than killing the child, which then says so.
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = static_cast<rlim_t>(*options.max_file_bytes);
        limit.rlim_max = static_cast<rlim_t>(*options.max_file_bytes);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return errno;
        }
    }
    int null_in = ::open("/dev/null", O_RDONLY);
    int null_out = ::open("/dev/null", O_WRONLY);
    if (null_in < 0 || null_out < 0) {
        return errno;
    }
    int in = options.stdin_fd >= 0 ? options.stdin_fd : null_in;
    int out = options.stdout_fd >= 0 ? options.stdout_fd : null_out;
    int err = options.stderr_fd >= 0 ? options.stderr_fd : null_out;
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        return errno;
    }
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) {
        return errno;
    }
    // Nothing else of this process reaches the child; the report pipe closes itself at exec.
    if (report > 3) {
        ::close_range(3, static_cast<unsigned>(report - 1), 0);
    }
    ::close_range(static_cast<unsigned>(report + 1), ~0U, 0);
    ::execve(program, argv, envp);
    return errno;
}

// Forks and execs the child; its pid, or "{program}: {reason}" when it cannot be started.
Result<pid_t> fork_child(const SpawnOptions& options, const fs::path& program, const ChildCommand& command)
{
    auto report = make_pipe();
    if (!report) {
        return fail(fmt::format("{}: {}", options.program, std::strerror(errno)));
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        int error = exec_child(options, program.c_str(), command.argv.data(), command.envp.data(), parent,
                               report->write.get());
        (void)!::write(report->write.get(), &error, sizeof error);
        ::_exit(127);
    }
    if (pid < 0) {
        return fail(fmt::format("{}: {}", options.program, std::strerror(errno)));
    }
    report->write.reset();
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report->read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        wait_for(pid, status);
        return fail(fmt::format("{}: {}", options.program, std::strerror(error)));
    }
    return pid;
}

// Starts the child with posix_spawn, in its own process group, its standard streams on the pipes.
Result<pid_t> spawn_child(const ProcessOptions& options, const fs::path& program, const ChildCommand& command,
                          const Pipe& in, const Pipe& out, const Pipe& err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
    if (options.discard_output) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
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

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, command.argv.data(), command.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return fail(fmt::format("{}: {}", options.program, std::strerror(rc)));
    }
    return pid;
}

} // namespace

Result<ProcessResult> run_process(const ProcessOptions& options)
{
    auto program = PALOMEX_TRY(locate(options.program, options.env));

    auto in = make_pipe();
    auto out = make_pipe();
    auto err = make_pipe();
    if (!in || !out || !err) {
        return fail(fmt::format("{}: {}", options.program, std::strerror(errno)));
    }

    ChildCommand command(options.program, options.args, options.env, options.clear_env);
    ProcessResult result;
    // A child that may be left running on purpose (a browser started by an opener) stays; any
    // other ends with the program.
    bool ends_with_program = options.on_timeout == ProcessOptions::OnTimeout::kill;
    auto starting = live_children().starting();
    if (options.end_with_starter) {
        // posix_spawn cannot ask the kernel to end the child with its starter.
        SpawnOptions spawn;
        spawn.program = options.program;
        spawn.cwd = options.cwd;
        spawn.stdin_fd = in->read.get();
        spawn.stdout_fd = options.discard_output ? -1 : out->write.get();
        spawn.stderr_fd = options.discard_output ? -1 : err->write.get();
        spawn.end_with_starter = true;
        spawn.own_group = true;
        result.pid = PALOMEX_TRY(fork_child(spawn, program, command));
    } else {
        result.pid = PALOMEX_TRY(spawn_child(options, program, command, *in, *out, *err));
    }
    if (ends_with_program) {
        live_children().add(result.pid, true);
    }
    starting.unlock();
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
    if (ends_with_program) {
        live_children().remove(result.pid);
    }
    return result;
}

void end_children()
{
    live_children().kill_all();
}

Result<ChildProcess> ChildProcess::start(const SpawnOptions& options)
{
    fs::path program = PALOMEX_TRY(locate(options.program, options.env));
    ChildCommand command(options.program, options.args, options.env, options.clear_env);
    auto starting = live_children().starting();
    pid_t pid = PALOMEX_TRY(fork_child(options, program, command));
    live_children().add(pid, options.own_group);
    return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_status(other.m_status)
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        this->~ChildProcess();
        m_pid = std::exchange(other.m_pid, -1);
        m_status = other.m_status;
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGKILL);
        (void)wait();
    }
}

Result<std::optional<int>> ChildProcess::try_wait()
{
    if (m_status) {
        return m_status;
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        return fail(std::strerror(errno));
    }
    if (r == m_pid) {
        m_status = status;
        live_children().remove(m_pid);
    }
    return m_status;
}

int ChildProcess::wait()
{
    if (!m_status) {
        int status = 0;
        m_status = wait_for(m_pid, status) == m_pid ? status : -1;
        live_children().remove(m_pid);
    }
    return *m_status;
}

void ChildProcess::signal(int number) const
{
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, number);
    }
}

void append_output_lines(std::string_view bytes, std::vector<std::string>& lines)
{
    std::string text = to_valid_utf8(bytes);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
}

std::string wait_status_text(int status)
{
    if (WIFSIGNALED(status)) {
        const char* name = ::sigabbrev_np(WTERMSIG(status));
        return name != nullptr ? fmt::format("signal: {} (SIG{})", WTERMSIG(status), name)
                               : fmt::format("signal: {}", WTERMSIG(status));
    }
    return fmt::format("exit status: {}", WEXITSTATUS(status));
}

} // namespace util
