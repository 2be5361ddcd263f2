#include "commands/window.hpp"

#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/app/tray_menu.hpp"
#include "util/file.hpp"

namespace commands {

namespace {

util::Result<util::Json> answered_null()
{
    return util::Json(nullptr);
}

void sign_out(services::App& app)
{
    services::config_store::set_api_key(app, "");
    services::config_store::set_email(app, "");
    services::tray_menu::build(app, services::tray_menu::Account::signed_out);
    app.emit("navigate", "sign-out");
    app.shell().show_and_focus_main_window();
}

} // namespace

void register_window_commands(Registry& registry)
{
    registry.add("show_window", Mode::spot, [](services::App& app, const ArgReader&) {
        app.shell().show_panel();
        return answered_null();
    });
    registry.add("hide_window", Mode::spot, [](services::App& app, const ArgReader&) {
        app.shell().hide_panel();
        return answered_null();
    });
    registry.add("hide_window_now", Mode::spot, [](services::App& app, const ArgReader&) {
        app.shell().hide_panel_now();
        return answered_null();
    });
    registry.add("set_dialog_open", Mode::spot,
                 [](services::App& app, const ArgReader& args) -> util::Result<util::Json> {
                     bool open = PALOMEX_TRY(args.boolean("open"));
                     app.shell().set_dialog_open(open);
                     return answered_null();
                 });
    // The dialog waits for the user, so it runs as a task and the main thread stays free.
    registry.add("select_folder", Mode::task,
                 [](services::App& app, const ArgReader&) -> util::Result<util::Json> {
                     auto chosen = PALOMEX_TRY(app.shell().choose_folder());
                     if (!chosen) {
                         return util::Json(nullptr);
                     }
                     return util::Json(util::path_text(*chosen));
                 });
    // Pending settings are written before the loop ends; background work is left to end
    // with the process.
    registry.add("quit_app", Mode::spot, [](services::App& app, const ArgReader&) {
        app.quit(0);
        return answered_null();
    });
}

void on_tray_menu_item(services::App& app, const std::string& id)
{
    if (id == "sign_out") {
        sign_out(app);
    } else if (id == "quit") {
        // The warm QC worker is stopped on the way out; no import is stopped first.
        app.quit(0);
    }
}

} // namespace commands
