/*
 * Runs one Node script from frontend/e2e as a child process whose environment is built here from
 * the caller's two maps, plus the two variables that tell it where the program answers and where
 * its pictures go.
 */
#include "support/page_flow.hpp"

#include "support/palomex_process.hpp"

#include <fmt/core.h>

namespace fs = std::filesystem;

namespace testing_support {

fs::path page_artefacts()
{
    return fs::path(PALOMEX_BINARY_DIR) / "test-artefacts" / "page";
}

util::Result<util::ProcessResult> run_page_flow(const std::string& script, const PalomexProcess& palomex,
                                                const std::map<std::string, std::string>& program_env,
                                                const std::map<std::string, std::string>& flow_env,
                                                std::chrono::milliseconds timeout)
{
    fs::path frontend = fs::path(PALOMEX_SOURCE_DIR) / "frontend";
    util::ProcessOptions flow;
    flow.program = "node";
    flow.args = {(frontend / "e2e" / script).string()};
    flow.cwd = frontend;
    flow.clear_env = true;
    // The flow's variables are laid over the program's, so a key found in both maps takes its
    // value from flow_env.
    for (const auto* vars : {&program_env, &flow_env}) {
        for (const auto& [k, v] : *vars) {
            flow.env[k] = v;
        }
    }
    // Set after both maps, so that neither can replace the address or the artefact folder.
    flow.env["PALOMEX_ADDRESS"] =
        fmt::format("http://127.0.0.1:{}/?token={}", palomex.port(), palomex.token());
    flow.env["PALOMEX_ARTEFACTS"] = page_artefacts().string();
    flow.timeout = timeout;
    return util::run_process(flow);
}

} // namespace testing_support
