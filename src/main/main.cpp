#include "main/dispatcher.hpp"
#include "main/setup.hpp"
#include "platform/browser_shell.hpp"
#include "platform/deep_links.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/quit_signals.hpp"
#include "platform/secret_store.hpp"
#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/dropbox/dropbox.hpp"
#include "services/import/partial_copies.hpp"
#include "services/tools/editing_tools.hpp"
#include "services/tools/managed_python.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/sigpipe.hpp"
#include "util/url.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The compiled-in origin; a test build may be pointed at a loopback fake instead.
std::string service_origin()
{
#ifdef PALOMEX_TEST_BUILD
    if (const char* origin = std::getenv("PALOMEX_TEST_SERVICE_ORIGIN");
        origin != nullptr && *origin != '\0') {
        if (auto loopback = util::url::loopback_origin(origin)) {
            return *loopback;
        }
        util::log("shell", "ignoring PALOMEX_TEST_SERVICE_ORIGIN: only a loopback origin is allowed");
    }
#endif
    return PALOMEX_SERVICE_ORIGIN;
}

// A test build may shorten every child's time limits, so that tests of hanging children are quick.
void scale_child_time_limits_for_tests()
{
#ifdef PALOMEX_TEST_BUILD
    if (const char* scale = std::getenv("PALOMEX_TEST_CHILD_TIME_SCALE"); scale != nullptr) {
        util::scale_child_time_limits(std::strtod(scale, nullptr));
    }
#endif
}

// The compiled-in update-signing key; a test build may take the key of a test's own feed.
std::string update_public_key()
{
#ifdef PALOMEX_TEST_BUILD
    if (const char* key = std::getenv("PALOMEX_TEST_UPDATE_PUBLIC_KEY"); key != nullptr && *key != '\0') {
        return key;
    }
#endif
    return PALOMEX_UPDATE_PUBLIC_KEY;
}

// The compiled-in key of the QC-script bundle; a test build may take the key of a test's own.
std::string qc_scripts_public_key()
{
#ifdef PALOMEX_TEST_BUILD
    if (const char* key = std::getenv("PALOMEX_TEST_QC_SCRIPTS_PUBLIC_KEY"); key != nullptr && *key != '\0') {
        return key;
    }
#endif
    return PALOMEX_QC_SCRIPTS_PUBLIC_KEY;
}

// A test build is the demo when its starter says so (PALOMEX_TEST_DEMO=1).
bool started_as_demo()
{
#ifdef PALOMEX_TEST_BUILD
    const char* demo = std::getenv("PALOMEX_TEST_DEMO");
    return demo != nullptr && std::string_view(demo) == "1";
#else
    return false;
#endif
}

#ifdef PALOMEX_TEST_BUILD
// Every field of the private Python's configuration, from the JSON file a test wrote for its
// own archive.
util::Result<services::managed_python::ManagedPythonConfig> read_test_python_config(const char* file)
{
    auto text = PALOMEX_TRY(util::read_file(file));
    auto json = PALOMEX_TRY(util::parse_json_strict(text));
    PALOMEX_TRY_STATUS(util::expect_object(json, "an object"));
    services::managed_python::ManagedPythonConfig config;
    config.archive_url = PALOMEX_TRY(util::get_string(json, "archive_url"));
    config.archive_size = PALOMEX_TRY(util::get_unsigned(json, "archive_size"));
    config.archive_sha256 = PALOMEX_TRY(util::get_string(json, "archive_sha256"));
    config.lock_text = PALOMEX_TRY(util::get_string(json, "lock_text"));
    config.model_repo = PALOMEX_TRY(util::get_string(json, "model_repo"));
    config.model_revision = PALOMEX_TRY(util::get_string(json, "model_revision"));
    for (auto& [name, digest] : PALOMEX_TRY(util::get_optional_text_map(json, "model_files"))) {
        config.model_files.emplace_back(name, digest);
    }
    config.curl = PALOMEX_TRY(util::get_string(json, "curl"));
    config.tar = PALOMEX_TRY(util::get_string(json, "tar"));
    config.poll_interval = std::chrono::milliseconds(PALOMEX_TRY(util::get_unsigned(json, "poll_ms")));
    return config;
}
#endif

// A test build may set the private Python up from a test's own archive
// (PALOMEX_TEST_PYTHON_CONFIG names its configuration).
void take_test_python_config([[maybe_unused]] services::App& app)
{
#ifdef PALOMEX_TEST_BUILD
    const char* file = std::getenv("PALOMEX_TEST_PYTHON_CONFIG");
    if (file == nullptr || *file == '\0') {
        return;
    }
    auto config = read_test_python_config(file);
    if (!config) {
        util::log("shell", "ignoring PALOMEX_TEST_PYTHON_CONFIG: {}", config.error());
        return;
    }
    services::managed_python::set_config(app, std::move(*config));
#endif
}

// A test build may take another Python for this system's own (PALOMEX_TEST_SYSTEM_PYTHON), to
// show a Python that lacks a package.
void take_test_system_python([[maybe_unused]] services::App& app)
{
#ifdef PALOMEX_TEST_BUILD
    if (const char* python = std::getenv("PALOMEX_TEST_SYSTEM_PYTHON");
        python != nullptr && *python != '\0') {
        auto tools = services::photo_qc::system_editing_tools(app);
        tools.python = python;
        services::photo_qc::set_system_editing_tools(app, std::move(tools));
    }
#endif
}

