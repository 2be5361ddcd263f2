#pragma once

#include "support/child_program.hpp"
#include "util/json.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

// The fake-service program, started with a script (see FakeService::load_script) for tests
// that start the real application.
class FakeServiceProcess {
  public:
    FakeServiceProcess(const std::filesystem::path& folder, const util::Json& script);

    // "http://127.0.0.1:PORT".
    const std::string& origin() const { return m_origin; }
    // What its control paths ask for (FakeService::control_token), for a browser flow that
    // scripts it.
    const std::string& control_token() const { return m_control_token; }
    // Its process, for a test that takes the service down.
    pid_t pid() const { return m_child->pid(); }
    // Every request it received, as RecordedRequest::to_json gives them.
    util::Json requests() const;
    util::Json requests_to(std::string_view method, std::string_view path) const;
    // The requests to the endpoint once there are any, or none when none came within the time.
    util::Json requests_once_sent(std::string_view method, std::string_view path,
                                  std::chrono::milliseconds within) const;

    static std::filesystem::path binary();

    // One booking as the service lists it: its times, and an address line at a position.
    static util::Json booking(const std::string& id, const std::string& start, const std::string& end,
                              const std::string& line1, double lat, double lng);

  private:
    std::unique_ptr<ChildProgram> m_child;
    std::string m_origin;
    std::string m_control_token;
};

// One entry of a fake service program's script's "endpoints": `method` `path` answers `status`
// with `json`.
util::Json endpoint(const char* method, const char* path, int status, util::Json json);

} // namespace testing_support
