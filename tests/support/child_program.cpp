/*
 * Starts a program with posix_spawn, its standard output and error on pipes, and blocks until the
 * output matches the ready pattern. After that the output pipe is closed, so the child should
 * write nothing more there, while the error pipe stays open and is drained on demand. The exit
 * status is collected once and kept in m_status, which also tells the destructor whether there is
 * still a process to kill.
 */
#include "support/child_program.hpp"

#include "support/eventually.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testing_support {

namespace {

// The pointers lead into the strings' own buffers, so `texts` must outlive the result and stay
// unchanged until the spawn. The closing null is how argv and envp mark their end.
std::vector<char*> c_strings(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (auto& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

} // namespace

std::map<std::string, std::string> ChildProgram::current_environment()
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // Only the first '=' splits: "A=b=c" gives "A" and "b=c".
        auto eq = entry.find('=');
        vars[entry.substr(0, eq)] = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    }
    return vars;
}

ChildProgram::ChildProgram(Options options)
{
    std::vector<std::string> env_texts;
    for (auto& [k, v] : options.env) {
        env_texts.push_back(k + "=" + v);
    }
    auto envp = c_strings(env_texts);
    std::string program = options.program.string();
    std::vector<std::string> argv_texts = {program};
    argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
    auto argv = c_strings(argv_texts);

    int out[2];
    int err[2];
    // O_CLOEXEC keeps the child from inheriting the pipe ends themselves; the copies that dup2
    // makes as 1 and 2 do not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (options.cwd) {
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    }
    int rc = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The write ends are closed next because out[0] would report no hang-up while this process
    // still held one.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("could not start " + program);
    }
    m_err_fd = err[0];
    ::fcntl(m_err_fd, F_SETFL, O_NONBLOCK);

    // Read standard output until the ready line arrives.
    std::string text;
    std::smatch m;
    auto deadline = std::chrono::steady_clock::now() + options.ready_timeout;
    while (!std::regex_search(text, m, options.ready)) {
        pollfd p{out[0], POLLIN, 0};
        // Each poll lasts at most 200 ms, so the deadline is checked even when the child stays
        // silent.
        if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 200) < 0) {
            break;
        }
        char buf[4096];
        ssize_t n = (p.revents & (POLLIN | POLLHUP)) ? ::read(out[0], buf, sizeof buf) : 0;
        if (n < 0 || (n == 0 && (p.revents & POLLHUP))) {
            break;
        }
        text.append(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    ::close(out[0]);
    // Leaving the loop early means the last search failed, which empties `m`. The child is killed
    // and reaped here because a constructor that throws gets no destructor call.
    if (m.empty()) {
        ::kill(m_pid, SIGKILL);
        wait_exit(std::chrono::seconds(5));
        throw std::runtime_error(program + " printed no ready line: " + text + stderr_text());
    }
    for (const auto& group : m) {
        m_groups.push_back(group.str());
    }
}

ChildProgram::~ChildProgram()
{
    // Once a status is known the id has been reaped and may belong to another process, so no
    // signal is sent.
    if (!m_status) {
        ::kill(m_pid, SIGKILL);
        wait_exit(std::chrono::seconds(5));
    }
    if (m_err_fd >= 0) {
        ::close(m_err_fd);
    }
}

std::optional<int> ChildProgram::wait_exit(std::chrono::milliseconds timeout)
{
    eventually(
        [this] {
            int status = 0;
            if (!m_status && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            return m_status.has_value();
        },
        timeout, std::chrono::milliseconds(20));
    return m_status;
}

std::string ChildProgram::stderr_text() const
{
    char buf[4096];
    ssize_t n;
    while (m_err_fd >= 0 && (n = ::read(m_err_fd, buf, sizeof buf)) > 0) {
        m_err.append(buf, static_cast<size_t>(n));
    }
    return m_err;
}

pid_t ended_process_id()
{
    pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

} // namespace testing_support
