#include "services/service/service_call.hpp"

#include "services/app/app.hpp"
#include "util/log.hpp"

#include <fmt/core.h>

namespace services::service {

namespace {

// A service whose connection is not set up by then is not answering: said in seconds, not after
// the HTTP library's own five minutes, while a slow reply of a call without a time-out of its
// own still takes as long as it takes.
constexpr std::chrono::milliseconds k_connect_limit = std::chrono::seconds(10);

} // namespace

Failure::Failure(FailureKind kind, std::string sentence, int status)
    : std::string(std::move(sentence)), m_kind(kind), m_status(status)
{
}

FailureKind status_failure(int status)
{
    return status == 401 || status == 403 ? FailureKind::auth_expired : FailureKind::service_error;
}

Reply send(App& app, const Call& call)
{
    util::http::Request request;
    request.method = call.method;
    request.url = app.service_origin() + call.path;
    request.query = call.query;
    request.timeout = call.timeout;
    request.connect_timeout = call.connect_timeout.value_or(k_connect_limit);
    request.max_body_bytes = call.max_body_bytes;
    if (call.body) {
        request.json_body = util::dump_json(*call.body);
    }
    request.typed_body = call.typed_body;
    if (call.api_key) {
        request.headers.emplace_back("x-api-key", *call.api_key);
    }
    auto reply = util::http::send(request);
    if (!reply && call.log_failure) {
        // The one line that keeps the library's words (the address and port among them): callers
        // pass on only the plain words, many without a line of their own.
        util::log("service", "{} {} failed: {}", call.method, request.url,
                  util::http::log_text(reply.error()));
    }
    return reply;
}

bool is_success(int status)
{
    return status >= 200 && status <= 299;
}

// The user's sentence names no address or port; the library's own words, which do, were logged
// by `send`.
std::string network_error(const util::http::Error& error)
{
    return fmt::format("Network error: {}", error.message);
}

std::string read_error(const util::http::Error& error)
{
    return fmt::format("Read error: {}", error.message);
}

std::string parse_error(std::string_view reader_message)
{
    return fmt::format("Parse error: {}", reader_message);
}

std::string transport_error(const util::http::Error& error)
{
    return error.stage == util::http::Stage::read ? read_error(error) : network_error(error);
}

std::unexpected<Failure> transport_failure(const util::http::Error& error)
{
    return fail(FailureKind::network, transport_error(error));
}

std::unexpected<Failure> parse_failure(std::string_view reader_message)
{
    return fail(FailureKind::unreadable_reply, parse_error(reader_message));
}

} // namespace services::service
