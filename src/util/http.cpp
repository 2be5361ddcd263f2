/*
 * Sends HTTP requests through libcurl and turns each outcome into a Response or an Error worded
 * for the user. send_hops() builds a Hop from the request, perform() runs one Hop on a fresh
 * handle, and the loop follows redirects itself, only while they stay within the first URL's
 * origin. One deadline spans the whole chain, whereas the connect timeout starts anew with each
 * hop. The callbacks write straight into the reply that perform() is building. The URL helpers use
 * libcurl's own parser, and the same origin_of() that callers get decides whether a redirect is
 * followed.
 */
#include "util/http.hpp"

#include "util/url.hpp"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <fmt/core.h>
#include <memory>
#include <mutex>

namespace util::http {

namespace {

// Counts redirects followed, not requests sent: a chain may make 11 requests, and a followable
// redirect in the eleventh reply is an error.
constexpr int k_max_redirects = 10;

using Clock = std::chrono::steady_clock;

// One deleter serves all three libcurl types; overload resolution on the pointer type picks the
// matching cleanup call.
struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
template <class T> using CurlPtr = std::unique_ptr<T, CurlDeleter>;

void init_once()
{
    // Global initialisation is not thread-safe in every libcurl build, so threads racing to the
    // first use wait here until one of them has finished it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The body as it arrives; past the limit the transfer stops.
struct BodySink {
    // Borrowed: points into the reply that perform() holds for the length of the transfer.
    std::string* body;
    // Without a value the body may grow without bound.
    std::optional<std::size_t> limit;
    // Lets perform() tell a stop at the limit from any other failed transfer.
    bool exceeded = false;
    // Bytes that arrived, the refused chunk included.
    std::size_t seen = 0;
};

// libcurl's write callback: answering fewer bytes than were handed over makes it abort the
// transfer. The limit is inclusive and a chunk is taken whole or not at all. With a limit of 10
// and 8 bytes stored, a chunk of 2 is kept, while a chunk of 3 is refused, leaving 8 in the body
// and 11 in `seen`.
size_t append_body(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<BodySink*>(user);
    sink->seen += size * count;
    if (sink->limit && sink->body->size() + size * count > *sink->limit) {
        sink->exceeded = true;
        return 0;
    }
    sink->body->append(data, size * count);
    return size * count;
}

// The header fields of the reply; a new status line (a "100 Continue" before the reply, say)
// starts them again.
size_t append_header(char* data, size_t size, size_t count, void* user)
{
    // libcurl calls this once for each complete header line, line ending included. The blank line
    // that closes the header has no colon and so adds nothing. A field sent twice gives two
    // entries, in order of arrival.
    auto* headers = static_cast<Pairs*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        headers->clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        // Names are stored in lower case because Response::header() lowers only the name it is
        // asked for.
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        headers->emplace_back(std::move(name), std::string(value));
    }
    // Even an ignored line must be reported as fully consumed, or libcurl would abort the
    // transfer.
    return size * count;
}

// What a failure before any reply means to the person who asked, in words that name no
// address: the words of the first entry that lists the transfer's code, else the last entry's.
struct PlainWords {
    std::string_view words;
    // Empty only in the closing catch-all entry, which no search can match.
    std::vector<CURLcode> codes;
};

// The catch-all entry has to stay last, since plain_words() falls back on back(). The words are
// string literals, so views of them stay valid for the life of the program.
const std::vector<PlainWords>& transfer_words()
{
    static const std::vector<PlainWords> table = {
        {"couldn't connect to the server", {CURLE_COULDNT_CONNECT}},
        {"the server took too long to answer", {CURLE_OPERATION_TIMEDOUT}},
        {"the server's name wasn't found; check the internet connection", {CURLE_COULDNT_RESOLVE_HOST}},
        {"the proxy's name wasn't found; check the network settings", {CURLE_COULDNT_RESOLVE_PROXY}},
        {"couldn't make a secure connection to the server",
         {CURLE_SSL_CONNECT_ERROR, CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CERTPROBLEM, CURLE_SSL_CIPHER,
          CURLE_SSL_CACERT_BADFILE}},
        {"the connection to the server broke off",
         {CURLE_GOT_NOTHING, CURLE_SEND_ERROR, CURLE_RECV_ERROR, CURLE_PARTIAL_FILE}},
        {"the server's address isn't valid", {CURLE_URL_MALFORMAT, CURLE_UNSUPPORTED_PROTOCOL}},
        {"the connection to the server failed", {}},
    };
    return table;
}

// A code that no entry lists, such as CURLE_OUT_OF_MEMORY, gets "the connection to the server
// failed".
std::string plain_words(CURLcode code)
{
    const auto& table = transfer_words();
    auto entry = std::find_if(table.begin(), table.end(), [code](const PlainWords& w) {
        return std::find(w.codes.begin(), w.codes.end(), code) != w.codes.end();
    });
    return std::string(entry != table.end() ? entry->words : table.back().words);
}

// The failures before any reply that are not the transfer's own.
constexpr std::string_view k_timed_out = "the request timed out";
constexpr std::string_view k_too_many_redirects = "too many redirects";
constexpr std::string_view k_no_client = "could not create an HTTP client";

// One request of the chain, without following its redirect.
struct Hop {
    std::string method;
    std::string url;
    // No value means no body and no Content-Type; an empty string still counts as a body and sends
    // its type.
    std::optional<std::string> body;
    std::string content_type;
};

struct HopReply {
    Response response;
    // Set only for a 3xx reply from which libcurl could work out a target.
    std::optional<std::string> redirect_to;
};

// The body is handed over by pointer and libcurl does not copy it, so `hop` must stay alive and
// unchanged until the transfer ends.
void set_method(CURL* h, const Hop& hop)
{
    if (hop.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
        // Replaces only the method word in the request line. A PUT with a body therefore runs as
        // libcurl's POST, set up by CURLOPT_POSTFIELDS below, but carries the word PUT.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (hop.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
        // The explicit size keeps libcurl from measuring with strlen, which would cut a body at
        // its first zero byte.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    } else if (hop.method == "POST") {
        // A POST with no data set would make libcurl ask its read callback for a body, by default
        // standard input. The empty field sends a length of 0 instead.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    }
}

// curl_slist_append copies each string, so the temporaries built here may go at once. The caller
// has to keep the returned list until the transfer is over, because the handle only refers to it.
CurlPtr<curl_slist> header_list(const Pairs& headers, const std::optional<std::string>& content_type)
{
    curl_slist* list = nullptr;
    // Without this, larger bodies wait a second for a "100 Continue" that servers rarely send.
    list = curl_slist_append(list, "Expect:");
    if (content_type) {
        list = curl_slist_append(list, fmt::format("Content-Type: {}", *content_type).c_str());
    }
    for (const auto& [name, value] : headers) {
        // libcurl drops "Name:" with nothing after it; "Name;" is its way to send it empty.
        std::string line = value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
        list = curl_slist_append(list, line.c_str());
    }
    return CurlPtr<curl_slist>(list);
}

// Runs one request to its end and sorts the outcome: no handle, body over the limit, failed
// transfer, or a reply. An HTTP error status such as 404 is a reply here, not an Error.
std::expected<HopReply, Error> perform(const Hop& hop, const Pairs& headers,
                                       std::optional<std::chrono::milliseconds> timeout,
                                       std::optional<std::chrono::milliseconds> connect_timeout,
                                       std::optional<std::size_t> max_body_bytes)
{
    CurlPtr<CURL> h(curl_easy_init());
    if (!h) {
        return std::unexpected(Error{Stage::send, 0, std::string(k_no_client), {}});
    }
    char errors[CURL_ERROR_SIZE] = {};
    HopReply reply;
    BodySink sink{&reply.response.body, max_body_bytes};
    auto list = header_list(headers, hop.body ? std::optional<std::string>(hop.content_type) : std::nullopt);
    curl_easy_setopt(h.get(), CURLOPT_URL, hop.url.c_str());
    // Any other scheme fails with CURLE_UNSUPPORTED_PROTOCOL, which the user reads as an invalid
    // address.
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are left to send_hops(), which checks the origin before it goes on.
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, append_header);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &reply.response.headers);
    if (timeout) {
        // libcurl reads 0 as "no timeout", so the value is held at 1 ms or more.
        curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::max<std::int64_t>(timeout->count(), 1)));
    }
    if (connect_timeout) {
        // Here 0 would select libcurl's default connect timeout, hence the same lower bound.
        curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::max<std::int64_t>(connect_timeout->count(), 1)));
    }
    set_method(h.get(), hop);

    CURLcode code = curl_easy_perform(h.get());
    long status = 0;
    // Asked for even after a failure: it stays 0 when no status line arrived, which is how the
    // stage is told below.
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    // Must come before the check of `code`: the refused chunk also makes libcurl report a write
    // error, which would hide the real reason.
    if (sink.exceeded) {
        curl_off_t announced = -1;
        curl_easy_getinfo(h.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        // Prefers the length the server announced. Without one the size is only what arrived
        // before the stop: under a limit of 100, chunks of 80 and 50 give 130.
        std::size_t size = announced > 0 ? static_cast<std::size_t>(announced) : sink.seen;
        return std::unexpected(Error{Stage::read,
                                     static_cast<int>(status),
                                     fmt::format("the reply is larger than {} bytes", *max_body_bytes),
                                     {},
                                     size});
    }
    if (code != CURLE_OK) {
        // The error buffer usually says more than the code's general text, but libcurl may leave
        // it empty.
        std::string detail = errors[0] != '\0' ? std::string(errors) : curl_easy_strerror(code);
        Stage stage = status > 0 ? Stage::read : Stage::send;
        return std::unexpected(Error{stage, static_cast<int>(status), plain_words(code), std::move(detail)});
    }
    reply.response.status = static_cast<int>(status);
    char* location = nullptr;
    // With following switched off, libcurl still works out the absolute URL it would have gone to,
    // so a relative Location needs no handling here. The text belongs to the handle and is copied
    // before the handle is freed.
    if (status >= 300 && status < 400 &&
        curl_easy_getinfo(h.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
        reply.redirect_to = std::string(location);
    }
    return reply;
}

// The request that follows a redirect: 303 turns any method but HEAD into GET, and 301 and 302
// turn POST into GET, as browsers do; a request turned into GET loses its body.
Hop next_hop(const Hop& from, int status, std::string url)
{
    Hop next{from.method, std::move(url), from.body, from.content_type};
    // 307 and 308 keep method and body. A PUT answered with 302 stays a PUT with its body, but
    // answered with 303 it becomes a GET.
    bool to_get = (status == 303 && from.method != "HEAD") ||
                  ((status == 301 || status == 302) && from.method == "POST");
    if (to_get) {
        next.method = "GET";
        // Dropping the body also drops the Content-Type, which perform() sends only along with a
        // body.
        next.body.reset();
    }
    return next;
}

// Other 3xx codes, such as 300 and 304, go back to the caller as ordinary replies, even with a
// Location.
bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Copies the part out and frees libcurl's string, which curl_url_get leaves to the caller. A part
// the URL lacks gives no value.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    std::string out(text);
    curl_free(text);
    return out;
}

