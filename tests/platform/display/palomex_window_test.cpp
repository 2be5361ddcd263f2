// The real program on a display: it opens the desktop panel (there is no tray on the virtual
// display, so the panel shows by itself), docked at the right edge as high as the screen,
// with the page running in it and talking to the native side.
#include "support/child_program.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"
#include "support/x_window.hpp"
#include "util/json.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
using testing_support::ChildProgram;
using testing_support::TempDir;

namespace {

TEST(PalomexWindow, OpensThePanelDockedAtTheRightEdgeWithThePageRunningInIt)
{
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "run under xvfb-run";
    TempDir home;
    ChildProgram::Options options;
    options.program = testing_support::PalomexProcess::binary();
    options.env = testing_support::PalomexProcess::environment(home.path(), {{"TZ", "UTC"}});
    options.env["DISPLAY"] = display;
    options.cwd = home.path();
    options.ready = std::regex(R"(Palomex is running in its panel)");
    ChildProgram palomex(std::move(options));

    std::optional<testing_support::XWindow> panel;
    fs::path settings = home / ".local" / "share" / "io.palomexhq.vezedovi" / "palomex-ingest.json";
    util::Json stored;
    for (int i = 0; i < 200; ++i) {
        panel = testing_support::palomex_panel_window();
        if (fs::exists(settings)) {
            stored = util::Json::parse(testing_support::read_text(settings), nullptr, false);
        }
        if (panel && panel->viewable && stored.is_object() && stored.contains("serviceId")) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Let the slide-in end and the page draw.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    panel = testing_support::palomex_panel_window();
    auto root = testing_support::x_window({"-root"});
    ASSERT_TRUE(panel && root) << palomex.stderr_text();
    EXPECT_TRUE(panel->viewable) << palomex.stderr_text();
    EXPECT_EQ(panel->width, 580);
    EXPECT_EQ(panel->height, root->height);
    EXPECT_EQ(panel->x, root->width - 580);
    EXPECT_EQ(panel->y, 0);
    // The page's first command, through WebKit's message handler, reached the settings store.
    ASSERT_TRUE(stored.is_object()) << palomex.stderr_text();
    EXPECT_EQ(stored["serviceId"], "palomex");

    fs::path artefacts = fs::path(PALOMEX_BINARY_DIR) / "test-artefacts";
    fs::create_directories(artefacts);
    fs::path shot = artefacts / "gtk-palomex-panel.png";
    EXPECT_TRUE(testing_support::screenshot(shot)) << shot;
}

} // namespace
