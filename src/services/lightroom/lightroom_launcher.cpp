#include "services/lightroom/lightroom_launcher.hpp"

#include "platform/notifications.hpp"
#include "services/app/app.hpp"
#include "services/lightroom/editor_check.hpp"
#include "services/lightroom/lightroom_desktop.hpp"
#include "services/lightroom/lightroom_heartbeat.hpp"
#include "services/lightroom/lr_plugin_install.hpp"
#include "util/file.hpp"
#include "util/guarded.hpp"
#include "util/text.hpp"

#include <chrono>
#include <fmt/core.h>
#include <optional>

namespace fs = std::filesystem;

namespace services::lightroom_launcher {

namespace {

using namespace std::chrono_literals;

constexpr auto k_opening_grace = 180s;
constexpr auto k_reopen_after = 1800s;

// The last attempt to open Lightroom, behind the launcher lock.
struct LaunchThrottle {
    std::optional<std::chrono::steady_clock::time_point> last_attempt;
    // The user has been told how that attempt went.
    bool told = false;
    // Without Lightroom: when the user was last told what the scripts lack here.
    std::optional<std::chrono::steady_clock::time_point> told_missing;
};
using Throttle = util::Guarded<LaunchThrottle>;

bool regular_file(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string read_note(const fs::path& note)
{
    auto text = util::read_file(note);
    return text ? std::string(util::trim(*text)) : std::string();
}

// Notes the catalog Lightroom has open, so that a later opening opens the same one.
void remember_catalog(App& app)
{
    std::string catalog(util::trim(lr_plugin_install::lightroom_prefs_value(app, "libraryToLoad20")));
    if (catalog.size() <= 5 || !catalog.ends_with(".lrcat") || !regular_file(catalog)) {
        return;
    }
    fs::path note = catalog_note_path(app);
    auto present = util::read_file(note);
    if (present && util::trim(*present) == catalog) {
        return;
    }
    // A note that cannot be written only means Lightroom opens its own choice next time.
    (void)util::write_record_atomic(note, catalog);
}

// The catalog to open with Lightroom: the noted one, when it names an existing file by an
// absolute path (an argument that begins with "-" would be read as an option).
std::vector<fs::path> noted_catalog(const App& app)
{
    fs::path catalog(read_note(catalog_note_path(app)));
    if (catalog.is_absolute() && regular_file(catalog)) {
        return {catalog};
    }
    return {};
}

LaunchResult open_lightroom(App& app, LaunchThrottle& throttle, std::string_view name)
{
    auto& tools = app.state<jobs::DesktopTools>();
    const bool running = jobs::running_lightroom(app).has_value();
    platform::LaunchRequest request;
    request.background = true;
    if (!running) {
        request.documents = noted_catalog(app);
    }
    auto opened = tools.launcher->open(jobs::k_lightroom_bundle_id, request);
    throttle.last_attempt = app.clock().steady_now();
    if (!opened) {
        throttle.told = true;
        platform::show_notification("Couldn't open Lightroom",
                                    fmt::format("{} is waiting. Is Lightroom Classic installed?", name));
        return LaunchResult::failed;
    }
    throttle.told = false;
    if (!running) {
        platform::show_notification("Opening Lightroom", fmt::format("{} is waiting to be processed", name));
    }
    return LaunchResult::opening;
}

} // namespace

LaunchResult ensure_lightroom_open(App& app, std::string_view name, std::string_view script)
{
    auto& throttle = app.state<Throttle>();
    if (!jobs::lightroom_found(app)) {
        auto missing = photo_qc::scripts_editor_missing(app, script);
        auto held = throttle.lock();
        if (!missing) {
            held->told_missing.reset();
            return LaunchResult::ready;
        }
        auto now = app.clock().steady_now();
        if (!held->told_missing || now - *held->told_missing >= k_reopen_after) {
            held->told_missing = now;
            platform::show_notification("Editing tools aren't ready",
                                        fmt::format("{} is waiting. {}", name, *missing));
        }
        return LaunchResult::failed;
    }
    if (photo_qc::lightroom_plugin_alive(app)) {
        throttle.lock()->last_attempt.reset();
        remember_catalog(app);
        return LaunchResult::ready;
    }
    // Held while Lightroom is looked for and opened, so two workers never open it together.
    auto held = throttle.lock();
    if (held->last_attempt) {
        auto since = app.clock().steady_now() - *held->last_attempt;
        if (since < k_opening_grace) {
            return LaunchResult::opening;
        }
        if (since < k_reopen_after) {
            if (!held->told) {
                held->told = true;
                platform::show_notification(
                    "Lightroom didn't start",
                    fmt::format("{} is waiting. Open Lightroom with Levelora running.", name));
            }
            return LaunchResult::failed;
        }
    }
    return open_lightroom(app, *held, name);
}

fs::path catalog_note_path(const App& app)
{
    if (const auto& data = app.paths().app_data) {
        return *data / "lightroom-catalog.txt";
    }
    return "lightroom-catalog.txt";
}

} // namespace services::lightroom_launcher
