#include "services/queues/sky_worker.hpp"

#include "platform/notifications.hpp"
#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/app/worker.hpp"
#include "services/jobs/qc_runs.hpp"
#include "services/lightroom/automation_device.hpp"
#include "services/queues/sky_scripts.hpp"
#include "services/records/shoot_folder.hpp"
#include "services/tools/editing_tools.hpp"
#include "services/tools/photo_qc.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fmt/core.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace services::sky_queue {

namespace {

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The tools of a cycle, or none when this machine may not do sky work now.
std::optional<SkyTools> sky_tools(App& app, WorkerMemory& memory)
{
    if (!config_store::qc_enabled(app) || !config_store::flag_default_on(app, "skyReplacementEnabled")) {
        return std::nullopt;
    }
    SkyTools tools;
    tools.api_key = config_store::api_key(app);
    if (tools.api_key.empty() || !automation_device::holds_automation(app)) {
        return std::nullopt;
    }
    auto status = photo_qc::editing_tools_status(app);
    if (!status.ok || !status.path) {
        return std::nullopt;
    }
    tools.python = *status.path;
    // Here the render is the script's own work with OpenCV, which takes the place of the photo
    // editor it would otherwise drive.
    if (memory.opencv_python != tools.python) {
        if (!python_has_opencv(tools.python)) {
            if (!memory.told_no_opencv) {
                util::log("sky",
                          "skies aren't replaced on this machine: the editing tools' Python ({}) "
                          "can't import OpenCV",
                          tools.python);
                memory.told_no_opencv = true;
            }
            return std::nullopt;
        }
        memory.opencv_python = tools.python;
        memory.told_no_opencv = false;
    }
    auto scripts = photo_qc::scripts_dir_with(app, k_analyze_script);
    if (!scripts) {
        return std::nullopt;
    }
    tools.scripts_dir = *scripts;
    return tools;
}

// The newest source photo's modification time (ns since 1970); none when the folder cannot be
// listed or holds none.
std::optional<std::int64_t> newest_source_photo(const fs::path& folder)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return std::nullopt;
    }
    std::optional<std::int64_t> newest;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        if (!is_source_photo(util::path_text(it->path().filename()))) {
            continue;
        }
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) {
            continue;
        }
        std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        newest = std::max(newest.value_or(ns), ns);
    }
    return newest;
}

bool needs_measuring(App& app, const WatchShoot& shoot, std::int64_t newest_ns, const WorkerMemory& memory)
{
    std::int64_t now_ns = app.clock().now_ms() * 1'000'000;
    constexpr std::int64_t min_age_ns = std::chrono::nanoseconds(k_watch_min_age).count();
    if (newest_ns > now_ns || now_ns - newest_ns < min_age_ns) {
        return false;
    }
    if (shoot.analyzed_at) {
        if (auto analyzed_ms = util::parse_rfc3339_ms(*shoot.analyzed_at);
            analyzed_ms && newest_ns <= *analyzed_ms * 1'000'000) {
            return false;
        }
    }
    // The service may not move its time of the last analysis on (a report that failed): the
    // same photo is measured again only after a while, not at every cycle.
    auto measured = memory.watched.find(shoot.booking_id);
    return measured == memory.watched.end() || measured->second.newest_ns != newest_ns;
}

// The items of the reply a cycle can work on: those whose ids keep letters or digits. What the
// reply held besides goes into one log line, however many entries that is.
SkyQueue usable_items(const SkyQueue& read)
{
    SkyQueue queue;
    queue.watch = read.watch;
    std::size_t passed_over = 0;
    for (const auto& job : read.render) {
        if (safe_id(job.item_id).empty()) {
            ++passed_over;
        } else {
            queue.render.push_back(job);
        }
    }
    for (const auto& job : read.analyze) {
        if (safe_id(job.booking_id).empty()) {
            ++passed_over;
        } else {
            queue.analyze.push_back(job);
        }
    }
    std::vector<std::string> said;
    if (passed_over > 0) {
        said.push_back(fmt::format("passed over {} items whose ids have no letters or digits", passed_over));
    }
    if (read.left_out > 0) {
        said.push_back(fmt::format("left {} entries past the first {} of their lists for a later cycle",
                                   read.left_out, k_max_queue_items));
    }
    if (!said.empty()) {
        util::log("sky", "the queue's reply: {}", said.size() == 1 ? said[0] : said[0] + "; " + said[1]);
    }
    return queue;
}

void serve_queue(App& app, const SkyTools& tools, const SkyQueue& queue, const StepOptions& options)
{
    if (!queue.render.empty()) {
        // The skies are replaced by the shipped scripts: there is no Photoshop on this system.
        platform::show_notification("Replacing skies with the editing tools",
                                    render_notification_body(queue));
        for (const auto& job : queue.render) {
            run_sky_render(app, tools, job, options);
        }
    }
    for (const auto& job : queue.analyze) {
        run_sky_analyze(app, tools, job, options);
    }
}

