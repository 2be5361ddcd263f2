#include "services/scan/edit_thumbs.hpp"

#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/scan/exif_reader.hpp"
#include "services/service/service_call.hpp"
#include "util/log.hpp"

#include <algorithm>
#include <fmt/core.h>
#include <mutex>
#include <thread>

namespace services::edit_thumbs {

namespace {

// The ids to ask the service for: those with no entry, and those the service had no
// thumbnail for long enough ago. Thumbnails already held go straight into the answer.
std::vector<std::string> ids_to_ask(App& app, const std::vector<std::string>& booking_ids, util::Json& answer)
{
    auto now = app.clock().steady_now();
    std::vector<std::string> ask;
    auto thumbs = app.app_state().server_thumbs.lock();
    for (const auto& id : booking_ids) {
        auto entry = thumbs->find(id);
        if (entry == thumbs->end()) {
            ask.push_back(id);
        } else if (entry->second.image) {
            answer[id] = *entry->second.image;
        } else if (now - entry->second.stored_at > k_no_thumbnail_retry) {
            ask.push_back(id);
        }
    }
    return ask;
}

// The service's thumbnails for the ids, or none after logging why there are none.
std::optional<std::map<std::string, std::string>> request_thumbnails(App& app, const std::string& key,
                                                                     const std::vector<std::string>& ids)
{
    service::Call call;
    call.method = "POST";
    call.path = "/api/desktop/thumbnails";
    call.body = util::Json{{"bookingIds", ids}};
    call.timeout = k_thumbnails_timeout;
    call.api_key = key;
    // Its own lines below carry the library's words.
    call.log_failure = false;
    auto reply = service::send(app, call);
    // A status outside 2xx is reported as such even when its body then could not be read.
    int status = reply ? reply->status : reply.error().status;
    if (!reply && reply.error().stage == util::http::Stage::send) {
        util::log("thumbs", "{}", util::http::log_text(reply.error()));
        return std::nullopt;
    }
    if (!service::is_success(status)) {
        util::log("thumbs", "server returned {} {}", status, util::http::reason_phrase(status));
        return std::nullopt;
    }
    if (!reply) {
        util::log("thumbs", "could not read the reply: {}", util::http::log_text(reply.error()));
        return std::nullopt;
    }
    auto thumbnails = read_thumbnails_reply(reply->body);
    if (!thumbnails) {
        util::log("thumbs", "could not read the reply: {}", thumbnails.error());
        return std::nullopt;
    }
    return std::move(*thumbnails);
}

void store_thumbnails(App& app, const std::vector<std::string>& asked,
                      const std::map<std::string, std::string>& thumbnails, util::Json& answer)
{
    auto thumbs = app.app_state().server_thumbs.lock();
    auto now = app.clock().steady_now();
    for (const auto& id : asked) {
        auto found = thumbnails.find(id);
        if (found == thumbnails.end()) {
            (*thumbs)[id] = ServerThumb{std::nullopt, now};
        } else {
            (*thumbs)[id] = ServerThumb{found->second, now};
            answer[id] = found->second;
        }
    }
}

struct WorkItem {
    std::uint64_t index = 0;
    std::string path;
};

// The held files of the indices that have no cached outcome yet.
std::vector<WorkItem> work_items(App& app, const std::vector<std::uint64_t>& indices)
{
    AppState& state = app.app_state();
    auto [files, cache] = util::lock_in_order(state.scanned_files, state.preview_cache);
    std::vector<WorkItem> items;
    for (std::uint64_t index : indices) {
        if (cache.contains(index)) {
            continue;
        }
        if (auto file = files.find(index); file != files.end()) {
            items.push_back({index, file->second.path});
        }
    }
    return items;
}

// The previews the workers found, by path. A worker that found none, or that failed, sends
// nothing, which leaves its file without a preview.
class Outcomes {
  public:
    void send(const std::string& path, std::vector<std::uint8_t> bytes)
    {
        std::lock_guard lock(m_mutex);
        m_by_path[path] = std::move(bytes);
    }

    PreviewEntry take(const std::string& path) const
    {
        std::lock_guard lock(m_mutex);
        auto found = m_by_path.find(path);
        return found == m_by_path.end() ? PreviewEntry() : PreviewEntry(found->second);
    }

  private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<std::uint8_t>> m_by_path;
};

void run_worker(const WorkItem& item, const std::string& exiftool, Outcomes& outcomes)
{
    try {
        if (auto bytes = prefetch_worker(item.path, exiftool)) {
            outcomes.send(item.path, std::move(*bytes));
        }
    } catch (const std::exception& e) {
        util::log("thumbs", "preview of {} failed: {}", item.path, e.what());
    }
}

// Each batch's threads are joined before the next batch starts, so at most one batch of
// ExifTool runs is alive at a time.
void extract_in_batches(const std::vector<WorkItem>& items, const std::string& exiftool, Outcomes& outcomes)
{
    for (std::size_t first = 0; first < items.size(); first += k_prefetch_batch) {
        std::size_t last = std::min(items.size(), first + k_prefetch_batch);
        std::vector<std::jthread> workers;
        workers.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) {
            workers.emplace_back(
                [&item = items[i], &exiftool, &outcomes] { run_worker(item, exiftool, outcomes); });
        }
    }
}

} // namespace

util::Result<std::map<std::string, std::string>> read_thumbnails_reply(std::string_view text)
{
    util::Json reply = PALOMEX_TRY(util::parse_json_strict(text));
    PALOMEX_TRY_STATUS(util::expect_object(reply, "an object"));
    return util::get_optional_text_map(reply, "thumbnails");
}

util::Json shoot_thumbs(App& app, const std::vector<std::string>& booking_ids)
{
    util::Json answer = util::Json::object();
    std::vector<std::string> ask = ids_to_ask(app, booking_ids, answer);
    if (ask.empty()) {
        return answer;
    }
    std::string key = config_store::api_key(app);
    if (key.empty()) {
        return answer;
    }
    if (auto thumbnails = request_thumbnails(app, key, ask)) {
        store_thumbnails(app, ask, *thumbnails, answer);
    }
    return answer;
}

PreviewEntry prefetch_worker(const std::string& path, const std::string& exiftool)
{
    return exif_reader::embedded_preview(exiftool, path);
}

void prefetch(App& app, const std::vector<std::uint64_t>& indices, const std::optional<std::string>& exiftool)
{
    std::vector<WorkItem> items = work_items(app, indices);
    if (items.empty()) {
        return;
    }
    Outcomes outcomes;
    if (exiftool) {
        extract_in_batches(items, *exiftool, outcomes);
    }
    auto cache = app.app_state().preview_cache.lock();
    for (const auto& item : items) {
        (*cache)[item.index] = outcomes.take(item.path);
    }
}

PreviewEntry preview(App& app, std::uint64_t index, const std::optional<std::string>& exiftool)
{
    AppState& state = app.app_state();
    {
        auto cache = state.preview_cache.lock();
        if (auto entry = cache->find(index); entry != cache->end()) {
            return entry->second;
        }
    }
    std::string path;
    {
        auto files = state.scanned_files.lock();
        auto file = files->find(index);
        if (file == files->end()) {
            return std::nullopt;
        }
        path = file->second.path;
    }
    // ExifTool runs with no table held: the panel waits for this, but nothing else has to.
    PreviewEntry outcome = exiftool ? exif_reader::embedded_preview(*exiftool, path) : std::nullopt;
    state.preview_cache.lock()->insert_or_assign(index, outcome);
    return outcome;
}

} // namespace services::edit_thumbs
