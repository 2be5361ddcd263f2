#include "platform/browser_shell.hpp"
#include "support/temp_dir.hpp"

#include <future>
#include <gtest/gtest.h>
#include <httplib.h>
#include <regex>
#include <thread>

namespace {

// Runs a browser shell on its own "main" thread for one test.
class RunningShell {
  public:
    explicit RunningShell(platform::CommandHandler handler) : m_shell({m_dir.path(), m_dir.path(), 0})
    {
        testing_support::write_text(m_dir / "index.html", "<p>page</p>");
        m_shell.set_command_handler(std::move(handler));
        std::promise<void> started;
        auto ready = started.get_future();
        m_loop = std::thread([this, &started] { m_shell.run([&started] { started.set_value(); }); });
        // Holds the constructor until the shell reports its start, so the address is read only
        // after that.
        ready.wait();
        std::smatch m;
        std::string address = m_shell.address();
        std::regex_search(address, m, std::regex(R"(:(\d+)/\?token=(.+)$)"));
        port = std::stoi(m[1]);
        token = m[2];
    }
    ~RunningShell()
    {
        // join returns only once run has ended, so exit has to come first. Destroying a thread
        // that is still joinable would terminate the whole test program.
        m_shell.exit(0);
        m_loop.join();
    }
    platform::BrowserShell& shell() { return m_shell; }

    int port = 0;
    std::string token;

  private:
    testing_support::TempDir m_dir;
    platform::BrowserShell m_shell;
    std::thread m_loop;
};

bool echo_handler(platform::CommandMessage& m)
{
    // false means the command isn't known here, and the shell turns that into the "not found"
    // answer.
    if (m.name != "echo") {
        return false;
    }
    m.reply.succeed(m.args);
    return true;
}

TEST(BrowserShell, AnswersCommandsThatCarryTheToken)
{
    RunningShell s(echo_handler);
    httplib::Client client("127.0.0.1", s.port);
    httplib::Headers auth = {{"X-Palomex-Token", s.token}};

    auto ok = client.Post("/invoke/echo", auth, R"({"a":1})", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, R"({"a":1})");

    // The handler compares names with their case, so Echo is declined. The error text comes back
    // as a JSON string, quotes included.
    auto unknown = client.Post("/invoke/Echo", auth, "{}", "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400);
    EXPECT_EQ(unknown->body, R"("Command Echo not found")");

    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "<p>page</p>");
}

TEST(BrowserShell, RefusesMissingTokenForeignOriginAndForeignHost)
{
    bool ran = false;
    RunningShell s([&ran](platform::CommandMessage& m) {
        ran = true;
        m.reply.succeed(nullptr);
        return true;
    });
    httplib::Client client("127.0.0.1", s.port);
    struct Case {
        httplib::Headers headers;
        int status;
    };
    // The first two rows lack the right token and get 401. The other three carry it, so their 403
    // can only come from the Origin or the Host; the second Origin has the right address but
    // another port.
    const Case cases[] = {
        {{}, 401},
        {{{"X-Palomex-Token", s.token + "x"}}, 401},
        {{{"X-Palomex-Token", s.token}, {"Origin", "http://evil.example"}}, 403},
        {{{"X-Palomex-Token", s.token}, {"Origin", "http://127.0.0.1:1"}}, 403},
        {{{"X-Palomex-Token", s.token}, {"Host", "rebound.example:" + std::to_string(s.port)}}, 403},
    };
    for (const auto& c : cases) {
        auto r = client.Post("/invoke/anything", c.headers, "{}", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
    }
    EXPECT_FALSE(ran);
    // This request carries no token; the next test passes it in the query of the address instead
    // of a header.
    auto events = client.Get("/events");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 401);
}

TEST(BrowserShell, StreamsEventsToAListeningPage)
{
    RunningShell s(echo_handler);
    std::promise<std::string> received;
    auto got = received.get_future();
    std::thread listener([&] {
        httplib::Client client("127.0.0.1", s.port);
        std::string buffer;
        bool done = false;
        // Data may come in pieces, so it is collected until a blank line ends the event. done
        // keeps the promise from being set twice, which would throw, and returning false makes the
        // client give up the endless response so that the thread can finish.
        client.Get("/events?token=" + s.token, [&](const char* data, size_t n) {
            buffer.append(data, n);
            if (!done && buffer.find("\n\n") != std::string::npos) {
                done = true;
                received.set_value(buffer);
                return false;
            }
            return true;
        });
    });
    // The listener may not be connected yet: emit until it hears one.
    std::future_status status = std::future_status::timeout;
    // Up to 100 rounds of 50 ms, so about 5 seconds in all.
    for (int i = 0; i < 100 && status != std::future_status::ready; ++i) {
        s.shell().emit("volume:detected", {{"name", "CARD"}, {"path", "/media/u/CARD"}});
        status = got.wait_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(
        got.get(),
        "data: "
        "{\"event\":\"volume:detected\",\"payload\":{\"name\":\"CARD\",\"path\":\"/media/u/CARD\"}}\n\n");
    listener.join();
}

} // namespace

namespace {

TEST(BrowserShell, DeepLinksArriveOnTheMainThreadAndTheMenuIsKept)
{
    RunningShell s(echo_handler);
    std::promise<std::thread::id> main_thread;
    // Learns which thread runs the loop, to compare it with the one the receiver is called on.
    s.shell().run_on_main([&main_thread] { main_thread.set_value(std::this_thread::get_id()); });
    std::thread::id loop_id = main_thread.get_future().get();

    // Reported before anyone listens: it waits for the receiver.
    s.shell().report_deep_links(util::Json::array({"palomexhq://early"}));
    std::promise<std::pair<util::Json, std::thread::id>> got;
    std::promise<void> installed;
    // The early report is already waiting, so setting the receiver is enough to fulfil got;
    // nothing is reported again.
    s.shell().run_on_main([&] {
        s.shell().set_deep_link_receiver([&got](const util::Json& urls) {
            got.set_value({urls, std::this_thread::get_id()});
        });
        installed.set_value();
    });
    installed.get_future().wait();
    auto [urls, thread] = got.get_future().get();
    EXPECT_EQ(urls, util::Json::array({"palomexhq://early"}));
    EXPECT_EQ(thread, loop_id);

    std::vector<platform::TrayMenuItem> menu = {{"quit", "Quit Palomex", true}};
    s.shell().set_tray_menu(menu);
    EXPECT_EQ(s.shell().tray_menu(), menu);
}

// Setting the receiver delivers a and b at once, and c then goes straight through. The list is
// compared without any waiting, so delivery has to happen inside set_receiver and report
// themselves.
TEST(DeepLinkInbox, HoldsReportsUntilThereIsAReceiverThenPassesThemInOrder)
{
    platform::DeepLinkInbox inbox;
    std::vector<util::Json> seen;
    inbox.report(util::Json::array({"a"}));
    inbox.report(util::Json::array({"b"}));
    EXPECT_TRUE(seen.empty());
    inbox.set_receiver([&seen](const util::Json& urls) { seen.push_back(urls); });
    inbox.report(util::Json::array({"c"}));
    EXPECT_EQ(seen, (std::vector<util::Json>{util::Json::array({"a"}), util::Json::array({"b"}),
                                             util::Json::array({"c"})}));
}

} // namespace
