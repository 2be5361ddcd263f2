#pragma once

#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <filesystem>
#include <string>

namespace testing_support {

// Attached iPhones for a test: the real helper script, installed in the TestApp's resource
// folder and run by /usr/bin/python3, with a folder standing in for the phones. Sets and
// clears PALOMEX_QC_PYTHON and the helper's stand-in variable.
class IPhoneStandIn {
  public:
    explicit IPhoneStandIn(TestApp& app);
    ~IPhoneStandIn();
    IPhoneStandIn(const IPhoneStandIn&) = delete;
    IPhoneStandIn& operator=(const IPhoneStandIn&) = delete;

    // Attaches a phone; answers its folder (its "DCIM" is inside).
    std::filesystem::path attach(const std::string& udid, const std::string& name);
    void detach(const std::string& udid);
    // Puts a file on a phone at its device path (under "/DCIM/"), modified `age_seconds` ago.
    std::filesystem::path add_file(const std::string& udid, const std::string& device_path,
                                   long long age_seconds = 60, const std::string& content = "video");

    // Replaces the helper with a script that prints `reply` and exits with `status`,
    // recording each run's arguments in runs_log().
    void replace_helper(const std::string& reply, int status = 0);
    std::filesystem::path runs_log() const { return m_phones / ".runs"; }
    std::filesystem::path helper_path() const;

  private:
    TestApp& m_app;
    TempDir m_dir;
    std::filesystem::path m_phones;
};

} // namespace testing_support
