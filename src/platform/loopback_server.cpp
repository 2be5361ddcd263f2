/*
 * Serves HTTP/1 requests and event streams on the loopback address from a single thread that polls
 * its sockets. A connection gathers a head, is screened, gathers its body and goes to the handler;
 * the answer may come from another thread and returns through the mailbox, matched by connection
 * id. Connections belong to the loop's thread alone, so they need no lock, while the mailbox is
 * shared and has one. Closing is done by marking a connection doomed, and the loop removes the
 * marked ones at the end of its turn. The callbacks run on the loop's thread, so a slow one holds
 * up the other connections.
 */
#include "platform/loopback_server.hpp"

#include "util/http.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/url.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <list>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

using Fd = util::UniqueFd;

// Changes ASCII letters only, whatever the locale: 'A' is 65 and becomes 97, 'a'. Other bytes pass
// through unchanged.
std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// The token has to be given in lower case, since only the list's pieces are lowered. "Keep-Alive,
// Upgrade" holds "keep-alive".
bool has_token(std::string_view list, std::string_view token)
{
    for (auto piece : util::split_runs(list, ',')) {
        if (lower(util::trim(piece)) == token) {
            return true;
        }
    }
    return false;
}

std::string serialize(const HttpResponse& response, bool head_only, bool keep_alive)
{
    std::string out =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                    "Cache-Control: no-store\r\nConnection: {}\r\n",
                    response.status, util::http::reason_phrase(response.status), response.content_type,
                    response.body.size(), keep_alive ? "keep-alive" : "close");
    for (const auto& [name, value] : response.headers) {
        out += fmt::format("{}: {}\r\n", name, value);
    }
    out += "\r\n";
    // An answer to HEAD keeps the Content-Length of the body it leaves out, as HTTP allows, so the
    // length above is taken from the body in both cases.
    if (!head_only) {
        out += response.body;
    }
    return out;
}

// Frames one piece of a chunked body, with its size in hexadecimal: "hello" becomes "5", a line
// break, the text and another line break, and 26 bytes get the size "1a". The data must not be
// empty, because a chunk of size zero ends the body.
std::string chunk(std::string_view data)
{
    return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

// A stream has no known length, so it is sent in chunks and stays open. This head ends with its
// blank line; what follows it must go through chunk().
constexpr std::string_view k_stream_head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                           "Cache-Control: no-store\r\nTransfer-Encoding: chunked\r\n"
                                           "Connection: keep-alive\r\n\r\n";

// The head of one request, or why it cannot be read.
struct ParsedHead {
    HttpRequest request;
    std::size_t content_length = 0;
    bool keep_alive = true;
    bool expects_continue = false;
};

// Takes the head without the blank line that ends it. The result owns copies of its text, so the
// caller may cut its buffer afterwards. A failure's text becomes the body of the 400 answer.
util::Result<ParsedHead> parse_head(std::string_view head)
{
    ParsedHead parsed;
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    // The first and the last space bound the target. In "GET /a?b=1 HTTP/1.1" they are at 3 and
    // 10, so the target is the 6 characters from 4. A line with one space has both at the same
    // place and is refused.
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
        return util::fail("bad request line");
    }
    std::string_view version = request_line.substr(sp2 + 1);
    if (!version.starts_with("HTTP/1.")) {
        return util::fail("bad version");
    }
    parsed.request.method = std::string(request_line.substr(0, sp1));
    std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    auto question = target.find('?');
    parsed.request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) {
        parsed.request.query = std::string(target.substr(question + 1));
    }
    // HTTP/1.1 keeps a connection open unless told otherwise, and HTTP/1.0 closes it. A Connection
    // header further down can change either.
    parsed.keep_alive = version != "HTTP/1.0";
    std::optional<std::size_t> length;
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return util::fail("bad header line");
        }
        std::string name = lower(line.substr(0, colon));
        std::string value(util::trim(line.substr(colon + 1)));
        if (name == "content-length") {
            std::size_t n = 0;
            // The whole value must be digits that fit: "12a", "-1" and an overflowing number are
            // refused. A repeated header passes only with the same number, since two lengths would
            // leave the body's end in doubt.
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() ||
                (length && *length != n)) {
                return util::fail("bad content length");
            }
            length = n;
        } else if (name == "transfer-encoding") {
            // Bodies are measured by Content-Length alone. If a chunked body were let through, its
            // bytes would be taken for the next request.
            return util::fail("transfer encodings are not taken");
        } else if (name == "connection") {
            // "close" is looked for first, so it wins when one header names both.
            if (has_token(value, "close")) {
                parsed.keep_alive = false;
            } else if (has_token(value, "keep-alive")) {
                parsed.keep_alive = true;
            }
        } else if (name == "expect") {
            parsed.expects_continue = lower(value) == "100-continue";
        }
        // Names are stored in lower case, which lets HttpRequest::header compare them exactly.
        parsed.request.headers.emplace_back(std::move(name), std::move(value));
    }
    parsed.content_length = length.value_or(0);
    return parsed;
}

} // namespace

