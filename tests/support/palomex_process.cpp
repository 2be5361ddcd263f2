#include "support/palomex_process.hpp"

#include <httplib.h>
#include <regex>

namespace testing_support {

std::filesystem::path PalomexProcess::binary()
{
    return std::filesystem::path(PALOMEX_BINARY_DIR) / "src" / "palomex";
}

std::map<std::string, std::string> PalomexProcess::environment(const std::filesystem::path& home,
                                                               const std::map<std::string, std::string>& env)
{
    auto vars = ChildProgram::current_environment();
    // Nothing of the real home, and no session bus: the secret store falls back to memory.
    vars.erase("XDG_DATA_HOME");
    vars.erase("DBUS_SESSION_BUS_ADDRESS");
    vars.erase("DISPLAY");
    vars["HOME"] = home.string();
    for (const auto& [k, v] : env) {
        vars[k] = v;
    }
    return vars;
}

PalomexProcess::PalomexProcess(const std::filesystem::path& home, std::map<std::string, std::string> env,
                               std::vector<std::string> args)
{
    ChildProgram::Options options;
    options.program = binary();
    options.args = std::move(args);
    options.env = environment(home, env);
    options.cwd = home;
    options.ready = std::regex(R"(running at http://127\.0\.0\.1:(\d+)/\?token=([A-Za-z0-9_-]+))");
    m_child = std::make_unique<ChildProgram>(std::move(options));
    m_port = std::stoi(m_child->ready_groups().at(1));
    m_token = m_child->ready_groups().at(2);
}

PalomexProcess::~PalomexProcess() = default;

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
    return m_child->wait_exit(timeout);
}

std::string PalomexProcess::stderr_text() const
{
    return m_child->stderr_text();
}

} // namespace testing_support
