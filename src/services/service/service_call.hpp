#pragma once

#include "util/http.hpp"
#include "util/json.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace services {
class App;
}

// How every call to the business's service is made: the origin fixed at build time, a new
// client per call, the key header where the call carries one, JSON bodies.
namespace services::service {

// No reply of the service is larger than this (a bookings list of a busy month is a few
// megabytes); reading a larger one stops there.
inline constexpr std::size_t k_max_reply_bytes = 32 << 20;

struct Call {
    std::string method = "GET";
    // Begins with "/". A segment built from a service id goes through util::http::path_segment.
    std::string path;
    util::http::Pairs query;
    std::optional<util::Json> body;
    // Bytes of another kind (an image) sent in place of a JSON body.
    std::optional<util::http::TypedBody> typed_body;
    std::optional<std::chrono::milliseconds> timeout;
    // For setting up the connection, within `timeout`.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Sent as `x-api-key` when given (every call but the two sign-in calls).
    std::optional<std::string> api_key;
    // Past this the reply's body is not read: the call fails with a read failure that carries
    // the reply's status.
    std::size_t max_body_bytes = k_max_reply_bytes;
    // A transport or read failure is logged with the HTTP library's own words, which the user's
    // sentence leaves out; off only for a call whose failures are logged otherwise or not at all.
    bool log_failure = true;
};

using Reply = std::expected<util::http::Response, util::http::Error>;

// Any thread (blocks for the call): sends the call to the service origin. A failure is logged
// once here (see Call::log_failure), without the query, the headers or the key.
Reply send(App& app, const Call& call);

// A 2xx status.
bool is_success(int status);

// What a failed call ran into, so that callers branch on the kind and never on the words.
enum class FailureKind {
    // No API key: nothing was sent.
    signed_out,
    // The service refused the key (status 401 or 403): the user must sign in again.
    auth_expired,
    // The request did not reach the service, or its reply could not be read whole.
    network,
    // Any other status outside 2xx.
    service_error,
    // A 2xx reply that does not read as the call expects.
    unreadable_reply,
};

// A failed call: the sentence the user sees, with its kind beside it. It is the sentence itself,
// so it passes on unchanged wherever a plain `util::Result` sentence is expected.
class Failure : public std::string {
  public:
    Failure(FailureKind kind, std::string sentence, int status = 0);

    FailureKind kind() const { return m_kind; }
    // The reply's status, for `auth_expired` and `service_error` (0 when none was read).
    int status() const { return m_status; }
    const std::string& sentence() const { return *this; }

  private:
    FailureKind m_kind;
    int m_status;
};

// A service call's value, or its failure.
template <class T> using CallResult = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(FailureKind kind, std::string sentence, int status = 0)
{
    return std::unexpected<Failure>(Failure(kind, std::move(sentence), status));
}

// The kind of a reply's status outside 2xx: `auth_expired` for 401 and 403, else `service_error`.
FailureKind status_failure(int status);

// The sentence that asks the user to sign in again.
inline constexpr std::string_view k_expired_sign_in =
    "Authentication expired. Please log out and log back in.";

// The failure wordings of calls that report them: "Network error: {}", "Read error: {}",
// "Parse error: {}".
std::string network_error(const util::http::Error& error);
std::string read_error(const util::http::Error& error);
std::string parse_error(std::string_view reader_message);

// The transport or read failure in the wording its stage calls for.
std::string transport_error(const util::http::Error& error);

// The same as a failure of kind `network`.
std::unexpected<Failure> transport_failure(const util::http::Error& error);

// "Parse error: {}" as a failure of kind `unreadable_reply`.
std::unexpected<Failure> parse_failure(std::string_view reader_message);

} // namespace services::service
