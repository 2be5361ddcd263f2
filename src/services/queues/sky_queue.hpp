#pragma once

#include "services/service/service_call.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

// The service's sky-replacement queue: its reply, the request that reads it, and the requests
// that claim and answer one item.
namespace services::sky_queue {

// A shoot whose skies are to be measured.
struct AnalyzeJob {
    std::string booking_id;
    // Relative to the Dropbox folder.
    std::string photos_folder;

    bool operator==(const AnalyzeJob&) const = default;
};

// One photo whose sky is to be replaced.
struct RenderJob {
    std::string item_id;
    // Relative to the Dropbox folder, as are `output_folder`.
    std::string photo_path;
    // Handed to the render script unchanged.
    std::string sky_preset;
    std::string output_folder;

    bool operator==(const RenderJob&) const = default;
};

// A shoot to measure again when new photos arrive.
struct WatchShoot {
    std::string booking_id;
    std::string photos_folder;
    // RFC 3339 time of the latest analysis; none when never analysed.
    std::optional<std::string> analyzed_at;

    bool operator==(const WatchShoot&) const = default;
};

// What a reply's lists hold at most; a cycle serves no more than this of each.
inline constexpr std::size_t k_max_queue_items = 200;

struct SkyQueue {
    std::vector<AnalyzeJob> analyze;
    std::vector<RenderJob> render;
    std::vector<WatchShoot> watch;
    // The entries past k_max_queue_items in their lists: read through, not kept.
    std::size_t left_out = 0;

    bool operator==(const SkyQueue&) const = default;
};

// The reply read strictly: an absent list is empty, but a null or wrongly typed list, a bad
// entry, a key given twice or text after the document makes the whole reply unreadable (the
// reader's explanation). Strings are kept exactly as sent; unknown keys are skipped. Each list
// keeps its first k_max_queue_items entries; the rest are only counted.
util::Result<SkyQueue> read_sky_queue(std::string_view text);

// The item's id as `service::queue_id` keeps it: what goes into step paths, job ids, file names
// and log lines. Empty when nothing is left.
std::string safe_id(std::string_view id);

// Step paths below "/api/desktop/sky-queue/": "render/{id}/ack" and the like.
std::string render_step(std::string_view safe, std::string_view action);
std::string analyze_step(std::string_view safe, std::string_view action);

// Blocks (20 s at most). The queue; none when the service has no sky queue (404). Fails with
// "sky queue returned {status} {reason}" for another status outside 2xx, the HTTP client's
// text when no whole reply came, or the reader's explanation of a reply that does not read.
service::CallResult<std::optional<SkyQueue>> fetch_sky_queue(App& app, std::string_view api_key);

// Blocks (30 s at most): POSTs the JSON body to the step. Fails with "{step} returned {status}
// {reason}" outside 2xx, or the HTTP client's text.
service::CallResult<void> post_sky_step(App& app, std::string_view api_key, std::string_view step,
                                        const util::Json& body);

// Blocks (60 s at most): POSTs the JPEG bytes to the step as "image/jpeg". Fails with "preview
// upload returned {status} {reason}" outside 2xx, or the HTTP client's text.
service::CallResult<void> upload_sky_preview(App& app, std::string_view api_key, std::string_view step,
                                             std::string bytes);

} // namespace services::sky_queue
