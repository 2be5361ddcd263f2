#pragma once

#include "services/app/app_state.hpp"
#include "util/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

// The review's pictures: each file's embedded preview, kept per file index in `preview_cache`
// until the next scan, and each shoot's thumbnail from the service, kept in `server_thumbs`.
namespace services::edit_thumbs {

// At most this many ExifTool runs at a time for one prefetch.
inline constexpr std::size_t k_prefetch_batch = 8;
// A shoot the service had no thumbnail for is asked again after this long.
inline constexpr std::chrono::seconds k_no_thumbnail_retry{300};
inline constexpr std::chrono::seconds k_thumbnails_timeout{45};

// Task (blocks for the call): the thumbnails of the requested shoots that have one, id to
// image text. Only ids without an entry, or whose no-thumbnail entry is stale, are asked of
// the service, in one request; a failed request is logged and stores nothing. Never fails.
util::Json shoot_thumbs(App& app, const std::vector<std::string>& booking_ids);

// The service's reply to a thumbnail request, `{"thumbnails": {id: text}}` (absent: none),
// read strictly; the failure is the reader's explanation.
util::Result<std::map<std::string, std::string>> read_thumbnails_reply(std::string_view text);

// One file's embedded preview by the given ExifTool program: bytes, or none. Touches no table.
PreviewEntry prefetch_worker(const std::string& path, const std::string& exiftool);

// Task (blocks until every run has ended): extracts the previews of the held files that have
// no cached outcome, in batches of at most k_prefetch_batch worker threads, and stores every
// outcome. Without ExifTool every such file is stored as having none.
void prefetch(App& app, const std::vector<std::uint64_t>& indices,
              const std::optional<std::string>& exiftool);

// Spot: the preview of one held file, from the cache or else extracted with ExifTool (no table
// lock held meanwhile) and stored. None for a file without one, or an index not held (which is
// not stored).
PreviewEntry preview(App& app, std::uint64_t index, const std::optional<std::string>& exiftool);

} // namespace services::edit_thumbs
