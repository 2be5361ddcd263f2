#pragma once

#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// One HTTP request as the loopback server read it. Header names are lower case.
struct HttpRequest {
    std::string method;
    // The target up to "?", as sent (not decoded).
    std::string path;
    // After "?", as sent; empty without one.
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The client's address.
    std::string peer;

    // The value of the first header with that (lower-case) name, none without one.
    const std::string* header(std::string_view name) const;
    // The decoded value of the last query pair with that name; empty without one.
    std::string param(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    static HttpResponse text(int status, std::string body);
    static HttpResponse json(int status, std::string body);
};

// A small HTTP/1.1 server on loopback that no client can stall: one thread reads every
// request head and body without blocking, with a deadline for the whole head and for the
// whole body, a cap on the head and body sizes and on the connections of each client, and
// keeps event streams itself. No thread is held by a client that has not yet sent a whole
// request; requests are screened (host, origin, token) as soon as their head is in.
class LoopbackServer {
  public:
    struct Limits {
        std::chrono::milliseconds head_deadline{10'000};
        std::chrono::milliseconds body_deadline{30'000};
        // A response the client does not read within this long ends its connection.
        std::chrono::milliseconds write_deadline{30'000};
        std::size_t max_head_bytes = 16 * 1024;
        std::size_t max_body_bytes = 4 * 1024 * 1024;
        // Past this, a new connection of a client closes that client's oldest one that has
        // not yet sent a whole request; when it has none, the new one is refused.
        std::size_t max_connections_per_client = 128;
        std::size_t max_connections = 512;
        // Past this, a new event stream of a client ends that client's oldest one.
        std::size_t max_streams_per_client = 16;
        // An event stream that has this much unread is sent nothing more until it catches up.
        std::size_t max_stream_backlog = 8 * 1024 * 1024;
        std::chrono::milliseconds stream_keepalive{15'000};
    };

    // What to do with a request whose head has arrived: refuse it with a response, serve it
    // as an event stream, or read its body and hand it on. Server thread; must not block.
    struct Screening {
        std::optional<HttpResponse> refusal;
        bool event_stream = false;
    };
    using Screen = std::function<Screening(const HttpRequest&)>;
    // Sends the answer to one request; callable once, from any thread.
    using Answer = std::function<void(HttpResponse)>;
    // Server thread, once the whole body is in; may answer at once or later. Must not block.
    using Handle = std::function<void(HttpRequest&&, Answer)>;

    LoopbackServer(Limits limits, Screen screen, Handle handle);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Binds 127.0.0.1 at the port (0 picks a free one) and starts serving on its own thread;
    // answers the port.
    util::Result<int> start(int port);
    // Closes every connection and ends the thread.
    void stop();

    // Any thread: bytes for every open event stream (an event, already framed for the stream).
    void broadcast(std::string data);

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform
