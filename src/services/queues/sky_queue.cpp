/*
 * Reads the sky queue's reply into typed jobs and sends the requests that answer them. Fetching
 * hands read_sky_queue to the shared queue client, which runs it on the reply's text; the posts
 * all pass through post_step, so they share one queue description and one way of turning a reply
 * into success or failure. Parsing is all or nothing: the first unreadable field is returned as
 * the error for the whole reply. No state is kept between calls.
 */
#include "services/queues/sky_queue.hpp"

#include "services/service/service_queue.hpp"

#include <chrono>
#include <fmt/core.h>

namespace services::sky_queue {

namespace {

// Replaces the queue's ordinary 30 second limit for the preview upload alone, which sends an image
// rather than a short JSON body.
constexpr std::chrono::seconds k_preview_limit{60};
// The two durations are the limits for fetching the queue, 20 seconds, and for posting a step, 30
// seconds.
constexpr service::Queue k_sky_queue{
    "/api/desktop/sky-queue",           "sky queue",
    std::chrono::seconds(20),           std::chrono::seconds(30),
    service::IdInPath::kept_characters, "That sky item has no id the service can take."};

util::Result<AnalyzeJob> read_analyze_job(const util::Json& value)
{
    PALOMEX_TRY_STATUS(util::expect_object(value, "an analyze item"));
    AnalyzeJob job;
    job.booking_id = PALOMEX_TRY(util::get_string(value, "booking_id"));
    job.photos_folder = PALOMEX_TRY(util::get_string(value, "photos_folder"));
    return job;
}

util::Result<RenderJob> read_render_job(const util::Json& value)
{
    PALOMEX_TRY_STATUS(util::expect_object(value, "a render item"));
    RenderJob job;
    job.item_id = PALOMEX_TRY(util::get_string(value, "item_id"));
    job.photo_path = PALOMEX_TRY(util::get_string(value, "photo_path"));
    job.sky_preset = PALOMEX_TRY(util::get_string(value, "sky_preset"));
    job.output_folder = PALOMEX_TRY(util::get_string(value, "output_folder"));
    return job;
}

util::Result<WatchShoot> read_watch_shoot(const util::Json& value)
{
    PALOMEX_TRY_STATUS(util::expect_object(value, "a watched shoot"));
    WatchShoot shoot;
    shoot.booking_id = PALOMEX_TRY(util::get_string(value, "booking_id"));
    shoot.photos_folder = PALOMEX_TRY(util::get_string(value, "photos_folder"));
    // The one field that may be missing; a shoot never analysed is still a valid entry.
    shoot.analyzed_at = PALOMEX_TRY(util::get_optional_string(value, "analyzed_at"));
    return shoot;
}

// A list that is absent is empty; one that is present must be a list of readable entries.
template <class Read>
auto optional_list(const util::Json& reply, std::string_view key, Read read)
    -> util::Result<std::vector<typename decltype(read(reply))::value_type>>
{
    // Only a missing key counts as empty. A key present with null is found here, goes on to
    // get_list and fails, so a malformed reply isn't mistaken for an empty queue.
    if (util::find_member(reply, key) == nullptr) {
        return std::vector<typename decltype(read(reply))::value_type>{};
    }
    return util::get_list(reply, key, read);
}

// `what` is the name the failure sentence starts with; `step` is the path the request goes to.
service::CallResult<void> post_step(App& app, std::string_view api_key, std::string_view step,
                                    service::Call call, std::string_view what)
{
    return service::accepted(service::send_queue_step(app, k_sky_queue, api_key, step, std::move(call)),
                             what);
}

} // namespace

util::Result<SkyQueue> read_sky_queue(std::string_view text)
{
    // The limit applies while parsing, so entries past it never become jobs. With 203 analyze
    // entries, 200 are kept and left_out is 3.
    util::BoundedJson read = PALOMEX_TRY(util::parse_json_strict_bounded(text, k_max_queue_items));
    const util::Json& reply = read.value;
    PALOMEX_TRY_STATUS(util::expect_object(reply, "the sky queue"));
    SkyQueue queue;
    queue.left_out = read.left_out;
    queue.analyze = PALOMEX_TRY(optional_list(reply, "analyze", read_analyze_job));
    queue.render = PALOMEX_TRY(optional_list(reply, "render", read_render_job));
    queue.watch = PALOMEX_TRY(optional_list(reply, "watch", read_watch_shoot));
    return queue;
}

std::string safe_id(std::string_view id)
{
    // Log lines, file names, job ids and step paths all use this form, so callers must test it for
    // empty before building any of them.
    return service::queue_id(id);
}

std::string render_step(std::string_view safe, std::string_view action)
{
    // `safe` must already have been through safe_id, as nothing is escaped here: "a1" and "ack"
    // give "render/a1/ack".
    return fmt::format("render/{}/{}", safe, action);
}

std::string analyze_step(std::string_view safe, std::string_view action)
{
    return fmt::format("analyze/{}/{}", safe, action);
}

service::CallResult<std::optional<SkyQueue>> fetch_sky_queue(App& app, std::string_view api_key)
{
    return service::fetch_queue(app, k_sky_queue, api_key, read_sky_queue);
}

service::CallResult<void> post_sky_step(App& app, std::string_view api_key, std::string_view step,
                                        const util::Json& body)
{
    service::Call call;
    call.body = body;
    // The step serves twice, as the path and as the name in a failure sentence.
    return post_step(app, api_key, step, std::move(call), step);
}

service::CallResult<void> upload_sky_preview(App& app, std::string_view api_key, std::string_view step,
                                             std::string bytes)
{
    service::Call call;
    // The bytes are moved, not copied, since a preview can be many megabytes.
    call.typed_body = util::http::TypedBody{"image/jpeg", std::move(bytes)};
    call.timeout = k_preview_limit;
    return post_step(app, api_key, step, std::move(call), "preview upload");
}

} // namespace services::sky_queue
