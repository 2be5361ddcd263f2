/*
 * Builds an application whose paths, clock, shell and secrets belong to the test. Every
 * constructor ends in init, which can be called again to restart the application over the same
 * folder and secrets.
 */
#include "support/test_app.hpp"

#include "services/app/config_store.hpp"

namespace fs = std::filesystem;

namespace testing_support {

platform::SystemPaths TestApp::default_paths(const fs::path& root)
{
    platform::SystemPaths paths;
    paths.home = root / "home";
    paths.app_data = root / "home" / ".local" / "share" / platform::k_bundle_id;
    paths.config_home = root / "home" / ".config";
    paths.exe_dir = root / "bin";
    paths.resource_dir = root / "resources";
    paths.mount_roots = {root / "media" / "user", root / "run-media" / "user"};
    paths.diagnostics_dir = root / "tmp";
    // Just the home and diagnostics folders are created; the other paths are merely named, so a
    // test that needs one makes it.
    fs::create_directories(*paths.home);
    fs::create_directories(paths.diagnostics_dir);
    return paths;
}

TestApp::TestApp()
{
    init(default_paths(root.path()));
}

TestApp::TestApp(platform::SystemPaths paths)
{
    init(std::move(paths));
}

TestApp::TestApp(const std::string& service_origin)
{
    init(default_paths(root.path()), service_origin);
}

void TestApp::init(platform::SystemPaths paths, std::string service_origin, std::string qc_scripts_key)
{
    // The earlier App goes before the new one is made, so two never share the same shell, secret
    // store and clock.
    app.reset();
    services::AppOptions options;
    options.qc_scripts_public_key = std::move(qc_scripts_key);
    options.paths = std::move(paths);
    options.service_origin = std::move(service_origin);
    // The App gets a pointer to this object's clock, so moving the clock in a test moves the App's
    // time.
    options.clock = &clock;
    options.task_threads = 4;
    app = std::make_unique<services::App>(shell, *secrets, std::move(options));
}

TestApp::~TestApp()
{
    app.reset();
}

} // namespace testing_support
