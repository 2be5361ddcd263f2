#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// The desktop window shell: the event loop on the main thread, the command bridge from the
// page, named events to the page, the resource folder and exit.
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

    // Where the application's own assets (page, helper scripts) are.
    virtual std::filesystem::path resource_dir() const = 0;
};

} // namespace platform
