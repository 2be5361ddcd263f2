/*
 * Runs an HTTP server on a loopback port and answers from a table of responders keyed by exact
 * method and path. A request is turned into a RecordedRequest, stored, matched to its responder,
 * and the FakeAnswer that comes back is written out, whole or broken off in one of several
 * scripted ways. The keep_ methods put small stateful stores behind such responders, shared by the
 * endpoints that read and change them. One mutex and one condition variable in Impl guard the
 * table and the record, and also wake delayed answers when the fake stops.
 */
#include "support/fake_service.hpp"

#include "support/editing_tools_fixtures.hpp"
#include "support/fake_in_house_queue.hpp"
#include "support/fake_publish_queue.hpp"
#include "support/fake_qc_queue.hpp"
#include "support/fake_sky_queue.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <httplib.h>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

// The four-iterator std::equal also compares lengths, so a prefix is no match. The casts are
// needed because std::tolower is undefined for negative char values.
bool same_name(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Splits before decoding, so an escaped "&" or "=" stays inside its name or value. "a=1&&b" gives
// ("a", "1") and ("b", ""): empty pieces are dropped and a name without "=" gets an empty value.
TextPairs decode_query(const std::string& query)
{
    TextPairs pairs;
    std::size_t start = 0;
    // After a trailing "&", start equals the size; substr then yields an empty piece, which is
    // skipped, and the loop breaks.
    while (start <= query.size() && !query.empty()) {
        std::size_t end = query.find('&', start);
        std::string piece = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) {
            // The first "=" divides the piece, so "a=b=c" has the value "b=c".
            std::size_t eq = piece.find('=');
            std::string name = piece.substr(0, eq);
            std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
            pairs.emplace_back(httplib::detail::decode_url(name, true),
                               httplib::detail::decode_url(value, true));
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return pairs;
}

RecordedRequest record(const httplib::Request& req)
{
    RecordedRequest r;
    r.method = req.method;
    // Path and query are cut from the raw target, which keeps the percent escapes. Without a "?",
    // q is npos and substr takes the whole target as the path.
    std::size_t q = req.target.find('?');
    r.path = req.target.substr(0, q);
    r.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    r.query_pairs = decode_query(r.query);
    for (const auto& [name, value] : req.headers) {
        // httplib adds these itself; they are not what the client sent.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
            continue;
        }
        r.headers.emplace_back(name, value);
    }
    r.body = req.body;
    return r;
}

// Builds an answer from a script entry. "json" wins over "body" when both are present.
// stall_after, chunked and endless are not read from an entry, so those can be set from C++ but
// not from a script.
FakeAnswer answer_from_entry(const util::Json& entry)
{
    FakeAnswer a;
    a.status = entry.value("status", 200);
    if (entry.contains("json")) {
        a.body = util::dump_json(entry.at("json"));
    } else {
        a.body = entry.value("body", "");
        a.content_type = "text/plain";
    }
    // The fallback is the type chosen by the branch above: JSON by default, plain text for a
    // "body".
    a.content_type = entry.value("content_type", a.content_type);
    if (auto headers = entry.find("headers"); headers != entry.end()) {
        for (const auto& [n, v] : headers->items()) {
            a.headers.emplace_back(n, v.get<std::string>());
        }
    }
    a.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
    a.drop_body = entry.value("drop_body", false);
    return a;
}

// The first pair of that name wins when a query repeats it.
std::optional<std::string> query_value(const RecordedRequest& r, std::string_view name)
{
    for (const auto& [n, v] : r.query_pairs) {
        if (n == name) {
            return v;
        }
    }
    return std::nullopt;
}

// The bookings of a fake service that books new shoots as the real one does.
class BookingStore {
  public:
    explicit BookingStore(util::Json bookings) : m_bookings(std::move(bookings)) {}

    // The bookings whose start date ("YYYY-MM-DD", the text's first ten bytes) lies in the window.
    FakeAnswer list(const RecordedRequest& r)
    {
        auto start = query_value(r, "start_date");
        auto end = query_value(r, "end_date");
        std::lock_guard lock(m_mutex);
        util::Json listed = util::Json::array();
        for (const auto& b : m_bookings) {
            std::string day = b.value("start_time", "").substr(0, 10);
            // Dates in this form sort as text in calendar order, and both ends are included: a
            // booking at "2030-05-03T23:00" is listed for an end_date of "2030-05-03". A booking
            // without a start_time has an empty day, which sorts before any real start_date and is
            // then left out.
            if ((!start || day >= *start) && (!end || day <= *end)) {
                listed.push_back(b);
            }
        }
        return FakeAnswer::json(200, {{"bookings", listed}});
    }

    FakeAnswer add(const RecordedRequest& r)
    {
        // Parsing without exceptions gives a discarded value for bad JSON; that is no object, so
        // malformed bodies end in the 422 below.
        util::Json body = util::Json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("start_time") || !body.contains("address_line1")) {
            return FakeAnswer::text(422, "start_time and address_line1 are required");
        }
        util::Json address = {{"line1", body.at("address_line1")}};
        for (const char* key : {"city", "state"}) {
            if (body.contains(key)) {
                address[key] = body.at(key);
            }
        }
        // The lock covers both the counter and the append, so two simultaneous POSTs get different
        // ids. The counter is raised before use, which makes the first id "created-1".
        std::lock_guard lock(m_mutex);
        util::Json booking = {{"id", "created-" + std::to_string(++m_created)},
                              {"start_time", body.at("start_time")},
                              {"address", address},
                              {"client", {{"name", body.value("client_name", "")}}}};
        m_bookings.push_back(booking);
        return FakeAnswer::json(201, {{"booking", booking}});
    }

  private:
    std::mutex m_mutex;
    util::Json m_bookings;
    int m_created = 0;
};

