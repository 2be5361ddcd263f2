/*
 * Gives tests a QC app whose surroundings are scripted. The constructor prepares the tools,
 * settings and photos, then routes notifications and the run hooks back into this object. The
 * cloud hook answers from two sets of paths, while the sleep hook moves the test clock and counts
 * its calls. One mutex guards the sets, the counter and the notices, so tests can change or read
 * them while a run calls the hooks.
 */
#include "support/qc_run_fixtures.hpp"

#include "platform/notifications.hpp"
#include "services/app/config_store.hpp"
#include "services/qc/run_hooks.hpp"
#include "support/editing_tools_fixtures.hpp"
#include "support/lightroom_fixtures.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;

namespace testing_support {

QcRunFixture::QcRunFixture()
{
    ::unsetenv("PALOMEX_QC_PYTHON");
    ::unsetenv("PALOMEX_QC_SCRIPTS");
    install_ready_python(*t);
    beat(t);
    services::config_store::set_api_key(*t, "key-1");
    services::config_store::set_value(*t, "dropboxRoot", dropbox.string());
    for (const char* name : {"IMG_0001.jpg", "IMG_0002.JPG"}) {
        write_text(shoot / name, "jpeg");
    }
    script(util::Json::object());
    platform::set_notification_sink([this](std::string_view title, std::string_view body) {
        std::lock_guard lock(m_mutex);
        m_notices.emplace_back(title, body);
    });
    // This is a copy: the changes below reach the app only through set_run_hooks at the end.
    auto hooks = services::photo_qc::run_hooks(*t);
    hooks.heartbeat_tick = std::chrono::milliseconds(10);
    hooks.watch.progress_gap = std::chrono::milliseconds(0);
    hooks.cloud_file = [this](const std::string& path) {
        std::lock_guard lock(m_mutex);
        if (m_online_only.contains(path)) {
            return services::photo_qc::CloudFile::online_only;
        }
        return m_downloaded.contains(path) ? services::photo_qc::CloudFile::local
                                           : services::photo_qc::CloudFile::no_answer;
    };
    hooks.sleep = [this](std::chrono::milliseconds duration) {
        t.clock.advance(duration);
        {
            std::lock_guard lock(m_mutex);
            ++m_sleeps;
        }
        // Signalled after the clock has moved and the lock is released, so a woken waiter sees the
        // new time and can take the mutex.
        m_changed.notify_all();
        // The test clock jumps the whole duration, but real time passes only 1 ms, enough to keep
        // a waiting loop from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    };
    services::photo_qc::set_run_hooks(*t, hooks);
}

QcRunFixture::~QcRunFixture()
{
    // The sink captured this fixture; a later notice would write to destroyed members.
    platform::set_notification_sink({});
}

void QcRunFixture::script(util::Json scenario)
{
    // Set on top of the caller's scenario, so its own "record" or "env_keys" would be replaced.
    scenario["record"] = record.string();
    scenario["env_keys"] = {"PYTHONUNBUFFERED"};
    put_fake_script(scripts, "run-qc.py", scenario);
}

void QcRunFixture::set_online_only(const fs::path& file, bool online_only)
{
    // A path is in at most one set. Clearing a file that was never marked moves nothing, so its
    // answer stays no_answer.
    std::lock_guard lock(m_mutex);
    if (online_only) {
        m_online_only.insert(file.string());
        m_downloaded.erase(file.string());
    } else if (m_online_only.erase(file.string()) > 0) {
        m_downloaded.insert(file.string());
    }
}

int QcRunFixture::cloud_sleeps() const
{
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

bool QcRunFixture::wait_for_cloud_sleeps(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // Counts from construction, not from this call: sleeps already passed satisfy it at once.
    // Returns false on timeout.
    return m_changed.wait_for(lock, timeout, [&] { return m_sleeps >= count; });
}

services::QcRun QcRunFixture::finished(const std::string& run_id)
{
    services::QcRun found;
    bool ended = eventually(
        [&] {
            for (const auto& run : services::photo_qc::qc_runs_snapshot(*t)) {
                if (run.id == run_id && run.status != services::QcRunStatus::running) {
                    found = run;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(60));
    // EXPECT lets the test go on, so after a timeout the caller gets a default QcRun.
    EXPECT_TRUE(ended) << "run " << run_id << " did not finish";
    return found;
}

std::vector<std::pair<std::string, std::string>> QcRunFixture::notices() const
{
    std::lock_guard lock(m_mutex);
    return m_notices;
}

services::QcRun in_house_run(std::string shoot, const fs::path& folder)
{
    services::QcRun run;
    run.id = "20260301-140509123";
    run.shoot = std::move(shoot);
    run.folder = folder.string();
    run.job_id = "ih_7";
    run.kind = "in_house";
    run.started_at = "2026-03-01T14:05:09+00:00";
    return run;
}

} // namespace testing_support
