#pragma once

#include "platform/secret_store.hpp"
#include "services/app/app.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace testing_support {

// Clocks that a test moves by hand (from any thread: a fake sleep moves them while others read).
class FakeClock final : public util::Clock {
  public:
    std::int64_t now_ms() const override { return m_now_ms.load(); }
    std::chrono::steady_clock::time_point steady_now() const override { return m_steady.load(); }
    void advance(std::chrono::milliseconds by)
    {
        m_now_ms += by.count();
        auto steady = m_steady.load();
        while (!m_steady.compare_exchange_weak(steady, steady + by)) {
        }
    }
    void set_now_ms(std::int64_t ms) { m_now_ms = ms; }

  private:
    std::atomic<std::int64_t> m_now_ms = 1'700'000'000'000;
    std::atomic<std::chrono::steady_clock::time_point> m_steady{};
};

// An App over a temporary home folder, a recording shell and an in-memory secret store.
// Nothing of the real home folder is touched.
struct TestApp {
    TempDir root;
    std::filesystem::path home = root / "home";
    FakeShell shell{root / "resources"};
    std::unique_ptr<platform::SecretStore> secrets = platform::make_memory_secret_store();
    FakeClock clock;
    std::unique_ptr<services::App> app;

    TestApp();
    explicit TestApp(platform::SystemPaths paths);
    // An App whose service is at the origin (a FakeService).
    explicit TestApp(const std::string& service_origin);
    ~TestApp();

    // The paths a TestApp uses: home, data folder and mount roots inside `root`.
    static platform::SystemPaths default_paths(const std::filesystem::path& root);
    services::App& operator*() { return *app; }
    // Makes the App (again, in place of one made before); `qc_scripts_key` is the build's key of
    // the QC-script bundle.
    void init(platform::SystemPaths paths, std::string service_origin = "http://127.0.0.1:9",
              std::string qc_scripts_key = {});
    services::App* operator->() { return app.get(); }
};

} // namespace testing_support
