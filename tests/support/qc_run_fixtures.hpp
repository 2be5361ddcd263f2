#pragma once

#include "services/jobs/qc_runs.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_process_state.hpp"
#include "support/test_app.hpp"
#include "util/json.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// An App ready for QC runs: the editing tools set up, the plug-in answering, the scripted
// stand-in shipped as "run-qc.py", a shoot folder of JPEG files under Dropbox, an API key, and
// run hooks with short intervals whose sleeps move the test's clock.
class QcRunFixture {
  public:
    QcRunFixture();
    ~QcRunFixture();
    QcRunFixture(const QcRunFixture&) = delete;
    QcRunFixture& operator=(const QcRunFixture&) = delete;

    FakeService service;
    TestApp t{service.origin()};
    // The development layout above the working folder would otherwise supply the real scripts.
    ScopedWorkingFolder working{t.root.path()};
    std::filesystem::path scripts = t.root / "resources" / "_up_" / "_up_" / "scripts" / "photo-qc";
    std::filesystem::path dropbox = t.home / "Dropbox";
    std::filesystem::path shoot = dropbox / "12 Elm Road";
    // Where the stand-in writes how it was started.
    std::filesystem::path record = t.root / "runs.jsonl";

    // The stand-in's scenario (tests/fixtures/fake_script.py), recording its command line.
    void script(util::Json scenario);
    // Marks a file online-only in Dropbox, or local once it was; files never marked have no
    // answer, as outside Dropbox.
    void set_online_only(const std::filesystem::path& file, bool online_only);
    // How many sleeps of the cloud wait have passed.
    int cloud_sleeps() const;
    bool wait_for_cloud_sleeps(int count, std::chrono::milliseconds timeout) const;

    // The run once it is no longer running (it fails the test after 60 s).
    services::QcRun finished(const std::string& run_id);
    std::vector<std::pair<std::string, std::string>> notices() const;

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::set<std::string> m_online_only;
    std::set<std::string> m_downloaded;
    int m_sleeps = 0;
    std::vector<std::pair<std::string, std::string>> m_notices;
};

// A running in-house run of the service's job "ih_7" on the folder, not yet recorded.
services::QcRun in_house_run(std::string shoot, const std::filesystem::path& folder);

} // namespace testing_support
