/*
 * Follows a running pass by reading its progress file at each tick, and deletes the file when the
 * following ends. A reading is parsed into a fraction and a message; a new one is written to the
 * shared run record and announced, its photo is looked up on disk for a thumbnail, and a run with
 * a job id is also reported to the service. All of this happens on one thread, which locks the
 * shared run list only to read or change it and lets go before it sends events or waits for the
 * network.
 */
#include "services/qc/progress_heartbeat.hpp"

#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/jobs/jobs.hpp"
#include "services/jobs/qc_runs.hpp"
#include "services/pictures/import_thumbs.hpp"
#include "services/qc/in_house_queue.hpp"
#include "services/qc/run_hooks.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fmt/core.h>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace services::photo_qc {

namespace {

// Written in lower case and without the dot, because photo_preference brings a file's extension to
// that form before it compares.
constexpr std::array<std::string_view, 10> k_heartbeat_raw_extensions = {"cr2", "cr3", "dng", "arw", "nef",
                                                                         "raf", "orf", "rw2", "pef", "srw"};
constexpr std::array<std::string_view, 3> k_heartbeat_picture_extensions = {"jpg", "jpeg", "png"};

// Changes only the letters A to Z, so the bytes of other UTF-8 characters stay whole. The index
// keys and the names looked up both pass through here, which lets "IMG_01" find "img_01".
std::string stem_lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// 2 for a raw file, 1 for a JPEG or PNG file, 0 for any other.
int photo_preference(const fs::path& name)
{
    // The extension includes its dot: "IMG_1.CR3" gives ".CR3", which becomes "cr3" and ranks 2. A
    // name such as ".cr2" has no extension and ranks 0.
    std::string ext = name.extension().string();
    if (ext.empty()) {
        return 0;
    }
    ext = stem_lower(ext.substr(1));
    if (std::find(k_heartbeat_raw_extensions.begin(), k_heartbeat_raw_extensions.end(), ext) !=
        k_heartbeat_raw_extensions.end()) {
        return 2;
    }
    if (std::find(k_heartbeat_picture_extensions.begin(), k_heartbeat_picture_extensions.end(), ext) !=
        k_heartbeat_picture_extensions.end()) {
        return 1;
    }
    return 0;
}

// Adds the photos directly inside one folder, without going into subfolders. A folder that is
// missing or cannot be read adds nothing, as its error ends the loop.
void index_photo_folder(const fs::path& folder, std::map<std::string, std::pair<int, fs::path>>& found)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        int rank = photo_preference(path.filename());
        if (rank == 0) {
            continue;
        }
        auto [entry, added] = found.try_emplace(stem_lower(path.stem().string()), rank, path);
        // Only a higher rank replaces an entry: "A1.jpg" gives way to "A1.CR3", while a second
        // file of equal rank leaves the first in place.
        if (!added && rank > entry->second.first) {
            entry->second = {rank, path};
        }
    }
}

std::optional<std::string> read_progress_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // An empty file gives an empty string here, which the parser turns down for having no space.
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns a copy of the folder, because a reference into the list could go stale once the lock is
// released.
std::optional<std::string> run_folder_of(App& app, const std::string& run_id)
{
    auto runs = app.qc_state().runs.lock();
    for (const auto& run : *runs) {
        if (run.id == run_id) {
            return run.folder;
        }
    }
    return std::nullopt;
}

// What one heartbeat keeps from tick to tick.
class RunHeartbeat {
  public:
    RunHeartbeat(App& app, const std::string& run_id, const std::optional<std::string>& job_id)
        : m_app(app), m_run_id(run_id), m_job_id(job_id), m_folder(run_folder_of(app, run_id))
    {
    }

