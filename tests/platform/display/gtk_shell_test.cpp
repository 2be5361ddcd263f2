// The desktop shell's real window on a real (virtual) display: the page served from the
// application's scheme, the command bridge both ways, events, and the docked panel's
// geometry, with a screenshot. Run under xvfb-run.
#include "platform/gtk_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/x_window.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// The page does its own checks and sends the results in one report. call packs name and args into
// a JSON string and parses the JSON string that comes back. A failed command rejects the promise,
// which is why the failure text is read in a catch. The report is sent last, when all the results
// are known.
const char* k_page = R"(<!doctype html>
<html><body style="background:#0a0a0a;color:#eee;font:40px sans-serif">
<div id="state">starting</div>
<script>
const handler = window.webkit.messageHandlers.palomex;
async function call(name, args) { return JSON.parse(await handler.postMessage(JSON.stringify({ name, args }))); }
window.__palomexEvent = (name, payload) => call("report", { what: "event", name, payload });
(async () => {
  const echoed = await call("echo", { x: 1, text: "Café" });
  let failure = null;
  try { await call("no_such_command", {}); } catch (e) { failure = e.message; }
  localStorage.setItem("palomex.importedLanes", "{}");
  const stored = localStorage.getItem("palomex.importedLanes");
  let escape = "served";
  try { const r = await fetch("palomex://app/%2e%2e/outside.txt"); escape = r.ok ? "served" : "refused"; }
  catch (e) { escape = "refused"; }
  document.getElementById("state").textContent = "ready";
  await call("report", { what: "start", echoed, failure, stored, escape });
})();
</script></body></html>)";

// Runs work once on the GTK main loop after ms milliseconds. The timer takes a plain function
// pointer, which can't capture anything, so work travels as a heap copy behind the data pointer
// and the callback takes ownership of it.
void after(guint ms, std::function<void()> work)
{
    g_timeout_add(
        ms,
        [](gpointer data) -> gboolean {
            std::unique_ptr<std::function<void()>> w(static_cast<std::function<void()>*>(data));
            (*w)();
            // The copy of work is freed on return, so the timer must not fire a second time.
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)));
}

TEST(GtkShell, ServesThePageBridgesCommandsAndEventsAndDocksThePanel)
{
    ASSERT_NE(g_getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    TempDir dir;
    fs::path page = dir / "page";
    testing_support::write_text(page / "index.html", k_page);
    // The page asks for this file through an encoded "..". It has to exist, or a refusal would
    // prove nothing.
    testing_support::write_text(dir / "outside.txt", "secret");
    auto shell = platform::GtkShell::create({dir.path(), page, dir / "web", false});
    ASSERT_TRUE(shell) << "no display";

    std::vector<util::Json> reports;
    util::Json echoed_args;
    shell->set_command_handler([&](platform::CommandMessage& message) {
        if (message.name == "echo") {
            echoed_args = message.args;
            message.reply.succeed(message.args);
            return true;
        }
        if (message.name == "report") {
            reports.push_back(message.args);
            message.reply.succeed(nullptr);
            if (message.args["what"] == "start") {
                // Emitting only on the start report fixes the order: reports[0] is the start and
                // reports[1] the event as the page sends it back. That second report has "event"
                // as its what, so it doesn't cause another emit. U+2028 counts as a line break in
                // JavaScript source, outside string literals at least, so the text shows that it
                // survives the way into the page.
                shell->emit("test:ping", {{"n", 1}, {"text", "line\u2028break"}});
            }
            return true;
        }
        // Declining no_such_command makes the shell answer with the error that the page reports as
        // failure.
        return false;
    });

    // The timers fill these in while run is active, and the checks follow once it has returned. An
    // empty value means that its step wasn't reached or found no window.
    std::optional<testing_support::XWindow> root;
    std::optional<testing_support::XWindow> docked;
    std::optional<testing_support::XWindow> hidden;
    fs::path artefacts = fs::path(PALOMEX_BINARY_DIR) / "test-artefacts";
    fs::create_directories(artefacts);
    fs::path screenshot = artefacts / "gtk-panel.png";
    // A picture left by an earlier run can't be mistaken for this one's.
    fs::remove(screenshot);
    bool shot_taken = false;
    bool menu_open = false;
    std::optional<testing_support::XWindow> under_menu;

    int code = shell->run([&] {
        shell->show_panel();
        // The page loads and reports, the slide-in (about 0.25 s) ends, then the checks.
        after(4000, [&] {
            root = testing_support::x_window({"-root"});
            docked = testing_support::palomex_panel_window();
            shot_taken = testing_support::screenshot(screenshot);
            // A menu of the program's own (as a select of the page opens) takes the keyboard
            // from the panel, which must stay.
            GtkWidget* menu = gtk_menu_new();
            gtk_menu_shell_append(GTK_MENU_SHELL(menu),
                                  gtk_menu_item_new_with_label("Palomex on this computer"));
            gtk_widget_show_all(menu);
            // Menus open on a press; this one stands for the press on the select.
            GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
            GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
            // Freeing the event drops a reference to its window, so it is given one of its own;
            // the root window would otherwise lose a reference held elsewhere.
            press->button.window = GDK_WINDOW(g_object_ref(gdk_get_default_root_window()));
            press->button.button = 1;
            press->button.time = GDK_CURRENT_TIME;
            // An event made by hand names no device, so it gets the seat's pointer, at which the
            // menu opens.
            gdk_event_set_device(press, gdk_seat_get_pointer(seat));
            gtk_menu_popup_at_pointer(GTK_MENU(menu), press);
            gdk_event_free(press);
            // menu is copied because it is a local of a callback that has returned by the time
            // this one fires. The other captures live in the test body, which is still inside run.
            after(1000, [&, menu] {
                menu_open = gtk_widget_get_visible(menu);
                // The panel has to be looked at while the menu is still open, before it is
                // destroyed.
                under_menu = testing_support::palomex_panel_window();
                gtk_widget_destroy(menu);
                shell->hide_panel();
                after(1000, [&] {
                    hidden = testing_support::palomex_panel_window();
                    // The code passed to exit is what run returns, so 7 shows that the last step
                    // was reached and 99 that time ran out.
                    shell->exit(7);
                });
            });
        });
        // A run that never gets there fails rather than hangs.
        after(30000, [&] { shell->exit(99); });
    });
    EXPECT_EQ(code, 7);

    EXPECT_EQ(echoed_args, (util::Json{{"x", 1}, {"text", "Café"}}));
    // Stops here when a report is missing, as both entries are indexed below.
    ASSERT_GE(reports.size(), 2u) << util::dump_json(reports);
    const util::Json& start = reports[0];
    EXPECT_EQ(start["what"], "start");
    EXPECT_EQ(start["echoed"], (util::Json{{"x", 1}, {"text", "Café"}}));
    EXPECT_EQ(start["failure"], "Command no_such_command not found");
    EXPECT_EQ(start["stored"], "{}");
    EXPECT_EQ(start["escape"], "refused");
    EXPECT_EQ(reports[1], (util::Json{{"what", "event"},
                                      {"name", "test:ping"},
                                      {"payload", {{"n", 1}, {"text", "line\u2028break"}}}}));

    ASSERT_TRUE(root && docked);
    EXPECT_TRUE(docked->viewable);
    EXPECT_EQ(docked->width, 580);
    EXPECT_EQ(docked->height, root->height);
    // The panel sits flush with the right edge: on a screen 1280 wide it starts at 1280 - 580 =
    // 700.
    EXPECT_EQ(docked->x, root->width - 580);
    EXPECT_EQ(docked->y, 0);
    EXPECT_TRUE(shot_taken) << screenshot;
    EXPECT_TRUE(menu_open);
    ASSERT_TRUE(under_menu);
    EXPECT_TRUE(under_menu->viewable);
    EXPECT_EQ(under_menu->x, root->width - 580);
    // A hidden panel keeps its window, so the lookup must still find it, only no longer viewable.
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(hidden->viewable);
}

TEST(GtkShell, PageFilesStayInsideThePageFolder)
{
    TempDir dir;
    testing_support::write_text(dir / "page" / "index.html", "x");
    testing_support::write_text(dir / "page" / "app.js", "x");
    testing_support::write_text(dir / "outside.txt", "x");
    // The link lies inside the page folder but leads out of it, so a check of the path's text
    // alone would let it through.
    fs::create_symlink(dir / "outside.txt", dir / "page" / "link.txt");
    struct Case {
        const char* path;
        std::optional<fs::path> file;
    };
    // A bare slash gives index.html, and a path that stays inside the folder is tidied first, so
    // /./app.js gives app.js. %2e%2e decodes to "..", so the escapes count in decoded form. %00
    // decodes to a zero byte, which ends a C string: /app.js%00.png could otherwise name app.js
    // while seeming to end in .png. A missing file gives nullopt just as a refused one does.
    const std::vector<Case> cases = {
        {"/", dir / "page" / "index.html"},     {"/index.html", dir / "page" / "index.html"},
        {"/./app.js", dir / "page" / "app.js"}, {"/../outside.txt", std::nullopt},
        {"/%2e%2e/outside.txt", std::nullopt},  {"/link.txt", std::nullopt},
        {"/missing.js", std::nullopt},          {"/app.js%00.png", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::page_file(dir / "page", c.path), c.file) << c.path;
    }
}

} // namespace
