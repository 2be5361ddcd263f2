/*
 * Makes the whole item list from the sign-in state on each call and hands it to the shell. The
 * e-mail is read at that moment, so a later change shows only after another call.
 */
#include "services/app/tray_menu.hpp"

#include "services/app/app.hpp"
#include "services/app/config_store.hpp"

namespace services::tray_menu {

void build(App& app, Account account)
{
    std::vector<platform::TrayMenuItem> items;
    if (account == Account::signed_in) {
        if (std::string email = config_store::email(app); !email.empty()) {
            items.push_back({"email_label", email, false});
        }
        items.push_back({"sign_out", "Sign Out", true});
    }
    items.push_back({"quit", "Quit Palomex", true});
    app.shell().set_tray_menu(std::move(items));
}

} // namespace services::tray_menu