// The automation role's record as the service keeps it: at most one device holds the role; a
// claim without takeover while another device holds it is refused with 409 and the holder.
// Mode "missing" answers 404 (a service without the record), "broken" 500, to every call.
class AutomationDeviceStore {
  public:
    explicit AutomationDeviceStore(const util::Json& state)
        : m_mode(state.value("mode", "normal")), m_holder(state.value("holder", util::Json()))
    {
    }

    // The mutex is held from here to the end of the call. holder_id and reply read m_holder
    // without locking, so they must be called with it held; std::mutex would not allow them to
    // lock again.
    FakeAnswer serve(const RecordedRequest& r)
    {
        if (m_mode == "missing") {
            return FakeAnswer::json(404, {{"error", "no automation device record"}});
        }
        if (m_mode == "broken") {
            return FakeAnswer::text(500, "internal error");
        }
        std::lock_guard lock(m_mutex);
        if (r.method == "GET") {
            return reply(200, query_value(r, "device_id").value_or(""));
        }
        util::Json body = util::Json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("device_id")) {
            return FakeAnswer::text(422, "device_id is required");
        }
        std::string device = body.at("device_id").get<std::string>();
        if (r.method == "DELETE") {
            // A release by a device that does not hold the role changes nothing and still answers
            // 200, with the current holder in the reply.
            if (holder_id() == device) {
                m_holder = nullptr;
            }
            return reply(200, device);
        }
        // With A holding the role, a plain claim by B gets 409 and A stays; the same claim with
        // "takeover" true falls through and replaces A. A claim by A itself also falls through,
        // which updates the stored name.
        if (!m_holder.is_null() && holder_id() != device && !body.value("takeover", false)) {
            return reply(409, device);
        }
        m_holder = {{"device_id", device}, {"name", body.value("device_name", util::Json())}};
        return reply(200, device);
    }

  private:
    std::string holder_id() const
    {
        return m_holder.is_null() ? std::string() : m_holder.value("device_id", "");
    }

    // The holder as the service shows it; a holder without a name is shown without one.
    FakeAnswer reply(int status, const std::string& device) const
    {
        // Stays null when nobody holds the role, which a client can tell from the empty object of
        // a holder without a name.
        util::Json owner;
        if (!m_holder.is_null()) {
            owner = util::Json::object();
            if (m_holder.contains("name") && !m_holder.at("name").is_null()) {
                owner["name"] = m_holder.at("name");
            }
        }
        // The null check matters for a GET without device_id: both ids would then be empty and
        // compare equal although no device holds the role.
        return FakeAnswer::json(
            status, {{"owner", owner}, {"is_this_device", !m_holder.is_null() && holder_id() == device}});
    }

    std::mutex m_mutex;
    std::string m_mode;
    util::Json m_holder;
};

} // namespace

