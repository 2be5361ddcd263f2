/*
 * Reads a work queue over HTTP and posts actions on its entries, turning what comes back into
 * values or typed failures. An action passes from post_queue_action through send_queue_action,
 * which builds the entry's part of the path, to send_queue_step, which sends it. These hand back a
 * reply of whatever status, so the caller gives it to accepted to have the status judged, while
 * fetch_queue_text judges its own. Nothing is kept between calls.
 */
#include "services/service/service_queue.hpp"

#include "util/text.hpp"
#include "util/url.hpp"

#include <fmt/core.h>

namespace services::service {

std::string queue_id(std::string_view id)
{
    return util::id_characters(id);
}

std::optional<std::string> queue_id_segment(std::string_view id, IdInPath rule)
{
    // The two rules differ for an id such as "a/b": kept_characters gives "ab", encoded gives
    // "a%2Fb". The empty check comes after the filter, so "//" yields none under the first rule.
    std::string kept = rule == IdInPath::kept_characters ? queue_id(id) : std::string(id);
    if (kept.empty()) {
        return std::nullopt;
    }
    return util::url::path_segment(kept);
}

std::unexpected<Failure> refused(std::string_view what, int status)
{
    return fail(status_failure(status),
                fmt::format("{} returned {} {}", what, status, util::http::reason_phrase(status)), status);
}

CallResult<std::optional<std::string>> fetch_queue_text(App& app, const Queue& queue,
                                                        std::string_view api_key)
{
    Call call;
    call.path = std::string(queue.path);
    call.timeout = queue.read_limit;
    call.api_key = std::string(api_key);
    auto reply = send(app, call);
    if (!reply) {
        return fail(FailureKind::network, reply.error().message);
    }
    // Tested before is_success, which would otherwise turn a missing queue into a refusal.
    if (reply->status == 404) {
        return std::optional<std::string>();
    }
    if (!is_success(reply->status)) {
        return refused(queue.name, reply->status);
    }
    return std::optional<std::string>(std::move(reply->body));
}

CallResult<util::http::Response> send_queue_step(App& app, const Queue& queue, std::string_view api_key,
                                                 std::string_view step, Call call)
{
    call.method = "POST";
    call.path = fmt::format("{}/{}", queue.path, step);
    // The method, path and key replace whatever the caller's call held; a time-out already set is
    // kept.
    if (!call.timeout) {
        call.timeout = queue.action_limit;
    }
    call.api_key = std::string(api_key);
    auto reply = send(app, call);
    if (!reply) {
        return fail(FailureKind::network, reply.error().message);
    }
    return std::move(*reply);
}

CallResult<util::http::Response> send_queue_action(App& app, const Queue& queue, std::string_view api_key,
                                                   const QueueEntry& entry, std::string_view action,
                                                   Call call)
{
    auto segment = queue_id_segment(entry.id, queue.id_in_path);
    if (!segment) {
        // No reply exists here, so the failure's status stays 0.
        return fail(FailureKind::service_error, std::string(queue.no_id));
    }
    // Kind "render", id "42" and action "done" give "render/42/done"; without a kind, "42/done".
    // The kind and action go in as given, unlike the id.
    std::string step = entry.kind.empty() ? fmt::format("{}/{}", *segment, action)
                                          : fmt::format("{}/{}/{}", entry.kind, *segment, action);
    return send_queue_step(app, queue, api_key, step, std::move(call));
}

CallResult<util::http::Response> post_queue_action(App& app, const Queue& queue, std::string_view api_key,
                                                   const QueueEntry& entry, std::string_view action,
                                                   const util::Json& body)
{
    Call call;
    call.body = body;
    return send_queue_action(app, queue, api_key, entry, action, std::move(call));
}

CallResult<void> accepted(const CallResult<util::http::Response>& reply, std::string_view what)
{
    if (!reply) {
        // Passed on whole, so the kind and status of the first failure survive.
        return std::unexpected(reply.error());
    }
    if (!is_success(reply->status)) {
        return refused(what, reply->status);
    }
    return {};
}

} // namespace services::service
