#pragma once

#include "util/json.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// What the fake answers on one endpoint.
struct FakeAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    TextPairs headers;
    // Waited before answering (a stalled service); cut short when the fake stops.
    std::chrono::milliseconds delay{0};
    // Sends the status and headers, announces a longer body than it sends, and closes the
    // connection part way through the body.
    bool drop_body = false;
    // Sends the status, the headers and this many bytes of the body, then holds the connection
    // until the fake stops (a download that hangs part way).
    std::optional<std::size_t> stall_after;
    // Sends the body in chunks with no length announced, as a server that answers every request
    // whole (a range asked for is not honoured).
    bool chunked = false;
    // The same, the body sent over and over until the client goes away or the fake stops.
    bool endless = false;

    static FakeAnswer json(int status, const util::Json& body);
    static FakeAnswer text(int status, std::string body, std::string content_type = "text/plain");
    static FakeAnswer redirect(int status, std::string location);
};

// One request as the fake received it.
struct RecordedRequest {
    std::string method;
    // The path as sent, percent escapes kept.
    std::string path;
    // The query as sent, and its pairs decoded, both in the order sent.
    std::string query;
    TextPairs query_pairs;
    TextPairs headers;
    std::string body;

    // The value of a header (names compare without case), none when absent.
    std::optional<std::string> header(std::string_view name) const;
    // The body parsed as JSON (null when it is none).
    util::Json json() const;
    // The keys of a JSON object body, in the order sent.
    std::vector<std::string> body_keys() const;
    // Every field, and the body's bytes again as "body_base64".
    util::Json to_json() const;
};

// A service id as the clients put it into a request path: its ASCII letters, digits and "-".
std::string path_id(std::string_view id);
// The path ids of the list of ids under the key of a fake queue's state (none without the key).
std::set<std::string> path_ids(const util::Json& state, const char* key);

// Makes the answer to one request.
using Responder = std::function<FakeAnswer(const RecordedRequest&)>;

// An answer held back until the test lets it go, to see what a client does while its request
// is pending. Lets go by itself when it goes away.
class PendingAnswer {
  public:
    explicit PendingAnswer(FakeAnswer answer);
    ~PendingAnswer();
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;

    // For FakeService::respond.
    Responder responder() const;
    // Waits until a request has arrived, up to the time-out.
    bool asked_within(std::chrono::milliseconds timeout) const;
    void let_go() const;

  private:
    struct State;
    std::shared_ptr<State> m_state;
};

// The business's service as tests see it: an HTTP server on 127.0.0.1 on a free port, answering
// each endpoint as it is told and recording every request. An endpoint not told anything
// answers 404. Control endpoints under "/__fake/" (not recorded) serve the fake-service
// program: GET /__fake/requests lists what was received, POST /__fake/answer takes one
// endpoint entry of a script. They answer only a request that carries the fake's control token
// in the header k_control_token_header (403 otherwise): what was received holds passwords, and
// any local user can reach a port on loopback.
inline constexpr const char* k_control_token_header = "x-fake-control-token";

class FakeService {
  public:
    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // "http://127.0.0.1:PORT".
    std::string origin() const;
    int port() const;
    // Made afresh for each fake; only whoever started it learns it.
    const std::string& control_token() const;

    // From now on answers `method` `path` (the path as sent, without the query) this way.
    void answer(std::string method, std::string path, FakeAnswer answer);

    // From now on answers `method` `path` with what the responder makes of each request.
    void respond(std::string method, std::string path, Responder responder);

    // Keeps the service's bookings (ApiBooking objects): GET /api/external/bookings lists
    // those whose start date lies in the query's window (all without one), and POST adds one
    // made from its body (ids "created-1", "created-2", …) and answers 201 {"booking": it}.
    void keep_bookings(util::Json bookings);
    // Keeps shoot thumbnails (booking id to image text): POST /api/desktop/thumbnails answers
    // {"thumbnails": …} with those of the requested ids it holds.
    void keep_thumbnails(util::Json thumbnails);
    // Keeps the automation role's record on GET, POST and DELETE /api/desktop/automation-device:
    // {"mode": "normal" | "missing" (404) | "broken" (500), "holder": {"device_id", "name"} or
    // null}. A claim without takeover while another device holds the role answers 409.
    void keep_automation_device(const util::Json& state);
    // Keeps the service's in-house queue: a list of InHouseQueued objects, or the state that
    // keep_in_house_queue (fake_in_house_queue.hpp) takes.
    void keep_in_house_queue(util::Json jobs);
    // Serves GET /api/desktop/qc-scripts: {"body": the manifest's exact text, "signature":
    // Base64 of its signature (sent in the x-bundle-signature header), "mode": "normal", or one
    // of the failures "missing" (404), "broken" (500), "unsigned" (no signature), "tampered" (a
    // byte of the body changed after signing), "oversize" (the body padded past 4 MiB with white
    // space), "cut" (the connection closed part way through the body), "redirect" (302 to
    // "redirect_to")}.
    void keep_qc_scripts(const util::Json& state);

    // Loads a script: {"endpoints": [entry, …], "bookings": [...], "thumbnails": {...},
    // "automation_device": {...}, "in_house_queue": [...] or {...}, "qc_scripts": {...}, "qc_queue": {...}
    // (keep_qc_queue), "sky_queue": {...} (keep_sky_queue), "publish_queue": {...}
    // (keep_publish_queue), "python_archive": {...} (keep_python_archive)}, all
    // optional, each entry {"method", "path", "status", "json" (any JSON value) or "body"
    // (text), "content_type", "headers" (object), "delay_ms", "drop_body"}; "bookings" and
    // "thumbnails" go to keep_bookings and keep_thumbnails, before the entries.
    void load_script(const util::Json& script);
    void answer_entry(const util::Json& entry);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
    // Waits until `count` requests to the endpoint have arrived, up to the time-out.
    bool wait_for_requests(std::string_view method, std::string_view path, std::chrono::milliseconds timeout,
                           std::size_t count = 1) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace testing_support
