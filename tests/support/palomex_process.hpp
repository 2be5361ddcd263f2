#pragma once

#include "support/child_program.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The application data folder under the home folder a test gives the program.
inline const std::filesystem::path k_home_data = ".local/share/io.palomexhq.vezedovi";

// The reply of one command through the browser shell.
struct InvokeReply {
    int status = 0;
    util::Json body;
    // The answer was bytes, sent as base64 text (and `body` holds their values).
    bool bytes_as_base64 = false;
};

// The real `palomex` program, started with a temporary home and no session bus, talked to
// through its browser shell.
class PalomexProcess {
  public:
    // Starts the program with HOME set to `home` (plus `env` changes) and waits for its address.
    // The program is the built one unless another copy is given.
    explicit PalomexProcess(const std::filesystem::path& home, std::map<std::string, std::string> env = {},
                            std::vector<std::string> args = {}, std::filesystem::path program = binary());
    ~PalomexProcess();
    PalomexProcess(const PalomexProcess&) = delete;
    PalomexProcess& operator=(const PalomexProcess&) = delete;

    int port() const { return m_port; }
    pid_t pid() const { return m_child->pid(); }
    const std::string& token() const { return m_token; }

    // POSTs one command with the token (and the given extra headers).
    InvokeReply invoke(const std::string& name, const util::Json& args = util::Json::object(),
                       const std::map<std::string, std::string>& headers = {}) const;
    // Whether `config_get` answers within the limit: the program still serves its page.
    bool answers_within(std::chrono::seconds limit) const;

    // Waits for the process to end; answers its exit status, or none after the time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    // Everything it wrote to standard error so far.
    std::string stderr_text() const;

    static std::filesystem::path binary();

    // A copy of the program in `folder`, with the page and the helper scripts of the build
    // linked beside it, so that a test can put programs of its own among its resources.
    static std::filesystem::path relocated_binary(const std::filesystem::path& folder);

    // Runs the program once in the environment a PalomexProcess would have, for a launch that
    // is expected to end by itself; stopped after the time-out.
    static util::Result<util::ProcessResult> run_once(const std::filesystem::path& home,
                                                      const std::map<std::string, std::string>& env,
                                                      std::vector<std::string> args,
                                                      std::chrono::milliseconds timeout);

    // The environment a palomex child starts with: this one's, without the session bus, the
    // display and XDG_DATA_HOME, with HOME set to `home` and `env` applied.
    static std::map<std::string, std::string> environment(const std::filesystem::path& home,
                                                          const std::map<std::string, std::string>& env);

  private:
    std::unique_ptr<ChildProgram> m_child;
    int m_port = 0;
    std::string m_token;
};

} // namespace testing_support