// "bk_12-a/7" becomes "bk12-a7". The test for values below 0x80 comes before isalnum, so a locale
// that counts high bytes as letters cannot let them through.
std::string path_id(std::string_view id)
{
    std::string kept;
    for (char c : id) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && (std::isalnum(u) || c == '-')) {
            kept += c;
        }
    }
    return kept;
}

// Cleans the ids as path_id does, so they can be compared with ids taken from a request path. A
// list item that is not a string throws.
std::set<std::string> path_ids(const util::Json& state, const char* key)
{
    std::set<std::string> ids;
    for (const auto& id : state.value(key, util::Json::array())) {
        ids.insert(path_id(id.get<std::string>()));
    }
    return ids;
}

// The content type is left at the struct's default, application/json.
FakeAnswer FakeAnswer::json(int status, const util::Json& body)
{
    FakeAnswer a;
    a.status = status;
    a.body = util::dump_json(body);
    return a;
}

FakeAnswer FakeAnswer::text(int status, std::string body, std::string content_type)
{
    FakeAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.content_type = std::move(content_type);
    return a;
}

FakeAnswer FakeAnswer::redirect(int status, std::string location)
{
    FakeAnswer a = text(status, "");
    a.headers.emplace_back("Location", std::move(location));
    return a;
}

// Shared by the PendingAnswer and the responders it hands out, so a request still waiting in a
// responder has a valid mutex and answer after the PendingAnswer is destroyed.
struct PendingAnswer::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool released = false;
    FakeAnswer answer;
};

PendingAnswer::PendingAnswer(FakeAnswer answer) : m_state(std::make_shared<State>())
{
    m_state->answer = std::move(answer);
}

// Frees a request that is still waiting. The fake's own shutdown does not signal this condition
// variable, so the answer must be let go before the fake can finish stopping.
PendingAnswer::~PendingAnswer()
{
    let_go();
}

Responder PendingAnswer::responder() const
{
    // Marks the request as seen, then blocks the server's handler thread. The wait gives up the
    // lock, which lets asked_within and let_go take it meanwhile. Because released is a flag that
    // stays set, a request arriving after let_go is answered at once.
    return [state = m_state](const RecordedRequest&) {
        std::unique_lock lock(state->mutex);
        state->asked = true;
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->released; });
        return state->answer;
    };
}

// asked is not reset, so after the first request this returns true immediately. It returns false
// if the time runs out.
bool PendingAnswer::asked_within(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, timeout, [&] { return m_state->asked; });
}

void PendingAnswer::let_go() const
{
    std::lock_guard lock(m_state->mutex);
    m_state->released = true;
    m_state->changed.notify_all();
}

// A header sent more than once gives its first recorded value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    for (const auto& [n, v] : headers) {
        if (same_name(n, name)) {
            return v;
        }
    }
    return std::nullopt;
}

// An empty body gives null; a body that is not empty and does not parse throws.
util::Json RecordedRequest::json() const
{
    if (body.empty()) {
        return nullptr;
    }
    return util::Json::parse(body);
}