    // False once the run has stopped running.
    bool tick(const std::optional<ProgressReading>& reading)
    {
        // Filled under the lock and sent after it, so that listeners get a steady copy and the
        // events do not hold up other users of the run list.
        std::optional<QcRun> changed;
        {
            auto runs = m_app.qc_state().runs.lock();
            auto run =
                std::find_if(runs->begin(), runs->end(), [this](const QcRun& r) { return r.id == m_run_id; });
            // A run that has been removed ends the heartbeat just as a finished one does.
            if (run == runs->end() || run->status != QcRunStatus::running) {
                return false;
            }
            // An unreadable or unchanged file leaves the record alone and sends no event.
            if (reading && reading != m_last) {
                run->progress = reading->fraction;
                run->caption = reading->message;
                changed = *run;
                m_last = reading;
            }
        }
        if (changed) {
            emit_qc_update(m_app, *changed);
            jobs::emit_jobs_update(m_app);
        }
        // Uses the last good reading, not this tick's, so that a report can still fall due while
        // the file stands still.
        if (m_last) {
            show_photo(m_last->message);
            report(*m_last);
        }
        return true;
    }

  private:
    void show_photo(const std::string& message)
    {
        auto name = photo_named(message);
        if (!name || name == m_last_photo) {
            return;
        }
        // Remembered before the lookup, so that a name with no file behind it is not searched for
        // again at each tick.
        m_last_photo = name;
        // The folders are read when the first photo is named, and that index then serves the rest
        // of the run.
        if (!m_index && m_folder) {
            m_index = photo_index(*m_folder);
        }
        if (!m_index) {
            return;
        }
        auto found = m_index->find(stem_lower(*name));
        if (found == m_index->end()) {
            return;
        }
        // Started on the first photo found, so a run that never names one has no worker.
        if (!m_thumbs) {
            m_thumbs = import_thumbs::start_thumbnail_worker(m_app);
        }
        import_thumbs::request_thumbnail(
            *m_thumbs, {util::path_text(found->second), util::path_text(found->second.filename()), false});
    }

    void report(const ProgressReading& reading)
    {
        if (!m_job_id) {
            return;
        }
        auto counter = message_counter(reading.message);
        auto now = m_app.clock().steady_now();
        // Due on the first call, when the counter changes, or once the gap has passed. Going from
        // "3 of 40" to "4 of 40" reports at once, while a new caption with the same counter waits
        // for the gap.
        bool due = !m_reported_at || (counter && counter != m_last_counter) ||
                   now - *m_reported_at >= k_progress_report_gap;
        if (!due) {
            return;
        }
        send(reading);
        // Noted even when nothing could be sent, so a failed report is not repeated at the very
        // next tick unless the counter moves.
        m_reported_at = now;
        if (counter) {
            m_last_counter = counter;
        }
    }

    void send(const ProgressReading& reading)
    {
        std::string key = config_store::api_key(m_app);
        if (key.empty()) {
            return;
        }
        double fraction = reading.fraction;
        // JSON has no number for infinity or NaN, so such a fraction goes out as null.
        util::Json body = {{"caption", reading.message},
                           {"progress", std::isfinite(fraction) ? util::Json(fraction) : util::Json()}};
        auto sent = post_in_house_progress(m_app, key, *m_job_id, body);
        if (!sent) {
            util::log("in-house", "progress heartbeat failed for {}: {}", *m_job_id, sent.error().sentence());
        }
    }

    App& m_app;
    // This and the job id are references, so the strings given to the constructor must outlive the
    // object.
    const std::string& m_run_id;
    const std::optional<std::string>& m_job_id;
    std::optional<std::string> m_folder;
    std::optional<ProgressReading> m_last;
    std::optional<std::string> m_last_photo;
    std::optional<std::map<std::string, fs::path>> m_index;
    std::optional<import_thumbs::ThumbWorker> m_thumbs;
    std::optional<std::chrono::steady_clock::time_point> m_reported_at;
    std::optional<std::string> m_last_counter;
};

} // namespace

