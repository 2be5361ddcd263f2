// The first run in Debian's Chromium against the real program's browser shell and the
// fake-service program: frontend/e2e/setup-flow.mjs signs in through the browser and with a
// password, confirms the Dropbox folder, passes the Lightroom step, and works through
// preferences. Screenshots go to the build's test-artefacts.
#include "support/fake_service_process.hpp"
#include "support/page_flow.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace fs = std::filesystem;
using testing_support::endpoint;
using testing_support::FakeServiceProcess;
using testing_support::PalomexProcess;
using testing_support::TempDir;

namespace {

TEST(PageInBrowser, FirstRunSignsInBothWaysSetsUpAndChangesPreferences)
{
    TempDir home;
    fs::path dropbox = home / "Dropbox (Studio)";
    fs::path other = home / "Shared" / "Dropbox";
    // A long last name, so that the label must wrap.
    fs::path imports = home / "Work" / "Imports" / "Spring_Season_Cards";
    for (const auto& folder : {dropbox, other, imports}) {
        fs::create_directories(folder);
    }
    // The Dropbox app's own record of the folder it syncs.
    testing_support::write_text(home / ".dropbox" / "info.json",
                                util::dump_json({{"personal", {{"path", dropbox.string()}}}}));
    // The desktop's opener, replaced by one that records the page it was given, as a browser
    // would open it; while the flow's marker file is there it finds no browser, as xdg-open
    // says with status 3.
    fs::path bin = home / "bin";
    fs::path opened = home / "opened.txt";
    fs::path no_browser = home / "no-browser";
    testing_support::write_text(bin / "xdg-open", "#!/bin/sh\n[ -e '" + no_browser.string() +
                                                      "' ] && exit 3\nprintf '%s' \"$1\" > '" +
                                                      opened.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);

    FakeServiceProcess fake(
        home.path(),
        {{"automation_device",
          {{"mode", "normal"}, {"holder", {{"device_id", "studio-mac"}, {"name", "Studio Mac"}}}}},
         {"endpoints", util::Json::array({
                           // Refused at first; the flow has it accepted before the second try.
                           endpoint("POST", "/api/desktop/signin/exchange", 401, {{"error", "expired code"}}),
                           endpoint("POST", "/api/desktop/login", 200,
                                    {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", false}}),
                       })}});
    const std::map<std::string, std::string> env = {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                                    {"PALOMEX_LR_HOME", (home / "lightroom").string()},
                                                    {"PATH", bin.string() + ":" + std::getenv("PATH")},
                                                    {"TZ", "UTC"}};
    PalomexProcess palomex(home.path(), env);

    auto run = testing_support::run_page_flow("setup-flow.mjs", palomex,
                                              PalomexProcess::environment(home.path(), env),
                                              {{"PALOMEX_PROGRAM", PalomexProcess::binary().string()},
                                               {"PALOMEX_OPENED", opened.string()},
                                               {"PALOMEX_HOME_DROPBOX", dropbox.string()},
                                               {"PALOMEX_OTHER_FOLDER", other.string()},
                                               {"PALOMEX_IMPORT_FOLDER", imports.string()},
                                               {"PALOMEX_FAKE_ORIGIN", fake.origin()},
                                               {"PALOMEX_FAKE_TOKEN", fake.control_token()},
                                               {"PALOMEX_NO_BROWSER", no_browser.string()}},
                                              std::chrono::minutes(3));
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success()) << run->out << run->err << "\npalomex:\n" << palomex.stderr_text();
    EXPECT_NE(run->out.find("setup flow passed"), std::string::npos) << run->out;
    fs::path artefacts = testing_support::page_artefacts();
    for (const char* shot :
         {"sign-in-browser.png", "sign-in-no-browser.png", "sign-in-waiting.png", "sign-in-refused.png",
          "sign-in-form.png", "dropbox-setup.png", "home-after-setup.png", "preferences.png",
          "preferences-folder-changed.png", "preferences-folder-missing.png", "preferences-import-folder.png",
          "preferences-held-elsewhere.png", "preferences-editing-on.png", "preferences-remove.png"}) {
        EXPECT_TRUE(fs::exists(artefacts / shot)) << shot;
    }

    // The browser's one-time code reached the service three times (once from the page opened
    // by hand), and the role was taken over from the other Mac and let go again.
    auto exchanges = fake.requests_to("POST", "/api/desktop/signin/exchange");
    ASSERT_EQ(exchanges.size(), 3u) << fake.requests();
    EXPECT_EQ(exchanges[2]["body"], R"({"code":"one-time"})");
    auto claims = fake.requests_to("POST", "/api/desktop/automation-device");
    ASSERT_EQ(claims.size(), 2u) << fake.requests();
    EXPECT_NE(claims[0]["body"].get<std::string>().find(R"("takeover":false)"), std::string::npos)
        << claims[0];
    EXPECT_NE(claims[1]["body"].get<std::string>().find(R"("takeover":true)"), std::string::npos)
        << claims[1];
    EXPECT_EQ(fake.requests_to("DELETE", "/api/desktop/automation-device").size(), 1u) << fake.requests();

    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(std::chrono::seconds(10)), 0);
}

} // namespace
