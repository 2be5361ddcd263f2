#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one HTTP client: one new connection per call, nothing shared between calls.
namespace util::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct TypedBody {
    std::string content_type;
    std::string bytes;
};

struct Request {
    std::string method = "GET";
    // scheme://host[:port]/path, without a query.
    std::string url;
    // Form-encoded after "?" in the order given (util::url::form_encode).
    Pairs query;
    Pairs headers;
    // Sent with the JSON content type.
    std::optional<std::string> json_body;
    // Bytes of another kind (an image), sent with their content type when there is no JSON body.
    std::optional<TypedBody> typed_body;
    // For the whole exchange, redirects included; none means no limit.
    std::optional<std::chrono::milliseconds> timeout;
    // For setting up each connection (name lookup, TCP and TLS handshakes), within `timeout`;
    // none leaves only `timeout` (or the client's own limit) to end a connection that never
    // completes.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // The reply's body may not grow past this; reading stops there with a read error.
    std::optional<std::size_t> max_body_bytes;
};

struct Response {
    int status = 0;
    std::string body;
    // The reply's header fields as received, names in lower case.
    Pairs headers;

    // The value of a header field (the first of that name), none when it is absent.
    std::optional<std::string> header(std::string_view name) const;
};

// Where a call failed: before any reply arrived (connection, name lookup, TLS, time-out, a
// request that cannot be built), or while the body of a reply was being read.
enum class Stage { send, read };

struct Error {
    Stage stage = Stage::send;
    // The reply's status when the failure came while reading its body.
    int status = 0;
    // What went wrong in plain words for the user ("couldn't connect to the server"), without
    // addresses or ports.
    std::string message;
    // The HTTP library's own description, for the log.
    std::string detail;
    // For a body past `max_body_bytes`: the length the reply announced, or the bytes that had
    // arrived when reading stopped when it announced none.
    std::size_t body_size = 0;
};

// Sends the request and reads the whole reply. Redirects are followed only within the
// request's own origin (scheme, host and port), so its headers and body (an API key, a
// password) never reach another origin; a redirect elsewhere is answered as the reply itself.
// Any status is a reply; only transport and read failures are errors.
std::expected<Response, Error> send(const Request& request);

// Every text `Error::message` takes for a failure before any reply arrived, so that the page can
// know each of them as a network failure.
const std::vector<std::string_view>& send_failure_phrases();

// What a log line says of a failure: the library's own description when it gave one.
std::string log_text(const Error& error);

// "scheme://host:port" of an absolute http or https URL (scheme and host in lower case, the
// default port filled in); none when it is no such URL.
std::optional<std::string> origin_of(std::string_view url);

// The host part of an origin or URL ("app.example.com"); the text itself when it has none.
std::string host_of(std::string_view url);

// The standard reason phrase of a status ("Internal Server Error"), or "<unknown status code>".
std::string_view reason_phrase(int status);

} // namespace util::http