// A test build may keep its diagnostic files out of the shared /tmp, and watch a folder of
// its own for cards.
void redirect_diagnostics([[maybe_unused]] platform::SystemPaths& paths)
{
#ifdef PALOMEX_TEST_BUILD
    if (const char* dir = std::getenv("PALOMEX_TEST_DIAGNOSTICS_DIR"); dir != nullptr && *dir != '\0') {
        paths.diagnostics_dir = dir;
    }
    if (const char* root = std::getenv("PALOMEX_TEST_MOUNT_ROOT"); root != nullptr && *root != '\0') {
        paths.mount_roots = {root};
    }
#endif
}

// The desktop panel where there is a display to show it on; otherwise (and in tests, which
// start the program without one) the page is served to a browser.
platform::WindowShell* make_shell(const platform::SystemPaths& paths)
{
    std::filesystem::path page = paths.resource_dir / "frontend";
    if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
        std::filesystem::path data =
            paths.app_data.value_or(std::filesystem::temp_directory_path() / "palomex");
        if (auto gtk = platform::GtkShell::create({paths.resource_dir, page, data / "webview", true})) {
            return gtk.release();
        }
        util::log("shell", "the display could not be opened; serving the page to a browser instead");
    }
    return new platform::BrowserShell({paths.resource_dir, page, 0});
}

std::vector<std::string> app_links(int argc, char** argv)
{
    std::vector<std::string> links;
    for (int i = 1; i < argc; ++i) {
        if (platform::is_app_link(argv[i])) {
            links.emplace_back(argv[i]);
        }
    }
    return links;
}

// Links handed over by later launches reach the shell from here on; a later launch without a
// link asks for the window instead.
void receive_links(platform::WindowShell& shell, const std::filesystem::path& socket)
{
    auto listener = platform::DeepLinkListener::start(socket, [&shell](util::Json urls) {
        if (urls.empty()) {
            shell.show_and_focus_main_window();
        } else {
            shell.report_deep_links(std::move(urls));
        }
    });
    if (!listener) {
        util::log("shell", "links opened in the browser won't reach this window: {}", listener.error());
        return;
    }
    (void)listener->release();
}

// With another Palomex already running on this data folder, this launch hands it the links
// (or, without any, asks it to show itself) and ends, whatever became of them: two of them
// would overwrite each other's settings and records.
void leave_to_running_instance(const std::filesystem::path& socket, const std::vector<std::string>& links)
{
    auto handed = platform::hand_over_links(socket, links);
    if (!handed) {
        util::log("shell", "Palomex is already running, and did not take {}: {}",
                  links.empty() ? "the request to show itself" : "the link", handed.error());
    }
    std::fflush(nullptr);
    std::_Exit(handed ? 0 : 1);
}

// The last thing every end of the program does: the Dropbox client an import froze runs again,
// the last setting change is written, no child is left running behind the program, and no
// half-copied file of an import is left in the shoots to sync to the team.
void finish(services::App& app)
{
    services::dropbox::resume_for_exit(app);
    services::config_store::flush(app);
    util::end_children();
    services::import::remove_partial_copies_for_exit(app);
    std::fflush(nullptr);
}

// Logging out, shutting down, `kill`, Ctrl-C and a closed terminal quit the program as the menu
// does, whatever the main loop is busy with.
void quit_on_signals(services::App& app)
{
    auto installed = platform::quit_on_signals([&app](int signal) {
        util::log("shell", "quitting on signal {}", signal);
        finish(app);
        std::_Exit(0);
    });
    if (!installed) {
        util::log("shell", "a signal to quit will end the program at once: {}", installed.error());
    }
}

[[noreturn]] void run(const std::vector<std::string>& links)
{
    util::ignore_sigpipe();
    scale_child_time_limits_for_tests();
    auto paths = platform::SystemPaths::from_environment();
    redirect_diagnostics(paths);
    std::optional<std::filesystem::path> socket;
    if (paths.app_data) {
        if (auto prepared = platform::prepare_app_data(paths); !prepared) {
            util::log("shell", "{}", prepared.error());
        }
        socket = *paths.app_data / platform::k_link_socket_name;
        auto held = platform::hold_instance_lock(*paths.app_data);
        if (!held) {
            util::log("shell", "can't tell whether Palomex is already running: {}", held.error());
        } else if (!*held) {
            leave_to_running_instance(*socket, links);
        }
    }
    // Nothing here is destroyed: detached background threads use the shell and the App until
    // the process ends, so the process ends without running destructors under them.
    auto* shell = make_shell(paths);
    if (socket) {
        receive_links(*shell, *socket);
    }
    if (!links.empty()) {
        shell->report_deep_links(util::Json(links));
    }
    auto* secrets = platform::make_system_secret_store().release();
    services::AppOptions options;
    options.paths = paths;
    options.service_origin = service_origin();
    options.update_public_key = update_public_key();
    options.qc_scripts_public_key = qc_scripts_public_key();
    options.demo = started_as_demo();
    auto* app = new services::App(*shell, *secrets, std::move(options));
    take_test_python_config(*app);
    take_test_system_python(*app);
    quit_on_signals(*app);
    auto* registry = new commands::Registry(startup::build_registry());
    shell->set_command_handler(
        [app, registry](platform::CommandMessage& message) { return registry->dispatch(*app, message); });
    int code = shell->run([app] { startup::setup(*app); });
    finish(*app);
    std::_Exit(code);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        run(app_links(argc, argv));
    } catch (const std::exception& e) {
        util::log("shell", "start-up failed: {}", e.what());
    }
    std::fflush(nullptr);
    std::_Exit(1);
}
