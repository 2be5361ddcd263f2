// The real program's browser shell under clients that misbehave: slow or idle connections,
// streams nobody reads, huge or endlessly nested requests. The page's own commands must go on.
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <fmt/core.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_support::PalomexProcess;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// One raw connection to the shell, for requests no well-behaved client would send.
class RawClient {
  public:
    // A failed connect is only recorded, so a test has to ask connected() before it relies on the
    // connection.
    explicit RawClient(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    // A copy would close the same descriptor a second time.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_connected; }
    bool send(std::string_view bytes) const
    {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and end the test program. A partial write counts as a failure too.
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // What arrives until the server closes or the time is up.
    std::string receive(std::chrono::milliseconds timeout) const
    {
        std::string got;
        auto until = std::chrono::steady_clock::now() + timeout;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < until) {
            // Waiting in slices of 100 ms lets the loop look at the deadline again, so a silent
            // server delays the return by about one slice at most.
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // Zero means the server closed and a negative count means an error; either way the
            // caller gets what arrived before.
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // True once the server has closed its side.
    bool closed_by_server() const
    {
        pollfd p{m_fd, POLLIN, 0};
        char c;
        // A readable socket that yields zero bytes has been closed by the other side. Neither call
        // waits. Where an answer is pending, one byte of it is consumed and the result is false.
        return ::poll(&p, 1, 0) == 1 && ::recv(m_fd, &c, 1, MSG_DONTWAIT) == 0;
    }

  private:
    int m_fd;
    bool m_connected = false;
};

// Leaves out the blank line that ends a head, so the caller can add headers or keep the request
// unfinished.
std::string head_start(const PalomexProcess& palomex, std::string_view target)
{
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", target, palomex.port());
}

// The page's command, which must answer within the time although the others misbehave.
TEST(ShellLimits, SlowHeadsWithoutTheTokenHoldNothingAndAreCutOffByTheHeadDeadline)
{
    TempDir home;
    PalomexProcess palomex(home.path());
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 70; ++i) {
        slow.push_back(std::make_unique<RawClient>(palomex.port()));
        ASSERT_TRUE(slow.back()->connected());
        slow.back()->send(head_start(palomex, "/invoke/config_get"));
    }
    // A byte a second from each: every read is quick, the head never ends.
    std::atomic<bool> trickling = true;
    // Nothing between here and the join may leave the test early, so the checks are EXPECT and not
    // ASSERT: destroying a thread that is still joinable ends the whole process.
    std::thread trickle([&] {
        while (trickling) {
            for (auto& c : slow) {
                // The result is ignored because sends are bound to fail once the server has cut
                // the connection off.
                c->send("X");
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(palomex.answers_within(std::chrono::seconds(5)));

    // With the two seconds above, the heads have been open for at least twelve seconds. A limit on
    // the gap between bytes would not have ended them, as a byte came about every second.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::size_t cut_off = 0;
    for (auto& c : slow) {
        cut_off += c->closed_by_server() ? 1 : 0;
    }
    trickling = false;
    trickle.join();
    EXPECT_EQ(cut_off, slow.size());
}

TEST(ShellLimits, EventStreamsNobodyReadsLeaveTheCommandsAnswering)
{
    TempDir home;
    PalomexProcess palomex(home.path());
    // Holding the clients here keeps every stream open until the test ends. Their heads are
    // complete and carry the token, but receive() is never called on them.
    std::vector<std::unique_ptr<RawClient>> streams;
    for (int i = 0; i < 66; ++i) {
        streams.push_back(std::make_unique<RawClient>(palomex.port()));
        ASSERT_TRUE(streams.back()->connected());
        streams.back()->send(fmt::format("GET /events?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                         palomex.token(), palomex.port()));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(palomex.answers_within(std::chrono::seconds(5)));
}

TEST(ShellLimits, AHugeBodyIsRefusedWithASentenceBeforeItIsRead)
{
    TempDir home;
    PalomexProcess palomex(home.path());
    RawClient client(palomex.port());
    ASSERT_TRUE(client.connected());
    // The head announces 300,000,000 bytes and only one follows, so a server that waited for the
    // whole body would have nothing to answer within the five seconds.
    client.send(head_start(palomex, "/invoke/config_get") + "X-Palomex-Token: " + palomex.token() +
                "\r\nContent-Type: application/json\r\nContent-Length: 300000000\r\n\r\n{");
    std::string answer = client.receive(std::chrono::seconds(5));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 200);
    EXPECT_NE(answer.find("The request is too large"), std::string::npos) << answer.substr(0, 400);
    EXPECT_TRUE(palomex.answers_within(std::chrono::seconds(5)));
}

TEST(ShellLimits, EndlesslyNestedJsonIsRefusedInArgumentsAndInARecordAtStart)
{
    // The brackets balance, 100,000 of each, so the text is well-formed JSON and only its depth
    // can be the reason to refuse it.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    TempDir home;
    // A job record nested without end, left by whatever wrote it.
    write_text(home / ".local/share/io.palomexhq.vezedovi/jobs.json",
               "[{\"id\":\"j1\",\"summary\":" + deep + "}]");
    // The record is on disk before the launch, so the program meets it while starting, and the 200
    // shows that it came up all the same.
    PalomexProcess palomex(home.path());
    ASSERT_EQ(palomex.invoke("config_get").status, 200);

    RawClient client(palomex.port());
    std::string body = R"({"key":"qcEnabled","value":)" + deep + "}";
    // The length is taken from the finished body, 27 bytes before the brackets, 200,000 of them
    // and one after, so 200028. The request is complete and the refusal cannot come from waiting
    // for more.
    client.send(head_start(palomex, "/invoke/config_set") + "X-Palomex-Token: " + palomex.token() +
                fmt::format("\r\nContent-Length: {}\r\n\r\n", body.size()) + body);
    std::string answer = client.receive(std::chrono::seconds(5));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer.substr(0, 200);
    EXPECT_NE(answer.find("The arguments must be one JSON object: nested too deeply"), std::string::npos)
        << answer.substr(0, 400);
    EXPECT_TRUE(palomex.answers_within(std::chrono::seconds(5)));
}

TEST(ShellLimits, TheTestServiceOriginMustBeALoopbackOriginAndNothingMore)
{
    struct Case {
        std::string origin;
        bool taken;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9", true},
        {"http://127.0.0.1:1@127.0.0.2:9", false},
        {"http://localhost:9@example.com", false},
        {"http://127.0.0.1:9.example.com", false},
        {"http://127.0.0.1:9/elsewhere", false},
        {"https://127.0.0.1:9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        TempDir home;
        fs::path opened = home / "opened.txt";
        // Stands in for the desktop's opener and writes the address it is given to a file. Its
        // folder comes first on the PATH below, so it is found before any installed xdg-open.
        write_text(home / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
        fs::permissions(home / "bin" / "xdg-open", fs::perms::owner_all);
        PalomexProcess palomex(home.path(), {{"PALOMEX_TEST_SERVICE_ORIGIN", c.origin},
                                             {"PATH", (home / "bin").string() + ":/usr/bin:/bin"}});
        ASSERT_EQ(palomex.invoke("auth_browser_start").status, 200);
        std::string expected = c.taken ? c.origin : std::string(PALOMEX_SERVICE_ORIGIN);
        EXPECT_TRUE(testing_support::read_text(opened).starts_with(expected + "/desktop/signin?state="))
            << testing_support::read_text(opened);
        // The warning must be absent exactly when the origin is taken, so one comparison covers
        // both kinds of case.
        EXPECT_EQ(palomex.stderr_text().find("ignoring PALOMEX_TEST_SERVICE_ORIGIN") == std::string::npos,
                  c.taken);
    }
}

} // namespace
