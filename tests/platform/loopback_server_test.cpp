/*
 * Talks to a running LoopbackServer over plain sockets, so a test can send half a request, a false
 * length or one byte at a time. SmallServer starts the server with the limits under test, and
 * Connection is the client that sends raw text and tells an answer from a closed connection. The
 * tests go past one limit at a time, then check which connection was answered and which was
 * dropped.
 */
#include "platform/loopback_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A server with small limits that answers every request with its path, and streams "/stream".
struct SmallServer {
    platform::LoopbackServer server;
    int port = 0;

    explicit SmallServer(platform::LoopbackServer::Limits limits)
        : server(
              limits,
              [](const platform::HttpRequest& req) {
                  return platform::LoopbackServer::Screening{std::nullopt, req.path == "/stream"};
              },
              [](platform::HttpRequest&& req, platform::LoopbackServer::Answer answer) {
                  answer(platform::HttpResponse::text(200, req.path + ":" + req.body));
              })
    {
        // Port 0 lets the system pick a free one, so parallel runs do not collide.
        port = server.start(0).value();
    }
};

class Connection {
  public:
    explicit Connection(int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // An ASSERT cannot be used in a constructor, because it returns from the function.
        EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Connection() { ::close(m_fd); }
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would end the test
    // program with SIGPIPE.
    void send(std::string_view s) const { (void)!::send(m_fd, s.data(), s.size(), MSG_NOSIGNAL); }
    // What arrives within the time, or until the server closes.
    std::string read(std::chrono::milliseconds within = 2s) const
    {
        std::string got;
        char buffer[4096];
        pollfd p{m_fd, POLLIN, 0};
        // The wait starts afresh after each chunk, so it limits the silence between chunks, not
        // the whole read.
        while (::poll(&p, 1, static_cast<int>(within.count())) == 1) {
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // True only for an orderly end of stream. Waiting data makes it false and costs one byte, so
    // answers have to be read first.
    bool closed(std::chrono::milliseconds within = 2s) const
    {
        pollfd p{m_fd, POLLIN, 0};
        char c;
        return ::poll(&p, 1, static_cast<int>(within.count())) == 1 && ::recv(m_fd, &c, 1, 0) == 0;
    }

  private:
    int m_fd;
};

std::string request(std::string_view path, std::string_view body = "")
{
    return std::string("POST ") + std::string(path) +
           " HTTP/1.1\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

TEST(LoopbackServer, AClientPastItsCapLosesItsOldestUnfinishedConnectionNotTheNewOne)
{
    platform::LoopbackServer::Limits limits;
    limits.max_connections_per_client = 3;
    SmallServer s(limits);
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Connection>(s.port));
        // No blank line follows, so the head stays unfinished and the connection keeps its place
        // under the cap.
        idle.back()->send("POST /idle HTTP/1.1\r\n");
    }
    std::this_thread::sleep_for(200ms);
    Connection fresh(s.port);
    fresh.send(request("/fresh", "x"));
    EXPECT_NE(fresh.read().find("/fresh:x"), std::string::npos);
    EXPECT_TRUE(idle.front()->closed());
}

TEST(LoopbackServer, RefusesAnOversizedHeadOrBodyAndCutsOffAHeadThatNeverEnds)
{
    platform::LoopbackServer::Limits limits;
    limits.max_head_bytes = 1024;
    limits.max_body_bytes = 2 * 1024 * 1024;
    limits.head_deadline = 500ms;
    SmallServer s(limits);

    Connection long_head(s.port);
    long_head.send("GET / HTTP/1.1\r\nX-Long: " + std::string(4096, 'a'));
    EXPECT_TRUE(long_head.read().starts_with("HTTP/1.1 431 "));

    Connection big_body(s.port);
    // 3000000 is above the limit of 2097152 bytes. No body is sent, so the refusal must come from
    // the declared length alone.
    big_body.send("POST /big HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n");
    std::string refused = big_body.read();
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 ")) << refused;
    EXPECT_NE(refused.find("\"The request is too large: at most 2 MB is taken.\""), std::string::npos);

    Connection slow(s.port);
    // The bytes keep coming for up to about a second, past the 500 ms deadline, so traffic must
    // not extend it.
    for (int i = 0; i < 10 && !slow.closed(100ms); ++i) {
        slow.send("X");
    }
    EXPECT_TRUE(slow.closed(1s));
}

TEST(LoopbackServer, AClientPastItsStreamCapLosesItsOldestStream)
{
    platform::LoopbackServer::Limits limits;
    limits.max_streams_per_client = 2;
    SmallServer s(limits);
    std::vector<std::unique_ptr<Connection>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<Connection>(s.port));
        streams.back()->send("GET /stream HTTP/1.1\r\n\r\n");
        // Reading here also drains the response head, so closed() can later see the end of the
        // stream.
        EXPECT_NE(streams.back()->read(300ms).find("text/event-stream"), std::string::npos);
    }
    EXPECT_TRUE(streams[0]->closed());
    s.server.broadcast("data: x\n\n");
    EXPECT_NE(streams[2]->read(500ms).find("data: x"), std::string::npos);
}

} // namespace
