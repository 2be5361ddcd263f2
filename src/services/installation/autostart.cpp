/*
 * Keeps the desktop login item in step with a stored marker that says the choice has been settled.
 * Start-up reads the marker and the item's own state to choose between a first enable, a refresh
 * and leaving it alone. An explicit switch changes the item first and sets the marker only
 * afterwards. The item lives in a slot of the application's state, built for the folder the
 * program runs from.
 */
#include "services/installation/autostart.hpp"

#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/installation/bundle_location.hpp"
#include "util/log.hpp"

#include <system_error>

namespace fs = std::filesystem;

namespace services::autostart {

namespace {

const char* const k_decided_key = "autostartDecided";

// Without a configuration folder there is nowhere to keep a login item.
class NoLoginItem final : public platform::LoginItem {
  public:
    util::Status enable() override { return util::fail(k_reason); }
    util::Status disable() override { return util::fail(k_reason); }
    util::Result<bool> is_enabled() override { return util::fail(k_reason); }

  private:
    static constexpr const char* k_reason = "There is no configuration folder to keep a login item in.";
};

// Yields an empty path when neither a launcher nor the running executable is known.
fs::path program_to_start(const App& app)
{
    auto paths = bundle_location::location_paths(app);
    std::error_code ec;
    if (auto bundle = bundle_location::bundle_path(paths);
        bundle && fs::is_regular_file(*bundle / "palomex", ec)) {
        return *bundle / "palomex";
    }
    return paths.executable.value_or(fs::path());
}

struct LoginItemSlot {
    explicit LoginItemSlot(App& app)
    {
        if (app.paths().config_home) {
            item = platform::make_autostart_login_item(*app.paths().config_home / "autostart",
                                                       program_to_start(app));
        } else {
            item = std::make_unique<NoLoginItem>();
        }
    }
    std::unique_ptr<platform::LoginItem> item;
};

// Enables the item; a failure is logged and answered false.
bool enable_or_log(platform::LoginItem& item)
{
    auto result = item.enable();
    if (!result) {
        util::log("autostart", "could not register the login item: {}", result.error());
    }
    return result.has_value();
}

} // namespace

platform::LoginItem& login_item(App& app)
{
    return *app.state<LoginItemSlot>().item;
}

std::optional<fs::path> old_entry_path(const App& app)
{
    if (!app.paths().config_home) {
        return std::nullopt;
    }
    return *app.paths().config_home / "autostart" / "Palomex VE Zedovi.desktop";
}

bool decided(App& app)
{
    // A missing value or one of another type counts as undecided.
    auto value = config_store::open_store(app).get(k_decided_key);
    return value && value->is_boolean() && value->get<bool>();
}

void mark_decided(App& app)
{
    config_store::set_value(app, k_decided_key, true);
}

void register_at_startup(App& app, platform::LoginItem& item, bool should_move,
                         const std::optional<fs::path>& old_entry)
{
    // An entry written now would name the program in a folder it is about to leave.
    if (should_move) {
        return;
    }
    std::error_code ec;
    // The old entry goes whether or not enabling then works. This step leaves the marker alone, so
    // an undecided item still passes through the first-time branch below.
    if (old_entry && fs::exists(*old_entry, ec)) {
        fs::remove(*old_entry, ec);
        if (enable_or_log(item)) {
            util::log_line("autostart", "replaced the old Palomex VE Zedovi login item");
        }
    }
    if (!decided(app)) {
        // Marked only on success, so a failed registration is tried again at the next start-up.
        if (enable_or_log(item)) {
            mark_decided(app);
        }
        return;
    }
    // Decided: a login item the user switched off stays off.
    if (auto on = item.is_enabled(); on && *on) {
        (void)item.enable();
    }
}

void register_at_startup(App& app)
{
    register_at_startup(app, login_item(app), bundle_location::location_flags(app).should_move,
                        old_entry_path(app));
}

util::Result<bool> set_autostart(App& app, platform::LoginItem& item, bool enabled)
{
    // A failure returns here, before the marker is set, so a failed switch does not count as a
    // decision.
    PALOMEX_TRY_STATUS(enabled ? item.enable() : item.disable());
    mark_decided(app);
    auto on = item.is_enabled();
    // When the item cannot report its state after a successful change, the requested state is the
    // answer.
    return on ? *on : enabled;
}

bool autostart_enabled(platform::LoginItem& item)
{
    auto on = item.is_enabled();
    return on && *on;
}

} // namespace services::autostart
