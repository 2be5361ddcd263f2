// The start-up steps of the account: the deep-link receiver and the menu-bar menu.
#include "main/setup.hpp"
#include "services/app/config_store.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

using platform::TrayMenuItem;
using testing_support::TestApp;

namespace {

// Every start-up step but the volume watcher: its detached thread keeps the App for the life of
// the process, while a TestApp ends with its test.
void setup_without_watcher(services::App& app)
{
    for (const auto& step : startup::setup_steps()) {
        if (step.name != "volume watcher") {
            step.run(app);
        }
    }
}

TEST(SetupAccount, LinksReportedBeforeStartUpReachTheSignInHandler)
{
    TestApp t;
    t.shell.report_deep_links(util::Json::array({"palomexhq://signin?code=c&state=s"}));
    testing::internal::CaptureStderr();
    setup_without_watcher(*t);
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("[signin] ignored a sign-in link this app didn't start"), std::string::npos)
        << logged;
}

TEST(SetupAccount, TheMenuIsBuiltForTheStoredAccount)
{
    struct Case {
        const char* key;
        const char* email;
        std::vector<TrayMenuItem> menu;
    };
    const Case cases[] = {
        {"", "a@b.c", {{"quit", "Quit Palomex", true}}},
        {"k", "", {{"sign_out", "Sign Out", true}, {"quit", "Quit Palomex", true}}},
        {"k",
         "a@b.c",
         {{"email_label", "a@b.c", false}, {"sign_out", "Sign Out", true}, {"quit", "Quit Palomex", true}}},
    };
    for (const auto& c : cases) {
        TestApp t;
        services::config_store::set_api_key(*t, c.key);
        services::config_store::set_email(*t, c.email);
        setup_without_watcher(*t);
        ASSERT_EQ(t.shell.tray_menus().size(), 1u) << c.key << c.email;
        EXPECT_EQ(t.shell.tray_menus()[0], c.menu) << c.key << c.email;
    }
}

} // namespace
