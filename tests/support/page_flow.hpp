#pragma once

#include "util/process.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace testing_support {

class PalomexProcess;

// Where the browser flows keep their screenshots: test-artefacts/page in the build tree.
std::filesystem::path page_artefacts();

// Runs one browser flow of frontend/e2e (a Node script driving Chromium) against the running
// program's browser shell. The script runs in `program_env` (the environment the program was
// started with, so that a second launch from the script finds it) plus `flow_env`, and is
// given PALOMEX_ADDRESS (the shell's address with its token) and PALOMEX_ARTEFACTS.
util::Result<util::ProcessResult> run_page_flow(const std::string& script, const PalomexProcess& palomex,
                                                const std::map<std::string, std::string>& program_env,
                                                const std::map<std::string, std::string>& flow_env,
                                                std::chrono::milliseconds timeout);

} // namespace testing_support
