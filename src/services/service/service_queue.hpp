#pragma once

#include "services/service/service_call.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace services {
class App;
}

// The client side every work queue of the service shares (the QC, in-house, sky and publish
// queues): reading the queue, and posting an action on one of its entries. A queue's own client
// adds its record reader and its action bodies.
namespace services::service {

// How a queue's service puts an entry's id into a path.
enum class IdInPath {
    // Only its ASCII letters, digits and "-"; an id that keeps nothing is never posted to.
    kept_characters,
    // The whole id as one percent-encoded segment, so that it can never add a segment or a
    // query; an empty id is never posted to.
    encoded,
};

// One queue of the service.
struct Queue {
    // "/api/desktop/{name}-queue".
    std::string_view path;
    // What a refused read is called: "{name} returned {code} {reason}".
    std::string_view name;
    std::chrono::milliseconds read_limit;
    // For an action whose call names no time-out of its own.
    std::chrono::milliseconds action_limit;
    IdInPath id_in_path;
    // The failure of an entry whose id keeps nothing; no request is made then.
    std::string_view no_id;
};

// An entry's id as it may go into a path, a job id, a file name or a log line: only ASCII
// letters, digits and "-" kept. Empty when nothing is left, and such an entry is never posted
// to, since its path would name the queue itself.
std::string queue_id(std::string_view id);

// The id as one path segment by the rule; none when nothing is left.
std::optional<std::string> queue_id_segment(std::string_view id, IdInPath rule = IdInPath::kept_characters);

// "{what} returned {code} {reason}", of the status's kind and with the status kept.
std::unexpected<Failure> refused(std::string_view what, int status);

// Any thread (blocks up to the queue's read limit): GET the queue's text. None for a 404 (the
// service has no such queue, which is not an empty one); another status outside 2xx is
// `refused` under the queue's name; no whole reply fails with the HTTP client's words.
CallResult<std::optional<std::string>> fetch_queue_text(App& app, const Queue& queue,
                                                        std::string_view api_key);

// The same, read by the queue's own reader; a reply that does not read fails with the reader's
// explanation, of kind `unreadable_reply`.
template <class Read>
auto fetch_queue(App& app, const Queue& queue, std::string_view api_key, Read read)
    -> CallResult<std::optional<typename decltype(read(std::string_view()))::value_type>>
{
    using Value = typename decltype(read(std::string_view()))::value_type;
    auto text = fetch_queue_text(app, queue, api_key);
    if (!text) {
        return std::unexpected(std::move(text).error());
    }
    if (!*text) {
        return std::optional<Value>();
    }
    auto value = read(**text);
    if (!value) {
        return fail(FailureKind::unreadable_reply, std::move(value).error());
    }
    return std::optional<Value>(std::move(*value));
}

// An entry of a queue: its id, and in a queue of several kinds of entry its kind ("render").
struct QueueEntry {
    QueueEntry(std::string_view entry_id, std::string_view entry_kind = {}) : id(entry_id), kind(entry_kind)
    {
    }
    std::string_view id;
    std::string_view kind;
};

// Any thread (blocks up to the call's time-out, else the queue's action limit): POST
// {queue}/{kind}/{id}/{action} with the call's body, the id through `queue_id_segment` by the queue's rule.
// The reply whatever its status; an id that keeps nothing fails with the queue's `no_id` without a request;
// no answer fails with the HTTP client's words.
CallResult<util::http::Response> send_queue_action(App& app, const Queue& queue, std::string_view api_key,
                                                   const QueueEntry& entry, std::string_view action,
                                                   Call call);

// Any thread (blocks as above): POST {queue}/{step} with the call's body, the reply whatever its
// status; for a queue whose steps its own client names, the ids in them kept by `queue_id`.
CallResult<util::http::Response> send_queue_step(App& app, const Queue& queue, std::string_view api_key,
                                                 std::string_view step, Call call);

// `send_queue_action` with a JSON body.
CallResult<util::http::Response> post_queue_action(App& app, const Queue& queue, std::string_view api_key,
                                                   const QueueEntry& entry, std::string_view action,
                                                   const util::Json& body);

// The reply's status taken: outside 2xx it is `refused` as what was asked.
CallResult<void> accepted(const CallResult<util::http::Response>& reply, std::string_view what);

} // namespace services::service