std::optional<ProgressReading> read_progress_text(std::string_view text)
{
    text = util::trim(text);
    // A reading needs a number, a space and a message, as in "0.42 IMG_1 (3 of 40)". A bare "0.4",
    // perhaps from a file still being written, gives none.
    auto space = text.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view number = text.substr(0, space);
    // std::from_chars does not accept a leading plus sign, so "+0.5" is read as "0.5".
    if (number.starts_with('+')) {
        number.remove_prefix(1);
    }
    float fraction = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), fraction);
    // The end test turns down a number with something left over, such as "0.5x". NaN parses
    // without an error and would pass through the clamp below, so it is refused here; "inf" and
    // "1.7" are both clamped to 1.
    if (error != std::errc() || end != number.data() + number.size() || number.empty() ||
        std::isnan(fraction)) {
        return std::nullopt;
    }
    return ProgressReading{std::clamp(fraction, 0.0F, 1.0F), std::string(util::trim(text.substr(space + 1)))};
}

std::optional<std::string> photo_named(std::string_view message)
{
    // Takes the text before a bracketed counter: "IMG_0042 (3 of 40)" names "IMG_0042". A bracket
    // without " of " inside is no counter, so nothing is named.
    auto open = message.find(" (");
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    auto close = message.find(')', open + 2);
    if (close == std::string_view::npos ||
        message.substr(open + 2, close - open - 2).find(" of ") == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(util::trim(message.substr(0, open)));
}

std::optional<std::string> message_counter(std::string_view message)
{
    auto open = message.find('(');
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    auto close = message.find(')', open + 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view inside = message.substr(open + 1, close - open - 1);
    // The counter is kept as text, "3 of 40", since it is only compared with the one before.
    if (inside.find(" of ") == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(inside);
}

std::map<std::string, fs::path> photo_index(const fs::path& run_folder)
{
    std::map<std::string, std::pair<int, fs::path>> found;
    // The run's folder goes first and so wins a tie, but a raw file in "RAW" replaces a JPEG of
    // the same stem: "IMG_1.jpg" gives way to "RAW/IMG_1.CR3".
    index_photo_folder(run_folder, found);
    index_photo_folder(run_folder / "RAW", found);
    std::map<std::string, fs::path> index;
    for (auto& [stem, entry] : found) {
        index.emplace(stem, std::move(entry.second));
    }
    return index;
}

void spawn_progress_heartbeat(App& app, std::string run_id, fs::path progress_file,
                              std::optional<std::string> job_id)
{
    auto tick = run_hooks(app).heartbeat_tick;
    // The thread owns its strings and path, which progress_heartbeat takes by reference for its
    // whole life. The app is captured by reference and must outlive the thread.
    app.start_thread([&app, run_id = std::move(run_id), progress_file = std::move(progress_file),
                      job_id = std::move(job_id),
                      tick] { progress_heartbeat(app, run_id, progress_file, job_id, tick); });
}

void progress_heartbeat(App& app, const std::string& run_id, const fs::path& progress_file,
                        const std::optional<std::string>& job_id, std::chrono::milliseconds tick)
{
    RunHeartbeat heartbeat(app, run_id, job_id);
    // Waits before the first reading. A false from the sleep ends the loop too, and the file is
    // still removed below.
    while (app.sleep_for(tick)) {
        auto text = read_progress_file(progress_file);
        // Called even without a reading, because the tick is also what notices that the run has
        // ended.
        if (!heartbeat.tick(text ? read_progress_text(*text) : std::nullopt)) {
            break;
        }
    }
    // With an error code, a file that cannot be removed does not throw out of the thread.
    std::error_code ec;
    fs::remove(progress_file, ec);
}

service::CallResult<util::http::Response>
post_in_house_progress(App& app, std::string_view api_key, std::string_view job_id, const util::Json& body)
{
    service::Call call;
    call.body = body;
    // The heartbeat waits for this call inside its tick, so the limit also bounds how long a slow
    // service can hold back the next reading.
    call.timeout = k_progress_report_timeout;
    return service::send_queue_action(app, k_in_house_queue, api_key, job_id, "progress", std::move(call));
}

} // namespace services::photo_qc
