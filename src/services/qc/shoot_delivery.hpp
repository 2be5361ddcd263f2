#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace services {
class App;
}

// Asking the service to deliver a booking's exported photos to the client.
namespace services::photo_qc {

// How the service answered a delivery.
struct DeliverResult {
    bool delivered = false;
    // Delivered through the outside delivery platform.
    bool aryeo = false;
    std::optional<std::uint32_t> photos;
    std::optional<std::string> warning;
    // Set only when the service will deliver later: its reason, empty when it gave none (all
    // other fields false and none then). A wait without a reason is still a wait, never a
    // finished delivery.
    std::optional<std::string> waiting;

    bool operator==(const DeliverResult&) const = default;
};

util::Json to_json(const DeliverResult& result);

// The booking id with everything but ASCII letters, digits and "-" dropped.
std::string clean_booking_id(std::string_view booking_id);

struct DeliverReply {
    int status = 0;
    // The reply body, or null when it is none or no JSON.
    util::Json body;
};

// Blocks for one POST …/bookings/{id}/deliver (120 s at most); fails only with the HTTP
// client's description of a request that got no whole reply.
util::Result<DeliverReply> deliver_request(App& app, const std::string& api_key, const std::string& clean_id,
                                           std::optional<std::uint32_t> expected, bool require_payment);

// The service's answer turned into a result, or its refusal: the reply's `error` text exactly
// as sent, else (no text, or only white space) "Deliver returned {status} {reason}".
util::Result<DeliverResult> read_deliver_reply(const DeliverReply& reply);

// Blocks for the request and for opening what a delivery through the platform shows: the
// delivery's https page, then the folder when it exists. Fails with "Sign in to Palomex first."
// without an API key, and sends nothing for an id that is empty once cleaned.
util::Result<DeliverResult> deliver_shoot(App& app, std::string_view booking_id,
                                          std::optional<std::uint32_t> expected, bool require_payment,
                                          const std::optional<std::filesystem::path>& folder);

} // namespace services::photo_qc
