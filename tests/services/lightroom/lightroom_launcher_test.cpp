/*
 * Checks when a request for Lightroom sends an open request, what the caller is answered and what
 * the user is told. The tests call ensure_lightroom_open through one fixture whose clock, launcher
 * and notification sink are replaced, so half an hour passes by advancing the clock. State carries
 * from call to call within a test: a recent heartbeat answers ready, and an earlier attempt
 * decides between opening, failed and a new request. The advances in a test therefore add up, and
 * the order of its calls matters.
 */
#include "platform/notifications.hpp"
#include "services/lightroom/lightroom_launcher.hpp"
#include "services/lightroom/lr_plugin_install.hpp"
#include "services/tools/editing_tools.hpp"
#include "support/desktop_stand_ins.hpp"
#include "support/lightroom_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace launcher = services::lightroom_launcher;
using namespace std::chrono_literals;
using launcher::LaunchResult;
using testing_support::beat;
using testing_support::DesktopStandIns;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

// The catalog goes into the XML without escaping, so a value holding & or < would no longer give a
// well-formed property list.
void write_preferences(TestApp& app, std::string_view catalog)
{
    write_text(app.home / "Library/Preferences/com.adobe.LightroomClassicCC7.plist",
               std::string("<plist version=\"1.0\"><dict><key>libraryToLoad20</key><string>") +
                   std::string(catalog) + "</string></dict></plist>");
}

struct Notification {
    std::string title;
    std::string body;
    bool operator==(const Notification&) const = default;
};

class LightroomLauncher : public ::testing::Test {
  protected:
    TestApp app;
    DesktopStandIns desktop{app};
    std::vector<Notification> notified;

    LightroomLauncher()
    {
        // The sink belongs to the whole process and captures this fixture, so the destructor takes
        // it out while notified still exists. The text is copied because a string_view may not
        // outlive the call.
        platform::set_notification_sink([this](std::string_view title, std::string_view body) {
            notified.push_back({std::string(title), std::string(body)});
        });
    }
    ~LightroomLauncher() override { platform::set_notification_sink({}); }

    LaunchResult ensure() { return launcher::ensure_lightroom_open(*app, "12 Elm Road", "brackets.py"); }
    // Counts attempts, failed ones included: a launcher with a failure set still records the call.
    std::size_t requests() const { return desktop.launcher.calls().size(); }
};

const Notification k_opening{"Opening Lightroom", "12 Elm Road is waiting to be processed"};
const Notification k_did_not_start{"Lightroom didn't start",
                                   "12 Elm Road is waiting. Open Lightroom with Levelora running."};
const Notification k_could_not_open{"Couldn't open Lightroom",
                                    "12 Elm Road is waiting. Is Lightroom Classic installed?"};

TEST_F(LightroomLauncher, AnAnsweringPluginIsReadyAndForgetsTheLastAttempt)
{
    EXPECT_EQ(ensure(), LaunchResult::opening);
    beat(app);
    EXPECT_EQ(ensure(), LaunchResult::ready);
    app.clock.advance(200s);
    // The heartbeat is old now; the next call asks Lightroom to open at once.
    EXPECT_EQ(ensure(), LaunchResult::opening);
    // Had the first attempt still counted, 200 s would fall after its three minutes and before its
    // half hour, and the last call would have answered failed without a second request.
    EXPECT_EQ(requests(), 2u);
}

TEST_F(LightroomLauncher, OneOpeningServesTheCallsOfTheNextThreeMinutesThenTheUserIsToldOnce)
{
    EXPECT_EQ(ensure(), LaunchResult::opening);
    ASSERT_EQ(requests(), 1u);
    EXPECT_TRUE(desktop.launcher.calls()[0].request.background);
    app.clock.advance(10s);
    EXPECT_EQ(ensure(), LaunchResult::opening);
    EXPECT_EQ(requests(), 1u);
    EXPECT_EQ(notified, (std::vector<Notification>{k_opening}));

    // The clock now stands at 200 s, past the three minutes, so the attempt counts as failed. At
    // 1,200 s it is still the same attempt, and the user is not told again.
    app.clock.advance(190s);
    EXPECT_EQ(ensure(), LaunchResult::failed);
    app.clock.advance(1000s);
    EXPECT_EQ(ensure(), LaunchResult::failed);
    EXPECT_EQ(notified, (std::vector<Notification>{k_opening, k_did_not_start}));
    EXPECT_EQ(requests(), 1u);

    // 10 + 190 + 1,000 + 600 makes 1,800 s since the first request, the half hour after which a
    // new one is sent.
    app.clock.advance(600s);
    EXPECT_EQ(ensure(), LaunchResult::opening);
    EXPECT_EQ(requests(), 2u);
}

TEST_F(LightroomLauncher, AFailedOpeningIsToldAtOnceAndTriedAgainAfterHalfAnHour)
{
    desktop.launcher.failure = "Couldn't find the application com.adobe.LightroomClassicCC7";
    EXPECT_EQ(ensure(), LaunchResult::failed);
    EXPECT_EQ(notified, (std::vector<Notification>{k_could_not_open}));
    // Inside the three minutes the answer is opening even though the request itself failed. At 200
    // s it turns to failed again, without a second notice.
    app.clock.advance(100s);
    EXPECT_EQ(ensure(), LaunchResult::opening);
    app.clock.advance(100s);
    EXPECT_EQ(ensure(), LaunchResult::failed);
    // 100 + 100 + 1,599 makes 1,799 s, one second short of a new try; the next second brings the
    // second request and a notice of its own.
    app.clock.advance(1599s);
    EXPECT_EQ(ensure(), LaunchResult::failed);
    EXPECT_EQ(notified.size(), 1u);
    EXPECT_EQ(requests(), 1u);
    app.clock.advance(1s);
    EXPECT_EQ(ensure(), LaunchResult::failed);
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(notified, (std::vector<Notification>{k_could_not_open, k_could_not_open}));
}

