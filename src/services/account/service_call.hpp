#pragma once

#include "util/http.hpp"
#include "util/json.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace services {
class App;
}

// How every call to the business's service is made: the origin fixed at build time, a new
// client per call, the key header where the call carries one, JSON bodies.
namespace services::service {

struct Call {
    std::string method = "GET";
    // Begins with "/". A segment built from a service id goes through util::http::path_segment.
    std::string path;
    util::http::Pairs query;
    std::optional<util::Json> body;
    std::optional<std::chrono::milliseconds> timeout;
    // Sent as `x-api-key` when given (every call but the two sign-in calls).
    std::optional<std::string> api_key;
};

using Reply = std::expected<util::http::Response, util::http::Error>;

// Any thread (blocks for the call): sends the call to the service origin.
Reply send(App& app, const Call& call);

// A 2xx status.
bool is_success(int status);

// The failure wordings of calls that report them: "Network error: {}", "Read error: {}",
// "Parse error: {}".
std::string network_error(const util::http::Error& error);
std::string read_error(const util::http::Error& error);
std::string parse_error(std::string_view reader_message);

// The transport or read failure in the wording its stage calls for.
std::string transport_error(const util::http::Error& error);

} // namespace services::service
