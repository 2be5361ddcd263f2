#pragma once

#include "util/json.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testing_support {

// The reply of one command through the browser shell.
struct InvokeReply {
    int status = 0;
    util::Json body;
};

// The real `palomex` program, started with a temporary home and no session bus, talked to
// through its browser shell.
class PalomexProcess {
public:
    // Starts the program with HOME set to `home` (plus `env` changes) and waits for its address.
    explicit PalomexProcess(const std::filesystem::path& home,
                            std::map<std::string, std::string> env = {},
                            std::vector<std::string> args = {});
    ~PalomexProcess();
    PalomexProcess(const PalomexProcess&) = delete;
    PalomexProcess& operator=(const PalomexProcess&) = delete;

    int port() const { return m_port; }
    const std::string& token() const { return m_token; }

    // POSTs one command with the token (and the given extra headers).
    InvokeReply invoke(const std::string& name, const util::Json& args = util::Json::object(),
                       const std::map<std::string, std::string>& headers = {}) const;

    // Waits for the process to end; answers its exit status, or none after the time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    // Everything it wrote to standard error so far.
    std::string stderr_text() const;

    static std::filesystem::path binary();

private:
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_token;
    int m_err_fd = -1;
    mutable std::string m_err;
    std::optional<int> m_status;
};

} // namespace testing_support
