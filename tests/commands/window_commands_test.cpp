// The panel's commands and the menu-bar menu's choices, over a recording shell.
#include "commands/registry.hpp"
#include "commands/window.hpp"
#include "services/app/config_store.hpp"
#include "support/command_call.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace {

using testing_support::TestApp;

// Holds the window commands alone and is returned by value, so each test calls into a registry of
// its own.
commands::Registry window_registry()
{
    commands::Registry registry;
    commands::register_window_commands(registry);
    return registry;
}

TEST(WindowCommands, AnswerNullAndRefuseAnOpenFlagThatIsNotABoolean)
{
    TestApp t;
    auto registry = window_registry();
    for (const char* name : {"show_window", "hide_window", "hide_window_now"}) {
        EXPECT_EQ(testing_support::call_command(registry, *t, name, util::Json::object()),
                  util::Json(nullptr))
            << name;
    }
    // A real boolean is taken and answered with null, while the string "yes" below is refused and
    // not read as true.
    EXPECT_EQ(testing_support::call_command(registry, *t, "set_dialog_open", {{"open", true}}),
              util::Json(nullptr));
    auto bad = testing_support::call_command(registry, *t, "set_dialog_open", {{"open", "yes"}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid args `open` for command `set_dialog_open`")) << bad.error();
    // A shell without a folder dialog says so, as a sentence for the page.
    auto folder = testing_support::call_command(registry, *t, "select_folder", util::Json::object());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "There is no folder dialog here. Type the folder's path instead.");
}

TEST(WindowCommands, SignOutFromTheMenuClearsTheAccountAndSendsThePageToSignIn)
{
    TestApp t;
    // Both account values are filled first, so that finding them blank afterwards shows that the
    // sign-out cleared them.
    services::config_store::set_api_key(*t, "key-42");
    services::config_store::set_email(*t, "a@example.com");
    // The choice is passed in by its item id, and its effects are checked straight after the call,
    // with no waiting.
    commands::on_tray_menu_item(*t, "sign_out");
    EXPECT_EQ(services::config_store::api_key(*t), "");
    EXPECT_EQ(services::config_store::email(*t), "");
    auto menus = t.shell.tray_menus();
    ASSERT_FALSE(menus.empty());
    // Only the latest menu counts, since earlier ones may have been set before the sign-out.
    // Signed out, it offers nothing but quitting.
    EXPECT_EQ(menus.back(), (std::vector<platform::TrayMenuItem>{{"quit", "Quit Palomex", true}}));
    auto navigate = t.shell.events_named("navigate");
    ASSERT_EQ(navigate.size(), 1u);
    EXPECT_EQ(navigate[0].payload, "sign-out");
    // The window is asked to show once, so the user sees the page that the navigate event leads
    // to. Signing out must not end the program.
    EXPECT_EQ(t.shell.window_show_requests(), 1);
    EXPECT_FALSE(t.shell.exit_code());

    // Choosing email_label leaves the program running. Only the quit item after it sets an exit
    // code, which is 0.
    commands::on_tray_menu_item(*t, "email_label");
    EXPECT_FALSE(t.shell.exit_code());
    commands::on_tray_menu_item(*t, "quit");
    EXPECT_EQ(t.shell.exit_code(), 0);
}

} // namespace
