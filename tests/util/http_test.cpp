/*
 * Drives http::send against local servers and checks both ends: the reply or error it returns, and
 * the request that arrived. A typical test gives FakeService an answer for a method and path,
 * sends, then looks the request up with requests_to. Failures carry a stage: send when no reply
 * began, such as a refused or timed-out connection, and read when the body broke off after the
 * status was known. An HTTP status such as 500 still counts as a reply. Header bytes are checked
 * through a raw socket, and a connection that gets no answer through StalledListener.
 */
#include "support/fake_service.hpp"
#include "support/stalled_listener.hpp"
#include "support/temp_dir.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/url.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <fmt/core.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace http = util::http;
using testing_support::FakeAnswer;
using testing_support::FakeService;

namespace {

// Sets nothing but the address, so the method, headers, body and time limits keep their defaults;
// a request sent like this arrives as a GET. Tests that need more change the returned request
// before sending it.
http::Request get(const FakeService& fake, std::string path)
{
    http::Request r;
    r.url = fake.origin() + path;
    return r;
}

TEST(Http, SendsQueryInOrderFormEncodedWithHeadersAndJsonBody)
{
    FakeService fake;
    fake.answer("POST", "/api/x", FakeAnswer::json(201, {{"ok", true}}));
    http::Request r = get(fake, "/api/x");
    r.method = "POST";
    // The middle value covers the form encoding: the space becomes +, & and / become %26 and %2F,
    // the two UTF-8 bytes become %C3%A9, and * stays as it is. Its key would come first if the
    // pairs were sorted, so the expected text also proves that the given order is kept.
    r.query = {{"start_date", "2024-03-01"}, {"b", "x y&z/\xC3\xA9*"}, {"limit", "500"}};
    r.headers = {{"x-api-key", "k1"}};
    r.json_body = R"({"z":1,"a":2})";
    auto reply = http::send(r);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, R"({"ok":true})");
    auto seen = fake.requests_to("POST", "/api/x");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, "start_date=2024-03-01&b=x+y%26z%2F%C3%A9*&limit=500");
    EXPECT_EQ(seen[0].header("x-api-key"), "k1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"z":1,"a":2})");
}

// The fake service's server drops header lines without a value, so this one reads the request
// head as it arrives on the socket.
std::string request_head_of(const std::function<void(const std::string& origin)>& send)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which makes bind pick a free one; getsockname then writes the chosen
    // port back into this same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string head;
    std::thread server([&] {
        int client = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        // A read may return just part of the head, so pieces are gathered until the blank line
        // that ends it. A closed connection or a read error ends the loop too, leaving whatever
        // had arrived.
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // The zero length and the close tell the client that the reply is complete, so it doesn't
        // wait for a body. The write below sends one byte less than sizeof to leave out the
        // string's terminating zero.
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::write(client, reply, sizeof reply - 1);
        ::close(client);
    });
    // The socket is already listening, so a connection is queued even if the thread hasn't reached
    // accept yet. The callback has to connect: accept has no time limit, and the join below waits
    // for it.
    send(fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port)));
    server.join();
    ::close(listener);
    // The server thread fills this string, so it can be read here only because the thread was
    // joined first.
    return head;
}

TEST(Http, AHeaderWithAnEmptyValueIsStillSent)
{
    std::string head = request_head_of([](const std::string& origin) {
        http::Request r;
        r.url = origin + "/api/x";
        r.headers = {{"x-api-key", ""}, {"x-other", "v"}};
        auto reply = http::send(r);
        // A failed ASSERT returns from the lambda alone. The helper still finishes, and the checks
        // on the head below still run.
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->status, 200);
    });
    // Matching from line end to line end pins the whole header line: the name, the colon and
    // nothing after it.
    EXPECT_NE(head.find("\r\nx-api-key:\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nx-other: v\r\n"), std::string::npos) << head;
}

TEST(Http, AnyStatusIsAReplyAndAGetCarriesNoBody)
{
    FakeService fake;
    fake.answer("GET", "/missing", FakeAnswer::text(500, "<html>down</html>", "text/html"));
    auto reply = http::send(get(fake, "/missing"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "<html>down</html>");
    auto seen = fake.requests_to("GET", "/missing");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "");
    // nullopt means that the header was absent, which an empty value would not show.
    EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
}

TEST(Http, AStalledServiceEndsAtTheTimeOutAsASendFailure)
{
    FakeService fake;
    FakeAnswer slow = FakeAnswer::json(200, {{"late", true}});
    // The answer would come after 20 seconds and the request allows 300 ms. The 5-second bound
    // below leaves room for a slow machine and still proves that the answer wasn't waited for.
    slow.delay = std::chrono::seconds(20);
    fake.answer("GET", "/slow", slow);
    http::Request r = get(fake, "/slow");
    r.timeout = std::chrono::milliseconds(300);
    auto started = std::chrono::steady_clock::now();
    auto reply = http::send(r);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().stage, http::Stage::send);
    EXPECT_EQ(reply.error().message, "the server took too long to answer");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Http, AServiceThatIsDownIsSaidPlainlyAndTheLibrarysWordsAreKeptForTheLog)
{
    std::string origin;
    {
        // This service lives just long enough to lend its port. After the block the address is
        // well formed but nothing answers there.
        FakeService gone;
        origin = gone.origin();
    }
    http::Request r;
    r.url = origin + "/api/external/bookings";
    auto reply = http::send(r);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().stage, http::Stage::send);
    EXPECT_EQ(reply.error().message, "couldn't connect to the server");
    // Searching from the end finds the colon before the port, not the one after the scheme.
    std::string port = origin.substr(origin.rfind(':') + 1);
    EXPECT_NE(reply.error().detail.find(port), std::string::npos) << reply.error().detail;
    EXPECT_EQ(http::log_text(reply.error()), reply.error().detail);
}

// The page tells a network failure by these words (frontend/src/logic/network-failures.json);
// words of the client's that the page's list lacked would reach the user as a fault of the card.
TEST(Http, EveryWordingOfAFailureBeforeAReplyIsInThePagesList)
{
    auto shared = util::parse_json_strict(testing_support::read_text(
        std::filesystem::path(PALOMEX_SOURCE_DIR) / "frontend/src/logic/network-failures.json"));
    ASSERT_TRUE(shared) << shared.error();
    auto page = (*shared)["phrases"].get<std::vector<std::string>>();
    std::vector<std::string> ours(http::send_failure_phrases().begin(), http::send_failure_phrases().end());
    // Sorting makes the order of the two lists irrelevant, but a phrase that is missing, extra or
    // repeated in one of them still fails the comparison.
    std::sort(page.begin(), page.end());
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, page);

    // And real failures of each kind speak in those words.
    std::string origin;
    {
        FakeService gone;
        origin = gone.origin();
    }
    testing_support::StalledListener stalled;
    FakeService fake;
    fake.answer("GET", "/loop", FakeAnswer::redirect(302, "/loop"));
    struct Case {
        std::string name;
        std::string url;
        std::optional<std::chrono::milliseconds> timeout;
    };
    // The addresses differ in how far a request gets: no listener, a listener that gives no
    // answer, a scheme that isn't a web one, and a server that keeps redirecting. Only the stalled
    // case sets a time limit, since nothing else would end it soon.
    const std::vector<Case> cases = {
        {"nothing listens", origin + "/x", std::nullopt},
        {"no answer in time", stalled.origin() + "/x", std::chrono::milliseconds(200)},
        {"not a web address", "ftp://example.invalid/x", std::nullopt},
        {"a redirect loop", fake.origin() + "/loop", std::nullopt},
    };
    for (const auto& c : cases) {
        http::Request r;
        r.url = c.url;
        r.timeout = c.timeout;
        auto reply = http::send(r);
        ASSERT_FALSE(reply) << c.name;
        // Which phrase belongs to which failure isn't checked here, just that the phrase is one
        // from the list compared with the page's above.
        EXPECT_NE(std::find(ours.begin(), ours.end(), reply.error().message), ours.end())
            << c.name << ": " << reply.error().message;
    }
}

TEST(Http, AConnectionNeverSetUpEndsAtTheConnectTimeOutAsASendFailure)
{
    testing_support::StalledListener stalled;
    http::Request r;
    r.url = stalled.origin() + "/x";
    // The overall limit is set far above the connect limit, so an end within 10 seconds can't be
    // put down to it.
    r.timeout = std::chrono::seconds(60);
    r.connect_timeout = std::chrono::milliseconds(300);
    auto started = std::chrono::steady_clock::now();
    auto reply = http::send(r);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().stage, http::Stage::send);
    EXPECT_FALSE(reply.error().message.empty());
    // It waited for the handshake (no refusal) and gave up long before the overall limit.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(Http, ABodyCutShortIsAReadFailureWithTheStatus)
{
    FakeService fake;
    FakeAnswer cut = FakeAnswer::json(200, {{"bookings", util::Json::array()}});
    // The status arrives but the promised body doesn't. That moves the failure from the send stage
    // to the read stage, where the error can also report the 200.
    cut.drop_body = true;
    fake.answer("GET", "/cut", cut);
    auto reply = http::send(get(fake, "/cut"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().stage, http::Stage::read);
    EXPECT_EQ(reply.error().status, 200);
}

TEST(Http, NoListenerIsASendFailure)
{
    std::string origin;
    {
        FakeService gone;
        origin = gone.origin();
    }
    http::Request r;
    r.url = origin + "/x";
    auto reply = http::send(r);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().stage, http::Stage::send);
}

TEST(Http, RedirectsWithinTheOriginAreFollowedWithTheirHeaders)
{
    FakeService fake;
    // This target is a bare path, while the 307 below gives a full address on the same origin;
    // both forms have to be followed.
    fake.answer("GET", "/old", FakeAnswer::redirect(302, "/new"));
    fake.answer("GET", "/new", FakeAnswer::json(200, {{"at", "new"}}));
    fake.answer("POST", "/post-307", FakeAnswer::redirect(307, fake.origin() + "/post-target"));
    fake.answer("POST", "/post-target", FakeAnswer::json(200, {}));
    fake.answer("POST", "/post-302", FakeAnswer::redirect(302, "/new"));

    http::Request r = get(fake, "/old");
    r.headers = {{"x-api-key", "k"}};
    auto reply = http::send(r);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"at":"new"})");
    ASSERT_EQ(fake.requests_to("GET", "/new").size(), 1u);
    EXPECT_EQ(fake.requests_to("GET", "/new")[0].header("x-api-key"), "k");

    // 307 keeps the method and the body; 302 turns a POST into a GET without one.
    r = get(fake, "/post-307");
    r.method = "POST";
    r.json_body = R"({"code":"c"})";
    ASSERT_TRUE(http::send(r));
    ASSERT_EQ(fake.requests_to("POST", "/post-target").size(), 1u);
    EXPECT_EQ(fake.requests_to("POST", "/post-target")[0].body, R"({"code":"c"})");
    // The method is still POST and the body is still set from the request before. The empty body
    // seen at /new is therefore the effect of the 302.
    r.url = fake.origin() + "/post-302";
    ASSERT_TRUE(http::send(r));
    // The first of these came from /old above, so index 1 is the redirected POST.
    ASSERT_EQ(fake.requests_to("GET", "/new").size(), 2u);
    EXPECT_EQ(fake.requests_to("GET", "/new")[1].body, "");
}

TEST(Http, ARedirectToAnotherOriginIsNotFollowedSoTheKeyStaysHome)
{
    FakeService service;
    FakeService elsewhere;
    elsewhere.answer("GET", "/steal", FakeAnswer::json(200, {}));
    // Another port, and the same port under another host name, are other origins.
    service.answer("GET", "/a", FakeAnswer::redirect(302, elsewhere.origin() + "/steal"));
    // The target is /a on the service itself, so following this redirect would show up there as
    // one more request.
    service.answer("GET", "/b",
                   FakeAnswer::redirect(301, "http://localhost:" + std::to_string(service.port()) + "/a"));
    for (const char* path : {"/a", "/b"}) {
        http::Request r = get(service, path);
        r.headers = {{"x-api-key", "secret"}};
        auto reply = http::send(r);
        ASSERT_TRUE(reply) << path;
        // A redirect that isn't followed comes back as an ordinary reply with its own status: 302
        // for /a and 301 for /b.
        EXPECT_GE(reply->status, 301) << path;
        EXPECT_LE(reply->status, 302) << path;
    }
    EXPECT_TRUE(elsewhere.requests().empty());
    // This one request is the loop's own visit to /a. Had /b been followed, there would be two.
    EXPECT_EQ(service.requests_to("GET", "/a").size(), 1u);
}

TEST(Http, ARedirectLoopEnds)
{
    FakeService fake;
    fake.answer("GET", "/loop", FakeAnswer::redirect(302, "/loop"));
    auto reply = http::send(get(fake, "/loop"));
    ASSERT_FALSE(reply);
    // The answer redirects to itself, so it is the client's limit on redirects that ends the
    // exchange, and it ends as an error instead of a last 302 reply.
    EXPECT_EQ(reply.error().message, "too many redirects");
}

TEST(Http, AnEncodedDotSegmentReachesTheServiceAsWritten)
{
    // Not collapsed into the parent folder on the way.
    FakeService fake;
    // No answer is set up for this path. Whatever status comes back still counts as a reply, and
    // the recorded path is what matters.
    ASSERT_TRUE(http::send(get(fake, "/api/bookings/" + util::url::path_segment("..") + "/routes")));
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].path, "/api/bookings/%2E%2E/routes");
}

TEST(Http, OriginsHostsAndReasonPhrases)
{
    // Scheme and host come out in lower case, the default port is filled in, and the path and
    // query are dropped. Two addresses of one origin thus give equal text, which a comparison of
    // origins can rely on.
    EXPECT_EQ(http::origin_of("HTTP://Example.COM/x?y"), "http://example.com:80");
    EXPECT_EQ(http::origin_of("https://a.example:8443/"), "https://a.example:8443");
    EXPECT_EQ(http::origin_of("https://a.example"), "https://a.example:443");
    EXPECT_EQ(http::origin_of("ftp://a.example/"), std::nullopt);
    EXPECT_EQ(http::origin_of("/relative"), std::nullopt);
    EXPECT_EQ(http::host_of("https://app.example.io"), "app.example.io");
    EXPECT_EQ(http::host_of("http://127.0.0.1:8080"), "127.0.0.1");
    EXPECT_EQ(http::reason_phrase(500), "Internal Server Error");
    EXPECT_EQ(http::reason_phrase(401), "Unauthorized");
    // A code without a known phrase gives this fixed text, not an empty string or an error.
    EXPECT_EQ(http::reason_phrase(599), "<unknown status code>");
}

} // namespace