#ifdef PALOMEX_TEST_BUILD
// A wait in milliseconds named by a test; left as it is when unset or not a number.
void wait_from_environment(const char* name, std::chrono::milliseconds& wait)
{
    const char* given = std::getenv(name);
    if (given == nullptr) {
        return;
    }
    std::string_view text(given);
    unsigned ms = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
        wait = std::chrono::milliseconds(ms);
    }
}
#endif

} // namespace

std::string render_notification_body(const SkyQueue& queue)
{
    std::size_t count = queue.render.size();
    std::string count_text = count == 1 ? std::string("1 photo") : fmt::format("{} photos", count);
    std::string shoot;
    if (!queue.render.empty()) {
        if (auto name = holder_name(fs::path(queue.render.front().photo_path).parent_path())) {
            shoot = shoot_folder::short_name(*name);
        }
    }
    return shoot.empty() ? count_text : fmt::format("{} · {}", count_text, shoot);
}

bool is_source_photo(std::string_view name)
{
    std::string lower = lower_ascii(name);
    if (!lower.ends_with(".jpg") && !lower.ends_with(".jpeg")) {
        return false;
    }
    std::string_view stem = name.substr(0, name.rfind('.'));
    return !stem.ends_with("_SKY") && !stem.ends_with("_VS") && !stem.ends_with("_DC");
}

bool python_has_opencv(const std::string& python)
{
    util::ProcessOptions probe;
    probe.program = python;
    probe.args = photo_qc::isolated_python_args({"-c", "import cv2"});
    probe.timeout = std::chrono::seconds(60);
    auto ran = util::run_process(probe);
    return ran && ran->success();
}

bool run_watch_pass(App& app, const SkyTools& tools, const std::vector<WatchShoot>& watch,
                    WorkerMemory& memory, const StepOptions& options)
{
    // What was measured a quarter of an hour ago or more may be measured again.
    auto now = app.clock().steady_now();
    std::erase_if(memory.watched,
                  [now](const auto& entry) { return now - entry.second.at >= k_watch_repeat; });
    for (const auto& shoot : watch) {
        auto folder = shoot_folder_in_dropbox(tools.dropbox_root, shoot.photos_folder);
        if (!folder) {
            continue;
        }
        auto newest = newest_source_photo(*folder);
        if (!newest || !needs_measuring(app, shoot, *newest, memory)) {
            continue;
        }
        memory.watched[shoot.booking_id] = {*newest, app.clock().steady_now()};
        run_sky_analyze(app, tools, AnalyzeJob{shoot.booking_id, shoot.photos_folder}, options);
        return true;
    }
    return false;
}

std::chrono::milliseconds run_cycle(App& app, WorkerMemory& memory, const WorkerOptions& options)
{
    auto tools = sky_tools(app, memory);
    if (!tools) {
        return options.cycle_wait;
    }
    auto read = fetch_sky_queue(app, tools->api_key);
    if (!read) {
        util::log("sky", "queue check failed: {}", read.error().sentence());
        return options.cycle_wait;
    }
    if (!*read) {
        return options.not_offered_wait;
    }
    const SkyQueue queue = usable_items(**read);
    tools->dropbox_root = config_store::dropbox_root(app);
    if (tools->dropbox_root.empty()) {
        // Every path the service sends is relative to it; without it there is nothing to serve.
        if (!memory.told_no_dropbox) {
            util::log("sky", "the sky queue waits: there is no Dropbox folder on this machine");
            memory.told_no_dropbox = true;
        }
        return options.cycle_wait;
    }
    memory.told_no_dropbox = false;
    if (!queue.render.empty() || !queue.analyze.empty()) {
        serve_queue(app, *tools, queue, options.steps);
        return options.cycle_wait;
    }
    if (run_watch_pass(app, *tools, queue.watch, memory, options.steps)) {
        return options.after_watch_wait;
    }
    return options.cycle_wait;
}

void sky_worker(App& app)
{
    WorkerOptions options;
#ifdef PALOMEX_TEST_BUILD
    // A test of the whole program need not wait half a minute for the first cycle, nor a quarter
    // of a minute for the next when the first came before its sign-in.
    wait_from_environment("PALOMEX_TEST_SKY_FIRST_WAIT_MS", options.first_wait);
    wait_from_environment("PALOMEX_TEST_SKY_CYCLE_WAIT_MS", options.cycle_wait);
#endif
    sky_worker(app, options, app_sleep(app));
}

void sky_worker(App& app, const WorkerOptions& options,
                const std::function<bool(std::chrono::milliseconds)>& sleep)
{
    WorkerMemory memory;
    run_worker({
        .area = "sky",
        .first_wait = options.first_wait,
        .pass = [&app, &memory, &options] { return run_cycle(app, memory, options); },
        .failed = "a cycle ended with an error",
        .after_failure = options.cycle_wait,
        .sleep = sleep,
    });
}

} // namespace services::sky_queue
