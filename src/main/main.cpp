#include "main/dispatcher.hpp"
#include "main/setup.hpp"
#include "platform/browser_shell.hpp"
#include "platform/secret_store.hpp"
#include "services/app.hpp"
#include "services/config_store.hpp"
#include "util/log.hpp"
#include "util/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

// The compiled-in origin; a test build may be pointed at a loopback fake instead.
std::string service_origin()
{
#ifdef PALOMEX_TEST_BUILD
    if (const char* origin = std::getenv("PALOMEX_TEST_SERVICE_ORIGIN"); origin != nullptr && *origin != '\0') {
        std::string text(origin);
        if (text.starts_with("http://127.0.0.1:") || text.starts_with("http://localhost:")) {
            return text;
        }
        util::log("shell", "ignoring PALOMEX_TEST_SERVICE_ORIGIN: only a loopback origin is allowed");
    }
#endif
    return PALOMEX_SERVICE_ORIGIN;
}

[[noreturn]] void run()
{
    util::ignore_sigpipe();
    auto paths = platform::SystemPaths::from_environment();
    // Nothing here is destroyed: detached background threads use the shell and the App until
    // the process ends, so the process ends without running destructors under them.
    auto* shell = new platform::BrowserShell({paths.resource_dir, paths.resource_dir / "frontend", 0});
    auto* secrets = platform::make_system_secret_store().release();
    services::AppOptions options;
    options.paths = paths;
    options.service_origin = service_origin();
    auto* app = new services::App(*shell, *secrets, std::move(options));
    auto* registry = new commands::Registry(startup::build_registry());
    shell->set_command_handler(
        [app, registry](platform::CommandMessage& message) { return registry->dispatch(*app, message); });
    int code = shell->run([app] { startup::setup(*app); });
    services::config_store::flush(*app);
    std::fflush(nullptr);
    std::_Exit(code);
}

} // namespace

int main()
{
    try {
        run();
    } catch (const std::exception& e) {
        util::log("shell", "start-up failed: {}", e.what());
    }
    std::fflush(nullptr);
    std::_Exit(1);
}
