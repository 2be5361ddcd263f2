#pragma once

#include "platform/window_shell.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace platform {

struct BrowserShellOptions {
    std::filesystem::path resource_dir;
    // The page served at "/".
    std::filesystem::path frontend_dir;
    // 0 picks a free port.
    int port = 0;
};

// The window shell over loopback HTTP, for machines without a display and for browser tests.
// It listens on 127.0.0.1 only; every command and event request must carry the per-launch
// token, and requests whose Host or Origin is not this server's are refused.
//
//   POST /invoke/<command>   body: the arguments object. 200 with the JSON value, or 400 with
//                            the failure sentence as a JSON string.
//   GET  /events             server-sent events, each `data: {"event":…,"payload":…}`.
//   GET  /                   the page.
//
// The token travels as the header "X-Palomex-Token" or the query key "token".
class BrowserShell final : public WindowShell {
  public:
    explicit BrowserShell(BrowserShellOptions options);
    ~BrowserShell() override;

    void set_command_handler(CommandHandler handler) override;
    int run(std::function<void()> on_start) override;
    void run_on_main(std::function<void()> work) override;
    void emit(std::string_view event, util::Json payload) override;
    void exit(int code) override;
    // There is no menu-bar icon here: the menu is only kept, for anyone who asks for it.
    void set_tray_menu(std::vector<TrayMenuItem> items) override;
    // There is no window here: the page lives in the user's browser.
    void show_and_focus_main_window() override {}
    void set_deep_link_receiver(DeepLinkReceiver receiver) override;
    void report_deep_links(util::Json urls) override;
    std::filesystem::path resource_dir() const override;

    // The menu last installed.
    std::vector<TrayMenuItem> tray_menu() const;

    // The address to open, token included; known once run() has bound the port.
    std::string address() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform
