#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The reply channel of one command: the first answer is delivered, later ones are dropped.
// Copies share one channel, so a reply can travel into a task.
class Reply {
  public:
    using Sink = std::function<void(util::Result<util::Json>)>;

    explicit Reply(Sink sink);

    void operator()(util::Result<util::Json> answer) const;
    void succeed(util::Json value) const { (*this)(std::move(value)); }
    void fail(std::string sentence) const { (*this)(util::fail(std::move(sentence))); }
    bool answered() const;

  private:
    struct Channel;
    std::shared_ptr<Channel> m_channel;
};

// One command as the page sent it: a name and one JSON object of arguments.
struct CommandMessage {
    std::string name;
    util::Json args;
    Reply reply;
};

// Handles one command on the main thread. Answers false when the name is unknown; the shell
// then replies "Command {} not found".
using CommandHandler = std::function<bool(CommandMessage&)>;

// One item of the menu-bar icon's menu; choosing it reports `id` to the menu's handler.
struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    bool operator==(const TrayMenuItem&) const = default;
};

// The receiver of links the system hands to the application: one JSON array of URL texts per
// report.
using DeepLinkReceiver = std::function<void(const util::Json& urls)>;

// Holds reported links until a receiver is set, then hands each report to it in order. Shells
// keep one and use it on their main thread.
class DeepLinkInbox {
  public:
    void set_receiver(DeepLinkReceiver receiver);
    void report(util::Json urls);

  private:
    std::mutex m_mutex;
    DeepLinkReceiver m_receiver;
    std::vector<util::Json> m_waiting;
};

// The desktop window shell: the event loop on the main thread, the command bridge from the
// page, named events to the page, the menu-bar menu, deep links, the resource folder and exit.
class WindowShell {
  public:
    virtual ~WindowShell() = default;

    // Before run(): installs the one command dispatcher.
    virtual void set_command_handler(CommandHandler handler) = 0;

    // Main thread: runs `on_start` once the loop is up, then the loop until exit(); answers
    // the exit code.
    virtual int run(std::function<void()> on_start) = 0;

    // Any thread: queues work for the main thread.
    virtual void run_on_main(std::function<void()> work) = 0;

    // Any thread: queues a named event with its payload for the page. Never waits for the
    // main thread or for the page.
    virtual void emit(std::string_view event, util::Json payload) = 0;

    // Any thread: ends the event loop with the code.
    virtual void exit(int code) = 0;

    // Any thread: replaces the menu of the menu-bar icon; the shell makes the change on its main
    // thread. Nothing happens where there is no icon.
    virtual void set_tray_menu(std::vector<TrayMenuItem> items) = 0;

    // Any thread: shows the panel window where it stands and gives it focus, sliding it in
    // first when it is hidden; nothing happens where there is no window.
    virtual void show_and_focus_main_window() = 0;

    // Any thread: the panel slides in at the right edge of its monitor. Nothing happens where
    // there is no window.
    virtual void show_panel() {}
    // Any thread: the panel slides out, when it is shown and not already on its way out.
    virtual void hide_panel() {}
    // Any thread: the panel vanishes at once, without a slide.
    virtual void hide_panel_now() {}
    // Any thread: while a native dialog is open over the panel, losing the focus keeps it.
    virtual void set_dialog_open(bool open) { (void)open; }

    // Any thread but the main one: the native folder dialog (folders only, one choice). Gives
    // the folder, or nothing when the user cancelled; fails where there is no dialog.
    virtual util::Result<std::optional<std::filesystem::path>> choose_folder()
    {
        return util::fail("There is no folder dialog here. Type the folder's path instead.");
    }

    // Before run(): receives the id of every menu item the user chooses, on the main thread.
    virtual void set_tray_menu_handler(std::function<void(const std::string& id)> handler) { (void)handler; }

    // Main thread: sets the receiver of deep links ("deep-link://new-url"); reports that came
    // before it are delivered to it at once.
    virtual void set_deep_link_receiver(DeepLinkReceiver receiver) = 0;

    // Any thread: links the system reports as opened, delivered on the main thread.
    virtual void report_deep_links(util::Json urls) = 0;

    // Where the application's own assets (page, helper scripts) are.
    virtual std::filesystem::path resource_dir() const = 0;
};

// The file of the page folder that a request path names (percent-encoded, from either shell),
// or nothing when it names nothing there or would leave the folder, by ".." or by a link.
std::optional<std::filesystem::path> page_file(const std::filesystem::path& folder,
                                               std::string_view request_path);

} // namespace platform