std::vector<std::string> RecordedRequest::body_keys() const
{
    std::vector<std::string> keys;
    util::Json parsed = json();
    // The object test in the loop condition keeps it from running on arrays and plain values, for
    // which the list of keys stays empty.
    for (auto it = parsed.begin(); parsed.is_object() && it != parsed.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

util::Json RecordedRequest::to_json() const
{
    // Headers and query pairs become arrays of two-element arrays, not objects, which keeps
    // repeated names and their order.
    util::Json headers_json = util::Json::array();
    for (const auto& [n, v] : headers) {
        headers_json.push_back({n, v});
    }
    util::Json pairs = util::Json::array();
    for (const auto& [n, v] : query_pairs) {
        pairs.push_back({n, v});
    }
    // The body's bytes as they came, for a body that is no text (an image).
    std::string bytes =
        util::base64(std::span(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
    return {{"method", method},        {"path", path}, {"query", query},      {"query_pairs", pairs},
            {"headers", headers_json}, {"body", body}, {"body_base64", bytes}};
}

// The mutex guards stopping, answers and received. changed is notified for two kinds of waiter:
// wait_for_requests, which looks at received, and wait, which looks at stopping.
struct FakeService::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    const std::string control_token = util::random_token(32);

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::map<std::pair<std::string, std::string>, Responder> answers;
    std::vector<RecordedRequest> received;

    // Replaces whatever was registered for the same method and path, so the latest call wins;
    // requests already being served keep the responder they copied.
    void set_responder(std::string method, std::string path, Responder responder)
    {
        std::lock_guard lock(mutex);
        answers[{std::move(method), std::move(path)}] = std::move(responder);
    }

    void set_answer(std::string method, std::string path, FakeAnswer answer)
    {
        set_responder(std::move(method), std::move(path),
                      [answer](const RecordedRequest&) { return answer; });
    }

    // Waits out a scripted delay; answers false when the fake stops first.
    bool wait(std::chrono::milliseconds delay)
    {
        std::unique_lock lock(mutex);
        // wait_for returns the predicate's last value: true if the fake is stopping, false if the
        // delay ran out. The negation makes true mean "go on and answer".
        return !changed.wait_for(lock, delay, [&] { return stopping; });
    }

    // Takes a request from recording to response, on one of the server's threads. Control paths
    // branch off before recording, so reading the list of requests does not add to it.
    void serve(const httplib::Request& req, httplib::Response& res)
    {
        RecordedRequest r = record(req);
        if (r.path.starts_with("/__fake/")) {
            control(r, res);
            return;
        }
        Responder responder;
        {
            // Recording and lookup happen under the lock, but the responder is copied out and
            // called after its release. A responder may block, as PendingAnswer's does, or
            // register another answer through set_responder, and either would stall the fake if
            // the mutex were still held.
            std::lock_guard lock(mutex);
            received.push_back(r);
            if (auto it = answers.find({r.method, r.path}); it != answers.end()) {
                responder = it->second;
            }
        }
        // Sent before the responder runs, so a test can wait for a request whose answer is still
        // held back.
        changed.notify_all();
        std::optional<FakeAnswer> answer;
        if (responder) {
            answer = responder(r);
        }
        if (!answer) {
            answer = FakeAnswer::json(404, {{"error", "not scripted"}});
        }
        // A delay cut short by shutdown ends in 503 instead of the scripted answer.
        if (answer->delay.count() > 0 && !wait(answer->delay)) {
            res.status = 503;
            return;
        }
        res.status = answer->status;
        for (const auto& [n, v] : answer->headers) {
            res.set_header(n, v);
        }
        // The ways of sending exclude one another in this order: stall_after, then chunked or
        // endless, then drop_body, then the whole body. An answer with both stall_after and
        // drop_body set therefore stalls.
        if (answer->stall_after) {
            // The content provider runs after this method has returned, so it needs its own copy
            // of the body; the local answer is gone by then.
            std::string body = answer->body;
            // Caps the count at the body's size: stall_after 100 on a body of 40 bytes sends the
            // 40 and then holds. The announced length is the full size.
            std::size_t sent = std::min(*answer->stall_after, body.size());
            res.set_content_provider(body.size(), answer->content_type,
                                     [this, body, sent](size_t offset, size_t, httplib::DataSink& sink) {
                                         // The bytes go out on the first call. The wait that
                                         // follows holds the connection for up to ten minutes or
                                         // until the fake stops, and returning false then aborts
                                         // the transfer.
                                         if (offset == 0 && sent > 0) {
                                             sink.write(body.data(), sent);
                                         }
                                         (void)wait(std::chrono::minutes(10));
                                         return false;
                                     });
        } else if (answer->chunked || answer->endless) {
            std::string body = answer->body;
            bool endless = answer->endless;
            res.set_chunked_content_provider(answer->content_type,
                                             [this, body, endless](size_t, httplib::DataSink& sink) {
                                                 // A failed write means the client has gone, which is
                                                 // what ends an endless body while the fake runs.
                                                 if (!body.empty() && !sink.write(body.data(), body.size())) {
                                                     return false;
                                                 }
                                                 // stopping is shared, hence the lock. done() sends
                                                 // the final chunk; without it, returning true makes
                                                 // httplib call the provider again, which repeats the
                                                 // body.
                                                 std::lock_guard lock(mutex);
                                                 if (!endless || stopping) {
                                                     sink.done();
                                                 }
                                                 return true;
                                             });
        } else if (answer->drop_body) {
            std::string body = answer->body;
            // A body of 10 bytes is announced as 1034. Ten are sent and false closes the
            // connection, so the client sees a transfer that ended early, without the hold of
            // stall_after.
            res.set_content_provider(body.size() + 1024, answer->content_type,
                                     [body](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0 && !body.empty()) {
                                             sink.write(body.data(), body.size());
                                         }
                                         return false;
                                     });
        } else {
            res.set_content(answer->body, answer->content_type);
        }
    }

    void control(const RecordedRequest& r, httplib::Response& res)
    {
        // header returns an optional, and an absent header compares unequal to the token, so it is
        // refused like a wrong one.
        if (r.header(k_control_token_header) != control_token) {
            res.status = 403;
            res.set_content(util::dump_json({{"error", "the fake's control paths need its token"}}),
                            "application/json");
            return;
        }
        if (r.method == "GET" && r.path == "/__fake/requests") {
            util::Json list = util::Json::array();
            std::lock_guard lock(mutex);
            for (const auto& q : received) {
                list.push_back(q.to_json());
            }
            res.set_content(util::dump_json(list), "application/json");
            return;
        }
        if (r.method == "POST" && r.path == "/__fake/answer") {
            // Bad JSON is discarded rather than thrown, and fails the object test, giving 400.
            auto entry = util::Json::parse(r.body, nullptr, false);
            if (entry.is_object() && entry.contains("method") && entry.contains("path")) {
                // set_answer takes the mutex itself, so this branch must not hold it, unlike the
                // listing above.
                set_answer(entry.at("method").get<std::string>(), entry.at("path").get<std::string>(),
                           answer_from_entry(entry));
                res.status = 204;
                return;
            }
            res.status = 400;
            return;
        }
        res.status = 404;
    }
};

// Binds first, then starts the thread, and returns once the server loop is running, so a client
// can connect as soon as the object exists.
FakeService::FakeService() : m_impl(std::make_unique<Impl>())
{
    // The lambdas keep a reference to Impl, which stays valid because Impl lives on the heap and
    // is destroyed after the thread has been joined.
    Impl& s = *m_impl;
    auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.serve(req, res); };
    // One catch-all pattern per verb leaves the matching of paths to serve and its table.
    s.server.Get(".*", handler);
    s.server.Post(".*", handler);
    s.server.Put(".*", handler);
    s.server.Patch(".*", handler);
    s.server.Delete(".*", handler);
    s.port = s.server.bind_to_any_port("127.0.0.1");
    // Thrown before the thread starts: the destructor does not run for a failed constructor, and
    // destroying a joinable std::thread would terminate the program.
    if (s.port <= 0) {
        throw std::runtime_error("the fake service could not listen on 127.0.0.1");
    }
    s.thread = std::thread([&s] { s.server.listen_after_bind(); });
    // Stopping a server that has not started its loop yet would leave the loop running.
    while (!s.server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The order matters. Setting stopping and notifying wakes handlers held in wait, then stop ends
// the loop, then join waits for it. Without the first step a stalled download could hold up the
// join for its ten minutes.
FakeService::~FakeService()
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->changed.notify_all();
    m_impl->server.stop();
    m_impl->thread.join();
}

std::string FakeService::origin() const
{
    return "http://127.0.0.1:" + std::to_string(m_impl->port);
}

int FakeService::port() const
{
    return m_impl->port;
}

const std::string& FakeService::control_token() const
{
    return m_impl->control_token;
}

void FakeService::answer(std::string method, std::string path, FakeAnswer answer)
{
    m_impl->set_answer(std::move(method), std::move(path), std::move(answer));
}

// A missing "method" or "path" throws here, whereas the control endpoint checks for both and
// answers 400.
void FakeService::answer_entry(const util::Json& entry)
{
    m_impl->set_answer(entry.at("method").get<std::string>(), entry.at("path").get<std::string>(),
                       answer_from_entry(entry));
}

void FakeService::respond(std::string method, std::string path, Responder responder)
{
    m_impl->set_responder(std::move(method), std::move(path), std::move(responder));
}

void FakeService::keep_bookings(util::Json bookings)
{
    // Both responders hold the same store, so a booking added by POST shows in the next GET.
    // Calling this again starts a new store, with ids counted from "created-1".
    auto store = std::make_shared<BookingStore>(std::move(bookings));
    respond("GET", "/api/external/bookings", [store](const RecordedRequest& r) { return store->list(r); });
    respond("POST", "/api/external/bookings", [store](const RecordedRequest& r) { return store->add(r); });
}

void FakeService::keep_thumbnails(util::Json thumbnails)
{
    respond("POST", "/api/desktop/thumbnails", [thumbnails](const RecordedRequest& r) {
        util::Json body = util::Json::parse(r.body, nullptr, false);
        // A null pointer stands for both a body that is no object and one without the key, so a
        // single test below covers them.
        const util::Json* ids = body.is_object() ? util::find_member(body, "bookingIds") : nullptr;
        if (ids == nullptr || !ids->is_array()) {
            return FakeAnswer::text(422, "bookingIds must be a list");
        }
        util::Json found = util::Json::object();
        // Ids that are not strings or have no thumbnail are left out of the answer rather than
        // refused.
        for (const auto& id : *ids) {
            if (id.is_string() && thumbnails.contains(id.get<std::string>())) {
                found[id.get<std::string>()] = thumbnails.at(id.get<std::string>());
            }
        }
        return FakeAnswer::json(200, {{"thumbnails", found}});
    });
}

void FakeService::keep_automation_device(const util::Json& state)
{
    // One store serves the three methods, so a claim by POST is seen by GET and can be undone by
    // DELETE.
    auto store = std::make_shared<AutomationDeviceStore>(state);
    for (const char* method : {"GET", "POST", "DELETE"}) {
        respond(method, "/api/desktop/automation-device",
                [store](const RecordedRequest& r) { return store->serve(r); });
    }
}

void FakeService::keep_in_house_queue(util::Json jobs)
{
    // The qualified name is needed because this member hides the free function. A bare list is
    // wrapped as {"jobs": list}; anything else is passed on as the full state.
    testing_support::keep_in_house_queue(*this,
                                         jobs.is_array() ? util::Json{{"jobs", std::move(jobs)}} : jobs);
}

void FakeService::keep_qc_scripts(const util::Json& state)
{
    // The state is copied into the responder, so changing the mode later takes another call, which
    // replaces this responder.
    respond("GET", "/api/desktop/qc-scripts", [state](const RecordedRequest&) {
        std::string mode = state.value("mode", "normal");
        std::string body = state.value("body", "");
        if (mode == "missing") {
            return FakeAnswer::json(404, {{"error", "no scripts"}});
        }
        if (mode == "broken") {
            return FakeAnswer::text(500, "the scripts are away");
        }
        if (mode == "redirect") {
            return FakeAnswer::redirect(302, state.value("redirect_to", "") + "/api/desktop/qc-scripts");
        }
        if (mode == "tampered" && !body.empty()) {
            // Overwrites the middle byte with a space, or with a newline if it was a space, so the
            // byte is sure to differ while the length stays the same. A body of 11 bytes changes
            // at index 5.
            body[body.size() / 2] = body[body.size() / 2] == ' ' ? '\n' : ' ';
        }
        if (mode == "oversize") {
            // Pads to 4194305 bytes, one past 4 MiB. Taking the larger size keeps resize from
            // shortening a body that is already longer.
            body.resize(std::max<std::size_t>(body.size(), 4 * 1024 * 1024 + 1), ' ');
        }
        FakeAnswer answer = FakeAnswer::text(200, body, "application/json");
        // A tampered or oversize body still carries the signature given in the state.
        if (mode != "unsigned" && state.contains("signature")) {
            answer.headers.emplace_back("x-bundle-signature", state.at("signature").get<std::string>());
        }
        answer.drop_body = mode == "cut";
        return answer;
    });
}

// Sections absent from the script leave earlier registrations as they are. A section that throws
// stops the load, with the ones before it already in effect.
void FakeService::load_script(const util::Json& script)
{
    if (script.contains("bookings")) {
        keep_bookings(script.at("bookings"));
    }
    if (script.contains("thumbnails")) {
        keep_thumbnails(script.at("thumbnails"));
    }
    if (script.contains("automation_device")) {
        keep_automation_device(script.at("automation_device"));
    }
    if (script.contains("in_house_queue")) {
        keep_in_house_queue(script.at("in_house_queue"));
    }
    if (script.contains("qc_scripts")) {
        keep_qc_scripts(script.at("qc_scripts"));
    }
    if (script.contains("python_archive")) {
        keep_python_archive(*this, script.at("python_archive"));
    }
    if (script.contains("sky_queue")) {
        keep_sky_queue(*this, script.at("sky_queue"));
    }
    if (script.contains("publish_queue")) {
        keep_publish_queue(*this, script.at("publish_queue"));
    }

    if (script.contains("qc_queue")) {
        keep_qc_queue(*this, script.at("qc_queue"));
    }
    // These come last so that an entry can override a single endpoint of a store: one for GET
    // /api/external/bookings replaces the listing while POST still adds bookings.
    for (const auto& entry : script.value("endpoints", util::Json::array())) {
        answer_entry(entry);
    }
}

// Returns a copy made under the lock, which does not change as further requests arrive.
std::vector<RecordedRequest> FakeService::requests() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->received;
}

std::vector<RecordedRequest> FakeService::requests_to(std::string_view method, std::string_view path) const
{
    std::vector<RecordedRequest> out;
    // Works on the copy that requests() returns, so moving items out of it leaves the fake's
    // record intact.
    for (auto& r : requests()) {
        if (r.method == method && r.path == path) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

bool FakeService::wait_for_requests(std::string_view method, std::string_view path,
                                    std::chrono::milliseconds timeout, std::size_t count) const
{
    std::unique_lock lock(m_impl->mutex);
    // The predicate runs before any waiting and counts from the start of the record, so requests
    // that came before this call count too. With one already received, a count of 2 waits for one
    // more; false means the time ran out first.
    return m_impl->changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(
                   std::count_if(m_impl->received.begin(), m_impl->received.end(), [&](const auto& r) {
                       return r.method == method && r.path == path;
                   })) >= count;
    });
}

} // namespace testing_support
