/*
 * Starts the palomex binary under a home folder chosen by the test and talks to it over HTTP on
 * loopback. The constructor builds the child's environment, lets ChildProgram match the line that
 * announces the address, and keeps the port and token from it for later calls of invoke. For
 * launches that end by themselves, run_once uses the same environment but looks for no address.
 */
#include "support/palomex_process.hpp"

#include "util/text.hpp"

#include <future>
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
    vars.erase("XDG_CONFIG_HOME");
    vars.erase("DBUS_SESSION_BUS_ADDRESS");
    vars.erase("DISPLAY");
    // With the XDG folders unset, a program that follows the XDG rules uses their defaults below
    // HOME, such as .local/share, where k_home_data points.
    vars["HOME"] = home.string();
    // Applied last, so a caller can put back a variable erased above, such as DISPLAY.
    for (const auto& [k, v] : env) {
        vars[k] = v;
    }
    return vars;
}

std::filesystem::path PalomexProcess::relocated_binary(const std::filesystem::path& folder)
{
    namespace fs = std::filesystem;
    const fs::path built = binary().parent_path();
    fs::create_directories(folder / "resources");
    fs::copy_file(binary(), folder / "palomex", fs::copy_options::overwrite_existing);
    // The target is made absolute because a relative one would be resolved from the link's own
    // folder. create_symlink throws when the name is taken, so `folder` must not hold these links
    // yet.
    fs::create_symlink(fs::canonical(built / "frontend"), folder / "frontend");
    // The entries are linked one by one into a real folder; with a single link to the whole
    // folder, a file added by a test would land in the build tree.
    for (const auto& entry : fs::directory_iterator(fs::canonical(built / "resources"))) {
        fs::create_symlink(entry.path(), folder / "resources" / entry.path().filename());
    }
    return folder / "palomex";
}

util::Result<util::ProcessResult> PalomexProcess::run_once(const std::filesystem::path& home,
                                                           const std::map<std::string, std::string>& env,
                                                           std::vector<std::string> args,
                                                           std::chrono::milliseconds timeout)
{
    util::ProcessOptions run;
    run.program = binary().string();
    run.args = std::move(args);
    run.clear_env = true;
    for (const auto& [k, v] : environment(home, env)) {
        run.env[k] = v;
    }
    run.cwd = home;
    run.timeout = timeout;
    return util::run_process(run);
}

PalomexProcess::PalomexProcess(const std::filesystem::path& home, std::map<std::string, std::string> env,
                               std::vector<std::string> args, std::filesystem::path program)
{
    ChildProgram::Options options;
    options.program = std::move(program);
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
        // Headers may hold a name more than once, so the old value goes first; a test can thus
        // replace the token itself.
        h.erase(k);
        h.emplace(k, v);
    }
    auto res = client.Post("/invoke/" + name, h, util::dump_json(args), "application/json");
    // Status 0, which no HTTP reply carries, marks a request that got no reply.
    if (!res) {
        return {0, nullptr};
    }
    InvokeReply reply{res->status, nullptr};
    // Parsing without exceptions yields a discarded value for text that is not JSON; the body then
    // keeps that text as a JSON string.
    auto parsed = util::Json::parse(res->body, nullptr, false);
    reply.body = parsed.is_discarded() ? util::Json(res->body) : parsed;
    // Bytes come as base64 text; like the page's bridge, hand them on as the byte values.
    if (res->get_header_value("X-Palomex-Bytes") == "base64" && reply.body.is_string()) {
        // Text that is no base64 stays as it came, for the test to see.
        if (auto bytes = util::from_base64(reply.body.get<std::string>())) {
            reply.body = util::Json(*bytes);
        }
        reply.bytes_as_base64 = true;
    }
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

bool PalomexProcess::answers_within(std::chrono::seconds limit) const
{
    auto reply = std::async(std::launch::async, [this] { return invoke("config_get").status; });
    // A status other than 200 counts as no answer, including the 0 that invoke gives for a failed
    // request.
    return reply.wait_for(limit) == std::future_status::ready && reply.get() == 200;
}

} // namespace testing_support