TEST_F(LightroomLauncher, ARunningLightroomWithASilentPluginIsAskedQuietlyWithoutACatalog)
{
    // The noted catalog exists, so the empty document list below comes from Lightroom already
    // running and not from a missing catalog.
    fs::path catalog = app.home / "Pictures" / "Main.lrcat";
    write_text(catalog, "catalog");
    write_text(launcher::catalog_note_path(*app), catalog.string());
    desktop.lightroom.start(600);
    EXPECT_EQ(ensure(), LaunchResult::opening);
    ASSERT_EQ(requests(), 1u);
    EXPECT_TRUE(desktop.launcher.calls()[0].request.documents.empty());
    EXPECT_TRUE(notified.empty());
}

TEST_F(LightroomLauncher, AClosedLightroomOpensTheNotedCatalogWhenItStillExists)
{
    fs::path catalog = app.home / "Pictures" / "Main.lrcat";
    // The blanks and the newline around the path have to be trimmed before it can match. The
    // catalog does not exist yet, so the first request carries no document; the second can be sent
    // once 1,800 s have passed.
    write_text(launcher::catalog_note_path(*app), "  " + catalog.string() + "\n");
    EXPECT_EQ(ensure(), LaunchResult::opening);
    write_text(catalog, "catalog");
    app.clock.advance(1800s);
    EXPECT_EQ(ensure(), LaunchResult::opening);
    auto calls = desktop.launcher.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].request.documents.empty());
    EXPECT_EQ(calls[1].request.documents, std::vector<fs::path>{catalog});
}

TEST_F(LightroomLauncher, TheCatalogIsNotedOnlyWhenLightroomNamesAnExistingCatalog)
{
    fs::path catalog = app.home / "Pictures" / "Main.lrcat";
    write_text(catalog, "catalog");
    write_text(app.home / "Pictures" / "notes.txt", "not a catalog");
    struct Case {
        std::string preference;
        std::optional<std::string> noted;
    };
    const Case cases[] = {
        {(app.home / "Pictures" / "notes.txt").string(), std::nullopt},
        {(app.home / "Pictures" / "Gone.lrcat").string(), std::nullopt},
        {".lrcat", std::nullopt},
        {"  " + catalog.string() + "\n", catalog.string()},
    };
    for (const auto& c : cases) {
        // A note left by the case before could satisfy this one, so it is removed first. The
        // heartbeat makes the call answer ready, and the note is written during that call.
        fs::remove(launcher::catalog_note_path(*app));
        write_preferences(app, c.preference);
        beat(app);
        EXPECT_EQ(ensure(), LaunchResult::ready) << c.preference;
        auto path = launcher::catalog_note_path(*app);
        EXPECT_EQ(fs::exists(path) ? std::optional<std::string>(testing_support::read_text(path))
                                   : std::nullopt,
                  c.noted)
            << c.preference;
    }
}

// No Lightroom here: the shipped script is the editor, ready with Debian's Python and the script
// in a scripts folder; what is missing is told once in half an hour, and nothing is opened.
TEST_F(LightroomLauncher, WithoutLightroomTheScriptIsTheEditorAndWhatIsMissingIsTold)
{
    desktop.launcher.is_installed = false;
    testing_support::TempDir scripts;
    write_text(scripts / "brackets.py", "print()\n");
    ::setenv("PALOMEX_QC_SCRIPTS", scripts.path().c_str(), 1);
    services::photo_qc::SystemEditingTools tools;
    // No program is at this path, so the tools count as missing while the script itself is
    // present.
    tools.python = scripts / "no-python3";
    services::photo_qc::set_system_editing_tools(*app, tools);

    const Notification missing_tools{
        "Editing tools aren't ready",
        "12 Elm Road is waiting. The editing tools need python3, python3-opencv, python3-numpy and "
        "python3-pil, which aren't installed on this computer. To install them: sudo apt-get install python3 "
        "python3-opencv python3-numpy python3-pil"};
    EXPECT_EQ(ensure(), LaunchResult::failed);
    app.clock.advance(1799s);
    EXPECT_EQ(ensure(), LaunchResult::failed);
    EXPECT_EQ(notified, (std::vector<Notification>{missing_tools}));
    app.clock.advance(1s);
    EXPECT_EQ(ensure(), LaunchResult::failed);
    EXPECT_EQ(notified.size(), 2u);

    set_system_editing_tools(*app, services::photo_qc::SystemEditingTools{});
    EXPECT_EQ(ensure(), LaunchResult::ready);
    EXPECT_EQ(launcher::ensure_lightroom_open(*app, "12 Elm Road", "sky_v9.py"), LaunchResult::failed);
    ASSERT_EQ(notified.size(), 3u);
    // The clock has not moved since the second notice, yet the missing script is told at once.
    EXPECT_EQ(notified[2].body, "12 Elm Road is waiting. Couldn't find the photo QC scripts (sky_v9.py)");
    EXPECT_EQ(requests(), 0u);
    ::unsetenv("PALOMEX_QC_SCRIPTS");
}

} // namespace