// The name must be in lower case to match a parsed request. When a header is repeated the first
// one is returned, and the pointer is good only while the request's headers stay as they are.
const std::string* HttpRequest::header(std::string_view name) const
{
    for (const auto& [n, v] : headers) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

// The last of several parameters with the same name wins. A missing parameter and an empty one
// both give an empty string.
std::string HttpRequest::param(std::string_view name) const
{
    std::string value;
    for (auto& [n, v] : util::url::parse_form(query)) {
        if (n == name) {
            value = std::move(v);
        }
    }
    return value;
}

HttpResponse HttpResponse::text(int status, std::string body)
{
    return HttpResponse{status, "text/plain; charset=utf-8", std::move(body), {}};
}

HttpResponse HttpResponse::json(int status, std::string body)
{
    return HttpResponse{status, "application/json", std::move(body), {}};
}

// What other threads hand to the server's thread. Shared with every answer still owed, so an
// answer that comes after the server has gone lands here harmlessly.
struct Mailbox {
    // Guards the stopping flag and both queues. The wake descriptor is used without it.
    std::mutex mutex;
    bool stopping = false;
    std::vector<std::pair<std::uint64_t, HttpResponse>> answers;
    std::vector<std::string> broadcasts;
    // Lets a post from another thread end the loop's poll. It lives in the mailbox, so a late
    // answer still writes to this descriptor and not to a closed number that has been given out
    // again.
    Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    void poke() const
    {
        // Pokes add up in the eventfd's counter, and one read clears them all. The result can be
        // ignored: a write fails for a full counter only when the descriptor is readable already.
        std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }
};

struct LoopbackServer::Impl {
    // A request goes from head to body to busy and, when the connection is kept, back to head. A
    // stream goes from head to stream and stays there. A refused request is busy too, until its
    // answer is out.
    enum class State { head, body, busy, stream };

    struct Connection {
        std::uint64_t id = 0;
        Fd fd;
        std::string peer;
        State state = State::head;
        // Bytes received and not yet used. They may already hold the start of the next request, so
        // only the used part is cut off.
        std::string in;
        std::string out;
        // How much of `out` the socket has taken. `out` is cleared only once all of it has gone,
        // so a partial send just moves this on.
        std::size_t sent = 0;
        // When the connection is dropped; the clock's maximum means no limit, and for a busy
        // connection also that its answer is still owed.
        Clock::time_point deadline;
        Clock::time_point last_write;
        ParsedHead parsed;
        bool close_when_sent = false;
        bool head_only = false;
        // Closed at the end of this turn of the loop, so no iterator held meanwhile dangles.
        bool doomed = false;

        std::size_t unsent() const { return out.size() - sent; }
    };

    Limits limits;
    Screen screen;
    Handle handle;
    Fd listener;
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    std::thread thread;
    // Ids count up and aren't reused, so a late answer can't reach a newer connection.
    std::uint64_t next_id = 1;
    // In the order they came, so the oldest is found first.
    std::list<Connection> connections;

    Answer answer_for(std::uint64_t id) const
    {
        // Holds the mailbox and the id, not the connection, which may be gone by the time the
        // answer is given. The poke comes after the lock is released, so the woken loop needn't
        // wait for it.
        return [box = mailbox, id](HttpResponse response) {
            {
                std::lock_guard lock(box->mutex);
                box->answers.emplace_back(id, std::move(response));
            }
            box->poke();
        };
    }

    // ---- accepting ------------------------------------------------------------------------

    std::size_t count_of(const std::string& peer, bool streams_only) const
    {
        return static_cast<std::size_t>(
            std::count_if(connections.begin(), connections.end(), [&](const auto& c) {
                // Doomed connections stay in the list until the turn ends, so they are left out
                // here; otherwise an eviction would make no room.
                return !c.doomed && c.peer == peer && (!streams_only || c.state == State::stream);
            }));
    }

    std::size_t live_count() const
    {
        return static_cast<std::size_t>(
            std::count_if(connections.begin(), connections.end(), [](const auto& c) { return !c.doomed; }));
    }

    // Closes the oldest connection of the peer (any peer when empty) that is still waiting
    // for a whole request; answers whether there was one.
    bool evict_waiting(const std::string& peer)
    {
        for (auto& c : connections) {
            // The head state also covers a kept connection idle between requests. Those with a
            // request in work, a body on its way or an open stream are spared.
            if (!c.doomed && (peer.empty() || c.peer == peer) && c.state == State::head) {
                c.doomed = true;
                return true;
            }
        }
        return false;
    }

    void accept_all()
    {
        // The listener doesn't block, so this takes each waiting client and ends when accept4
        // fails, normally because none is left.
        while (true) {
            sockaddr_in address{};
            socklen_t size = sizeof address;
            int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&address), &size,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE) {
                    // Out of descriptors: the marked connection gives its own back when this turn
                    // ends, and a later turn can then accept the client that still waits in the
                    // queue.
                    evict_waiting({});
                }
                return;
            }
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
            std::string peer(text);
            // A client at its own limit gives up its own oldest waiting connection first, and the
            // total is looked at only after that. When nothing can be given up, the new socket is
            // closed.
            bool room = (count_of(peer, false) < limits.max_connections_per_client || evict_waiting(peer)) &&
                        (live_count() < limits.max_connections || evict_waiting({}));
            if (!room) {
                ::close(fd);
                continue;
            }
            Connection c;
            c.id = next_id++;
            c.fd = Fd(fd);
            c.peer = std::move(peer);
            // Runs from the accept and isn't moved by arriving bytes, so sending a head slowly
            // doesn't hold the place for longer.
            c.deadline = Clock::now() + limits.head_deadline;
            connections.push_back(std::move(c));
        }
    }

    // ---- reading --------------------------------------------------------------------------

    void refuse(Connection& c, HttpResponse response)
    {
        c.out += serialize(response, false, false);
        c.close_when_sent = true;
        // Busy stops further reading, so the rest of a refused request isn't taken for a new one.
        // The finite deadline below lets after_write close the connection once the answer is out.
        c.state = State::busy;
        c.deadline = Clock::now() + limits.write_deadline;
    }

    // Moves a connection on as far as the bytes it has allow. Answers false to close it.
    bool advance(Connection& c)
    {
        if (c.state == State::head) {
            auto end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) {
                // Without the end of the head in sight, waiting goes on only while the buffer is
                // within the limit. The second check, below, is for a head that is too long but
                // arrived whole.
                if (c.in.size() > limits.max_head_bytes) {
                    refuse(c, HttpResponse::text(431, "Request header fields too large"));
                }
                return true;
            }
            if (end > limits.max_head_bytes) {
                refuse(c, HttpResponse::text(431, "Request header fields too large"));
                return true;
            }
            auto parsed = parse_head(std::string_view(c.in).substr(0, end));
            // Also removes the 4 bytes of the blank line. What is left is the body or the start of
            // it.
            c.in.erase(0, end + 4);
            if (!parsed) {
                refuse(c, HttpResponse::text(400, parsed.error()));
                return true;
            }
            c.parsed = std::move(*parsed);
            c.parsed.request.peer = c.peer;
            return on_head(c);
        }
        // Also true at once for a request without a body. With a length of 10 and 14 bytes here,
        // the last 4 stay for the next request.
        if (c.state == State::body && c.in.size() >= c.parsed.content_length) {
            c.parsed.request.body = c.in.substr(0, c.parsed.content_length);
            c.in.erase(0, c.parsed.content_length);
            dispatch(c);
        }
        return true;
    }

    bool on_head(Connection& c)
    {
        // Screening comes before the body is read, so a refused request costs no more than its
        // head. A stream is opened before the size check, and its body isn't waited for.
        Screening screening = screen(c.parsed.request);
        if (screening.refusal) {
            refuse(c, std::move(*screening.refusal));
            return true;
        }
        if (screening.event_stream) {
            open_stream(c);
            return true;
        }
        if (c.parsed.content_length > limits.max_body_bytes) {
            // The body is a JSON string, hence the inner quotes. The limit is shown in whole
            // megabytes: 8388608 bytes give 8.
            refuse(c, HttpResponse::json(413,
                                         fmt::format("\"The request is too large: at most {} MB is taken.\"",
                                                     limits.max_body_bytes / (1024 * 1024))));
            return true;
        }
        // The client may hold its body back until it sees this line. When the whole body is here
        // already, the line isn't needed.
        if (c.parsed.expects_continue && c.parsed.content_length > c.in.size()) {
            c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        }
        c.state = State::body;
        c.deadline = Clock::now() + limits.body_deadline;
        // The body may already be in the buffer or be empty, and then poll would report nothing
        // new to start it.
        return advance(c);
    }

    void dispatch(Connection& c)
    {
        // Set before the handler runs, because take_handed_over drops an answer for a connection
        // that isn't busy. Even an answer given at once goes through the mailbox and is taken on a
        // later turn.
        c.state = State::busy;
        c.head_only = c.parsed.request.method == "HEAD";
        // No deadline while the request is worked on: a command may take as long as it takes.
        c.deadline = Clock::time_point::max();
        // Moves only the request away; the keep-alive choice stays in c.parsed for take_answer.
        handle(std::move(c.parsed.request), answer_for(c.id));
    }

    void open_stream(Connection& c)
    {
        std::string peer = c.peer;
        // The new connection isn't in the stream state yet and isn't counted. With a limit of 2
        // and two streams open, the older is doomed, one is left and this one makes two again.
        while (count_of(peer, true) >= limits.max_streams_per_client) {
            auto oldest = std::find_if(connections.begin(), connections.end(), [&](const auto& o) {
                return !o.doomed && o.peer == peer && o.state == State::stream;
            });
            oldest->doomed = true;
        }
        c.state = State::stream;
        c.out += k_stream_head;
        c.deadline = Clock::time_point::max();
        c.last_write = Clock::now();
    }

    // Reads what has arrived; answers false when the peer closed or failed.
    bool read_from(Connection& c)
    {
        char buffer[16384];
        // Enough for what the connection waits for; the rest stays in the socket until then.
        std::size_t enough = c.state == State::body ? c.parsed.content_length + limits.max_head_bytes
                                                    : limits.max_head_bytes + 4;
        // What a stream's client sends is read and thrown away; the reading is there to notice
        // when it closes.
        while (c.state == State::stream || c.in.size() <= enough) {
            ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                if (c.state != State::stream) {
                    c.in.append(buffer, static_cast<std::size_t>(n));
                }
                continue;
            }
            if (n == 0) {
                return false;
            }
            // An empty socket is the normal way out of the loop, and poll reports when more
            // arrives.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        return true;
    }

    // ---- writing --------------------------------------------------------------------------

    bool write_to(Connection& c)
    {
        while (c.unsent() > 0) {
            // MSG_NOSIGNAL makes writing to a closed connection an error here; otherwise SIGPIPE
            // would by default end the whole process.
            ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.unsent(), MSG_NOSIGNAL);
            if (n > 0) {
                c.sent += static_cast<std::size_t>(n);
                c.last_write = Clock::now();
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                // The rest stays in `out`, and events_of then asks poll for POLLOUT.
                return true;
            }
            return false;
        }
        c.out.clear();
        c.sent = 0;
        return true;
    }

    void take_answer(Connection& c, const HttpResponse& response)
    {
        bool keep = c.parsed.keep_alive;
        c.out += serialize(response, c.head_only, keep);
        c.close_when_sent = !keep;
        // Replaces the open-ended deadline, which also tells after_write that the answer has been
        // given.
        c.deadline = Clock::now() + limits.write_deadline;
    }

    // After a response is out: wait for the next request, or end.
    bool after_write(Connection& c)
    {
        // An empty buffer alone doesn't mean the answer is out: after a "100 Continue" it is empty
        // while the handler still works, and then the deadline is the maximum.
        if (c.state != State::busy || c.unsent() > 0 || c.deadline == Clock::time_point::max()) {
            return true;
        }
        if (c.close_when_sent) {
            return false;
        }
        c.state = State::head;
        c.parsed = {};
        c.deadline = Clock::now() + limits.head_deadline;
        // A client may have sent its next request early. Those bytes have left the socket already,
        // so poll wouldn't report them.
        return advance(c);
    }

    // ---- the loop -------------------------------------------------------------------------

    void take_handed_over()
    {
        std::vector<std::pair<std::uint64_t, HttpResponse>> ready;
        std::vector<std::string> events;
        {
            std::lock_guard lock(mailbox->mutex);
            // Swapping empties the queues under the lock, and the work is done after it, so other
            // threads aren't held up.
            ready.swap(mailbox->answers);
            events.swap(mailbox->broadcasts);
        }
        for (auto& [id, response] : ready) {
            auto it = std::find_if(connections.begin(), connections.end(),
                                   [id](const auto& c) { return c.id == id; });
            // An answer for a connection that has gone, or that isn't busy, is dropped.
            if (it != connections.end() && it->state == State::busy) {
                take_answer(*it, response);
            }
        }
        for (const auto& data : events) {
            std::string framed = chunk(data);
            for (auto& c : connections) {
                // A client too far behind misses the event whole, which keeps its buffer bounded
                // and its chunks intact. The data has to be in event-stream form already, since
                // only the chunk framing is added.
                if (c.state == State::stream && c.unsent() < limits.max_stream_backlog) {
                    c.out += framed;
                }
            }
        }
    }

    void keep_streams_alive(Clock::time_point now)
    {
        for (auto& c : connections) {
            if (c.state == State::stream && c.unsent() == 0 &&
                now - c.last_write >= limits.stream_keepalive) {
                // A line that starts with a colon is a comment in an event stream, and the page
                // gets no event from it. Setting last_write at once spaces the next one a full
                // interval away.
                c.out += chunk(": keepalive\n\n");
                c.last_write = now;
            }
        }
    }

    int wait_ms(Clock::time_point now) const
    {
        // Bounds the sleep even with no deadline near, so quiet streams are looked at in time.
        // Deadlines at the maximum don't win the min below.
        Clock::time_point next = now + limits.stream_keepalive;
        for (const auto& c : connections) {
            next = std::min(next, c.deadline);
        }
        return poll_wait(next);
    }

    short events_of(const Connection& c) const
    {
        short events = 0;
        // A busy connection isn't read, so a client can't pile up requests while one is in work.
        // poll reports a hang-up or an error all the same.
        if (c.state == State::head || c.state == State::body || c.state == State::stream) {
            events |= POLLIN;
        }
        if (c.unsent() > 0) {
            events |= POLLOUT;
        }
        return events;
    }

    // The answers already given still go out (the reply to a quit), for a moment at most.
    void finish()
    {
        // Takes the answers posted before the loop ended; requests that are still being worked on
        // aren't waited for.
        take_handed_over();
        auto until = Clock::now() + std::chrono::milliseconds(1000);
        std::vector<pollfd> fds;
        std::vector<Connection*> order;
        while (Clock::now() < until) {
            fds.clear();
            order.clear();
            for (auto& c : connections) {
                // Streams are left out, as they have no end to wait for. Once nothing is unsent
                // the list is empty and the wait ends early.
                if (!c.doomed && c.state != State::stream && c.unsent() > 0) {
                    fds.push_back({c.fd.get(), POLLOUT, 0});
                    order.push_back(&c);
                }
            }
            if (fds.empty() || ::poll(fds.data(), fds.size(), poll_wait(until)) < 0) {
                break;
            }
            for (std::size_t i = 0; i < order.size(); ++i) {
                if (fds[i].revents != 0 && !write_to(*order[i])) {
                    order[i]->doomed = true;
                }
            }
        }
        // Closes the sockets that are left, sent or not.
        connections.clear();
    }

    static int poll_wait(Clock::time_point until)
    {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // The cast drops fractions, so 2.7 ms would become 2 and poll would wake just before the
        // time; adding 1 gives 3. A time that has passed gives 0, and the wait is capped at a
        // minute.
        return static_cast<int>(std::clamp<std::int64_t>(ms + 1, 0, 60'000));
    }

    void loop()
    {
        std::vector<pollfd> fds;
        std::vector<Connection*> order;
        while (true) {
            {
                std::lock_guard lock(mailbox->mutex);
                if (mailbox->stopping) {
                    break;
                }
            }
            // The listener is at 0, the mailbox at 1 and connection i at i + 2; the code below
            // relies on these places.
            fds.assign({{listener.get(), POLLIN, 0}, {mailbox->wake.get(), POLLIN, 0}});
            order.clear();
            for (auto& c : connections) {
                fds.push_back({c.fd.get(), events_of(c), 0});
                order.push_back(&c);
            }
            int ready = ::poll(fds.data(), fds.size(), wait_ms(Clock::now()));
            if (ready < 0 && errno != EINTR) {
                util::log("shell", "the page's server stopped: {}", std::strerror(errno));
                break;
            }
            if (fds[1].revents != 0) {
                // The counter is cleared before the mailbox is emptied. The other way round, a
                // post landing between the two would lose its wake-up.
                std::uint64_t count = 0;
                (void)!::read(mailbox->wake.get(), &count, sizeof count);
            }
            // Runs before the connections are served, so a new answer can be sent in this same
            // turn.
            take_handed_over();
            for (std::size_t i = 0; i < order.size(); ++i) {
                serve(*order[i], fds[i + 2].revents);
            }
            expire(Clock::now());
            if (fds[0].revents & POLLIN) {
                // New connections come after the serving, because they have no entry in this
                // turn's fds.
                accept_all();
            }
            // The pointers in `order` are no longer used this turn, so the marked ones can go,
            // which closes their sockets.
            std::erase_if(connections, [](const Connection& c) { return c.doomed; });
        }
        finish();
    }

    void serve(Connection& c, short revents)
    {
        if (c.doomed) {
            return;
        }
        bool alive = true;
        if (revents & POLLIN) {
            alive = read_from(c) && advance(c);
        }
        // A client that hung up gets no answer, whatever it still waits for.
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
            alive = false;
        }
        // Tries at once whether or not POLLOUT was reported; the socket doesn't block, so a full
        // one just leaves the rest for later.
        if (alive && c.unsent() > 0) {
            alive = write_to(c);
        }
        alive = alive && after_write(c);
        c.doomed = !alive;
    }

    void expire(Clock::time_point now)
    {
        keep_streams_alive(now);
        for (auto& c : connections) {
            if (now >= c.deadline) {
                c.doomed = true;
            }
        }
    }
};

