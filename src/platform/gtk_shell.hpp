#pragma once

#include "platform/panel.hpp"
#include "platform/window_shell.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace platform {

struct GtkShellOptions {
    std::filesystem::path resource_dir;
    // The page's folder, served as "palomex://app/".
    std::filesystem::path frontend_dir;
    // Where the web view keeps its local storage, so it lasts from one launch to the next.
    std::filesystem::path web_data_dir;
    // Whether to add the menu-bar icon; tests of the window leave it out.
    bool tray = true;
};

// The desktop window shell on GTK 3 and WebKitGTK: one undecorated panel window that shows
// the page from the application's own URI scheme (one origin, and no socket that another
// program could reach), commands through WebKit's script-message handler, events pushed by
// running script in the page, the panel's slides, and the menu-bar icon.
//
// The page posts JSON text {"name": …, "args": {…}} to
// window.webkit.messageHandlers.palomex and gets a promise of the answer as JSON text, or a
// rejection whose message is the failure sentence. Events arrive as calls of
// window.__palomexEvent(name, payload).
class GtkShell final : public WindowShell {
  public:
    // Main thread. Nothing when no display can be opened.
    static std::unique_ptr<GtkShell> create(GtkShellOptions options);
    ~GtkShell() override;

    void set_command_handler(CommandHandler handler) override;
    int run(std::function<void()> on_start) override;
    void run_on_main(std::function<void()> work) override;
    void emit(std::string_view event, util::Json payload) override;
    void exit(int code) override;
    void set_tray_menu(std::vector<TrayMenuItem> items) override;
    void show_and_focus_main_window() override;
    void set_deep_link_receiver(DeepLinkReceiver receiver) override;
    void report_deep_links(util::Json urls) override;
    std::filesystem::path resource_dir() const override;

    void show_panel() override;
    void hide_panel() override;
    void hide_panel_now() override;
    void set_dialog_open(bool open) override;
    util::Result<std::optional<std::filesystem::path>> choose_folder() override;
    void set_tray_menu_handler(std::function<void(const std::string& id)> handler) override;

    // Main thread: the panel's state, for tests and the tray.
    Panel& panel();
    // The page's address.
    static constexpr const char* k_page_uri = "palomex://app/index.html";

  private:
    struct Impl;
    explicit GtkShell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform
