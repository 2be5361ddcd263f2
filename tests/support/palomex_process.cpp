#include "support/palomex_process.hpp"

#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

std::filesystem::path PalomexProcess::binary()
{
    return std::filesystem::path(PALOMEX_BINARY_DIR) / "src" / "palomex";
}

PalomexProcess::PalomexProcess(const std::filesystem::path& home, std::map<std::string, std::string> env,
                               std::vector<std::string> args)
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Nothing of the real home, and no session bus: the secret store falls back to memory.
    vars.erase("XDG_DATA_HOME");
    vars.erase("DBUS_SESSION_BUS_ADDRESS");
    vars.erase("DISPLAY");
    vars["HOME"] = home.string();
    for (auto& [k, v] : env) {
        vars[k] = v;
    }
    std::vector<std::string> env_texts;
    for (auto& [k, v] : vars) {
        env_texts.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& t : env_texts) {
        envp.push_back(t.data());
    }
    envp.push_back(nullptr);
    std::string program = binary().string();
    std::vector<std::string> argv_texts = {program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_texts) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
    int rc = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("could not start palomex");
    }
    m_err_fd = err[0];
    ::fcntl(m_err_fd, F_SETFL, O_NONBLOCK);

    // Read standard output until the address line arrives.
    std::string text;
    std::smatch m;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::regex address(R"(running at http://127\.0\.0\.1:(\d+)/\?token=([A-Za-z0-9_-]+))");
    while (!std::regex_search(text, m, address)) {
        pollfd p{out[0], POLLIN, 0};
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
    if (m.empty()) {
        ::kill(m_pid, SIGKILL);
        throw std::runtime_error("palomex printed no address: " + text + stderr_text());
    }
    m_port = std::stoi(m[1]);
    m_token = m[2];
}

PalomexProcess::~PalomexProcess()
{
    if (!m_status) {
        ::kill(m_pid, SIGKILL);
        wait_exit(std::chrono::seconds(5));
    }
    if (m_err_fd >= 0) {
        ::close(m_err_fd);
    }
}

InvokeReply PalomexProcess::invoke(const std::string& name, const util::Json& args,
                                   const std::map<std::string, std::string>& headers) const
{
    httplib::Client client("127.0.0.1", m_port);
    client.set_read_timeout(120, 0);
    httplib::Headers h = {{"X-Palomex-Token", m_token}};
    for (const auto& [k, v] : headers) {
        h.erase(k);
        h.emplace(k, v);
    }
    auto res = client.Post("/invoke/" + name, h, util::dump_json(args), "application/json");
    if (!res) {
        return {0, nullptr};
    }
    InvokeReply reply{res->status, nullptr};
    auto parsed = util::Json::parse(res->body, nullptr, false);
    reply.body = parsed.is_discarded() ? util::Json(res->body) : parsed;
    return reply;
}

std::optional<int> PalomexProcess::wait_exit(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_status) {
        int status = 0;
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m_status;
}

std::string PalomexProcess::stderr_text() const
{
    char buf[4096];
    ssize_t n;
    while (m_err_fd >= 0 && (n = ::read(m_err_fd, buf, sizeof buf)) > 0) {
        m_err.append(buf, static_cast<size_t>(n));
    }
    return m_err;
}

} // namespace testing_support