// Null when the text is not a full URL: with flags 0 libcurl refuses one without a scheme or with
// a scheme it does not support. Initialises libcurl itself, as the public URL helpers may run
// before any request.
CurlPtr<CURLU> parse_url(std::string_view url)
{
    init_once();
    CurlPtr<CURLU> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
        return nullptr;
    }
    return u;
}

std::string lower(std::string text)
{
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // above 127 can be as plain char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

namespace {

std::expected<Response, Error> send_hops(const Request& request)
{
    init_once();
    // Without a timeout this is simply now, and the loop never looks at it.
    const Clock::time_point deadline = Clock::now() + request.timeout.value_or(std::chrono::milliseconds(0));
    std::string url = request.url;
    if (!request.query.empty()) {
        url += "?" + url::form_encode(request.query);
    }
    Hop hop{request.method, url, request.json_body, "application/json"};
    // The JSON body wins when both kinds are set.
    if (!request.json_body && request.typed_body) {
        hop.body = request.typed_body->bytes;
        hop.content_type = request.typed_body->content_type;
    }
    // Taken once from the first URL, so a chain cannot drift away step by step. If it has no value
    // the request is still sent, but no redirect is followed.
    std::optional<std::string> origin = origin_of(url);
    for (int redirects = 0;; ++redirects) {
        std::optional<std::chrono::milliseconds> remaining;
        if (request.timeout) {
            // Each hop gets what the earlier ones left: of 5 s, a first hop of 3 s leaves 2 s.
            // Less than a whole millisecond truncates to 0 and counts as timed out.
            remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (remaining->count() <= 0) {
                return std::unexpected(Error{Stage::send, 0, std::string(k_timed_out), {}});
            }
        }
        auto reply =
            perform(hop, request.headers, remaining, request.connect_timeout, request.max_body_bytes);
        if (!reply) {
            return std::unexpected(std::move(reply.error()));
        }
        int status = reply->response.status;
        // The request's headers go out again with every hop, so a redirect to another scheme, host
        // or port is not followed. Its 3xx reply is returned as a success, for the caller to deal
        // with.
        if (!is_redirect(status) || !reply->redirect_to || !origin ||
            origin_of(*reply->redirect_to) != origin) {
            return std::move(reply->response);
        }
        // Tested after the origin check, so a last reply that would not be followed anyway is
        // still returned.
        if (redirects == k_max_redirects) {
            return std::unexpected(Error{Stage::send, 0, std::string(k_too_many_redirects), {}});
        }
        hop = next_hop(hop, status, *reply->redirect_to);
    }
}

} // namespace

std::expected<Response, Error> send(const Request& request)
{
    return send_hops(request);
}

// Collects the table's words and the three constants on first use. The size-limit message is not
// among them, since its text varies with the limit.
const std::vector<std::string_view>& send_failure_phrases()
{
    static const std::vector<std::string_view> phrases = [] {
        std::vector<std::string_view> all;
        for (const auto& entry : transfer_words()) {
            all.push_back(entry.words);
        }
        // A new failure phrase kept outside the table has to be added here too, or this list will
        // miss it.
        all.insert(all.end(), {k_timed_out, k_too_many_redirects, k_no_client});
        return all;
    }();
    return phrases;
}

// Prefers libcurl's own words, which may name the host. Errors raised without it, such as a
// timeout between hops, have no detail and give their message.
std::string log_text(const Error& error)
{
    return error.detail.empty() ? error.message : error.detail;
}

// Matches names without regard to case and answers the first of repeated fields. A field present
// but empty gives an empty string, not a missing value.
std::optional<std::string> Response::header(std::string_view name) const
{
    std::string wanted = lower(std::string(name));
    for (const auto& [n, v] : headers) {
        if (n == wanted) {
            return v;
        }
    }
    return std::nullopt;
}

// Builds a normalised text so that origins can be compared as strings: scheme and host in lower
// case, and the port always written out. An https URL without a port therefore equals one that
// spells out 443.
std::optional<std::string> origin_of(std::string_view url)
{
    auto u = parse_url(url);
    if (!u) {
        return std::nullopt;
    }
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    auto host = url_part(u.get(), CURLUPART_HOST);
    auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port || (*scheme != "http" && *scheme != "https")) {
        return std::nullopt;
    }
    return fmt::format("{}://{}:{}", lower(*scheme), lower(*host), *port);
}

// Answers the whole text when it cannot be parsed or has no host, so callers get something to
// show. Unlike origin_of(), it does not limit the scheme to http and https.
std::string host_of(std::string_view url)
{
    auto u = parse_url(url);
    if (!u) {
        return std::string(url);
    }
    return url_part(u.get(), CURLUPART_HOST).value_or(std::string(url));
}

// Fixed wording for each code; what the server wrote in its status line is not kept, as
// append_header() discards that line.
std::string_view reason_phrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    // Also reached for 0, the status of an Error raised before any reply.
    default:
        return "<unknown status code>";
    }
}

} // namespace util::http