LoopbackServer::LoopbackServer(Limits limits, Screen screen, Handle handle) : m_impl(std::make_unique<Impl>())
{
    m_impl->limits = limits;
    m_impl->screen = std::move(screen);
    m_impl->handle = std::move(handle);
}

LoopbackServer::~LoopbackServer()
{
    stop();
}

util::Result<int> LoopbackServer::start(int port)
{
    Impl& s = *m_impl;
    s.listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Without the eventfd, neither an answer nor stop() could wake the loop, so the start fails.
    if (s.listener.get() < 0 || s.mailbox->wake.get() < 0) {
        return util::fail(std::strerror(errno));
    }
    // Lets a restart bind the same port while old connections from the last run still linger in
    // TIME_WAIT.
    int yes = 1;
    ::setsockopt(s.listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.listener.get(), 128) != 0) {
        return util::fail(std::strerror(errno));
    }
    // Port 0 lets the system choose, and reading the address back gives the real one: asked for 0,
    // start may return 40000.
    socklen_t size = sizeof address;
    ::getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
    // The thread refers to the Impl, so it must end before the Impl goes; the destructor sees to
    // that through stop().
    s.thread = std::thread([&s] { s.loop(); });
    return static_cast<int>(ntohs(address.sin_port));
}

void LoopbackServer::stop()
{
    Impl& s = *m_impl;
    {
        std::lock_guard lock(s.mailbox->mutex);
        s.mailbox->stopping = true;
    }
    s.mailbox->poke();
    // A second call, or one without a start, finds no thread to join. It mustn't be called from a
    // callback on the server's own thread, which would then wait for itself.
    if (s.thread.joinable()) {
        s.thread.join();
    }
}

void LoopbackServer::broadcast(std::string data)
{
    auto& box = *m_impl->mailbox;
    {
        std::lock_guard lock(box.mutex);
        // After a stop nothing would take the event, so it is dropped.
        if (box.stopping) {
            return;
        }
        box.broadcasts.push_back(std::move(data));
    }
    box.poke();
}

} // namespace platform
