#include "services/app/app.hpp"
#include "services/jobs/jobs.hpp"
#include "services/qc/progress_heartbeat.hpp"
#include "services/queues/sky_scripts.hpp"
#include "services/queues/sky_steps.hpp"
#include "services/tools/photo_qc.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/temp_folder.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <fmt/core.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace services::sky_queue {

namespace {

// A progress file holds a fraction and a message; a preview is a small JPEG.
constexpr std::size_t k_max_progress_bytes = 64 * 1024;
constexpr std::size_t k_max_preview_bytes = 32 * 1024 * 1024;

// Copies a render's progress file into its job until the job is no longer running: every
// interval, and once more when told to stop. Joined when it goes away.
class SkyProgressWatch {
  public:
    SkyProgressWatch(App& app, std::string job_id, fs::path file, std::chrono::milliseconds interval)
        : m_thread([this, &app, job_id = std::move(job_id), file = std::move(file), interval] {
              run(app, job_id, file, interval);
          })
    {
    }
    ~SkyProgressWatch()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    SkyProgressWatch(const SkyProgressWatch&) = delete;
    SkyProgressWatch& operator=(const SkyProgressWatch&) = delete;

  private:
    // Whether this is the last look.
    bool wait(std::chrono::milliseconds interval)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, interval, [this] { return m_stopping; });
    }

    void run(App& app, const std::string& job_id, const fs::path& file, std::chrono::milliseconds interval)
    {
        std::optional<photo_qc::ProgressReading> applied;
        for (bool last = false; !last;) {
            last = wait(interval);
            std::optional<photo_qc::ProgressReading> news;
            if (auto text = util::read_record_bounded(file, k_max_progress_bytes)) {
                news = photo_qc::read_progress_text(*text);
            }
            bool changed = false;
            {
                auto stored = app.jobs_state().stored.lock();
                auto it = std::find_if(stored->begin(), stored->end(),
                                       [&](const Job& j) { return j.id == job_id; });
                if (it == stored->end() || it->status != JobStatus::running) {
                    break;
                }
                // Tested and applied in one hold of the lock, so a finished job gets nothing back.
                if (news && news != applied) {
                    it->progress = news->fraction;
                    it->caption = news->message;
                    applied = news;
                    changed = true;
                }
            }
            if (changed) {
                jobs::emit_jobs_update(app);
            }
        }
        std::error_code ignored;
        fs::remove(file, ignored);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false;
    std::thread m_thread;
};

// The names of one render item.
struct RenderNames {
    std::string safe;
    fs::path photo;
    fs::path result_folder;
    std::string stem;
    std::string job_id;
};

RenderNames render_names(const SkyTools& tools, const RenderJob& job)
{
    RenderNames names;
    names.safe = safe_id(job.item_id);
    std::string root = util::path_text(tools.dropbox_root);
    names.photo = util::join_under_root(root, job.photo_path);
    names.result_folder = util::join_under_root(root, job.output_folder);
    names.stem = names.photo.has_filename() ? util::path_text(names.photo.stem()) : std::string();
    names.job_id = fmt::format("sky-render-{}", names.safe);
    return names;
}

void start_render_job(App& app, const RenderNames& names)
{
    fs::path holder = names.photo.has_parent_path() ? names.photo.parent_path() : names.photo;
    jobs::add_job(app, names.job_id, shoot_display_name(holder), JobKind::skies, std::nullopt);
    std::optional<std::string> folder;
    if (names.result_folder.has_parent_path()) {
        folder = util::path_text(names.result_folder.parent_path());
    }
    jobs::update_job(app, names.job_id, [&](Job& j) {
        j.caption = fmt::format("replacing the sky on {}", names.stem);
        j.folder = folder;
    });
}

// The skies "sky.py" ships, by the names an item may give them (any case, spaces around).
constexpr std::array<std::string_view, 3> k_shipped_skies = {"blue", "clouds", "dusk"};

bool names_a_shipped_sky(std::string_view preset)
{
    std::string name(util::trim(preset));
    std::ranges::transform(name, name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::ranges::find(k_shipped_skies, name) != k_shipped_skies.end();
}

// The sky the script is given: a shipped one by its name, as sent; any other preset is a photo
// inside the Dropbox folder, named from there as the item's other paths are, and given whole.
// Any other file of this Mac would fill the result and the preview the service is sent.
util::Result<std::string> sky_argument(const fs::path& dropbox_root, const std::string& preset)
{
    if (names_a_shipped_sky(preset)) {
        return preset;
    }
    fs::path photo = util::join_under_root(util::path_text(dropbox_root), preset);
    struct stat st {};
    // Not through a link at its name either: the script reads no shared file through one.
    if (!util::folder_leads_inside(photo, dropbox_root) || ::lstat(photo.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
        return util::fail(fmt::format(
            "The sky \"{}\" is neither one of blue, clouds, dusk nor a photo inside the Dropbox folder",
            preset));
    }
    return util::path_text(photo);
}

bool is_file_on_this_machine(const fs::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The result's folder is made only where it stays inside Dropbox with every link followed, and
// tested again once made, since a link could have been put on its way meanwhile.
util::Status make_result_folder(const fs::path& dropbox_root, const RenderJob& job, const fs::path& folder)
{
    auto outside = [&job] {
        return util::fail(fmt::format("The result folder \"{}\" isn't a folder inside the Dropbox folder",
                                      job.output_folder));
    };
    if (!util::folder_leads_inside(folder, dropbox_root)) {
        return outside();
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return util::fail(ec.message());
    }
    if (!util::folder_leads_inside(folder, dropbox_root)) {
        return outside();
    }
    return {};
}

util::Status make_work_folder(const fs::path& work_folder)
{
    // Inside the item's private folder, new: nobody else can have put anything there.
    if (::mkdir(work_folder.c_str(), 0700) != 0) {
        return util::fail(std::error_code(errno, std::generic_category()).message());
    }
    return {};
}

// Steps from the photo test to the preview upload; the work folder is removed by the caller.
util::Status render_photo(App& app, const SkyTools& tools, const RenderJob& job, const RenderNames& names,
                          const fs::path& work_folder, const fs::path& progress_file,
                          std::chrono::milliseconds script_limit)
{
    // The script reads the photo and the service gets its preview: never one from outside Dropbox.
    if (!util::folder_leads_inside(names.photo, tools.dropbox_root)) {
        return util::fail(
            fmt::format("The photo \"{}\" isn't a file inside the Dropbox folder", job.photo_path));
    }
    if (!is_file_on_this_machine(names.photo)) {
        return util::fail(
            fmt::format("{} isn't on this computer yet. Is Dropbox still syncing?", job.photo_path));
    }
    std::string sky = PALOMEX_TRY(sky_argument(tools.dropbox_root, job.sky_preset));
    PALOMEX_TRY_STATUS(make_result_folder(tools.dropbox_root, job, names.result_folder));
    PALOMEX_TRY_STATUS(make_work_folder(work_folder));
    std::vector<std::string> args = {
        util::path_text(names.photo),
        "--all",
        "--dest",
        util::path_text(names.result_folder),
        "--sky",
        sky,
        "--preview-dir",
        util::path_text(work_folder),
        "--progress",
        util::path_text(progress_file),
    };
    // The script checks the sky photo against the Dropbox folder too, wherever it is given from.
    PALOMEX_TRY_STATUS(run_python_script(
        tools.python, tools.scripts_dir / k_render_script, args,
        {{photo_qc::k_dropbox_variable, util::path_text(tools.dropbox_root)}}, script_limit));
    auto preview = util::read_record_bounded(work_folder / fmt::format("{}_SKY_preview.jpg", names.stem),
                                             k_max_preview_bytes);
    if (!preview) {
        return util::fail(fmt::format("No preview was written: {}", preview.error()));
    }
    return upload_sky_preview(app, tools.api_key, render_step(names.safe, "preview"), std::move(*preview));
}

void finish_render_job(App& app, const RenderNames& names, const util::Status& rendered)
{
    if (rendered) {
        jobs::finish_job(app, names.job_id, fmt::format("new sky on {}", names.stem), std::nullopt);
    } else {
        jobs::finish_job(app, names.job_id, std::nullopt, rendered.error());
    }
}

// The item's work folder and progress file live in a folder made for it alone, so nothing can
// be planted there and nothing of an earlier attempt is found; it goes once the item ends.
util::Status render_in_private_folder(App& app, const SkyTools& tools, const RenderJob& job,
                                      const RenderNames& names, const StepOptions& options)
{
    auto item = util::PrivateFolder::create(options.temp_parent.value_or(util::system_temp_folder()),
                                            fmt::format("palomex-sky-{}-", names.safe));
    if (!item) {
        util::Status failed = util::fail(item.error());
        finish_render_job(app, names, failed);
        return failed;
    }
    fs::path work_folder = item->path() / fmt::format("palomex-sky-render-{}", names.safe);
    fs::path progress_file = item->path() / fmt::format("palomex-sky-progress-{}.txt", names.safe);
    SkyProgressWatch watch(app, names.job_id, progress_file, options.progress_interval);
    util::Status rendered =
        render_photo(app, tools, job, names, work_folder, progress_file, options.script_limit);
    std::error_code ignored;
    fs::remove_all(work_folder, ignored);
    // Finished while the watch runs: it sees the job ended at its next look, and stops.
    finish_render_job(app, names, rendered);
    return rendered;
}

util::Json render_report(const RenderJob& job, const RenderNames& names, const util::Status& rendered)
{
    // Keys in byte order.
    if (!rendered) {
        return util::Json{{"error", rendered.error()}, {"ok", false}};
    }
    return util::Json{{"ok", true},
                      {"pending_result_path", fmt::format("{}/{}_SKY.jpg", job.output_folder, names.stem)}};
}

} // namespace

void run_sky_render(App& app, const SkyTools& tools, const RenderJob& job, const StepOptions& options)
{
    RenderNames names = render_names(tools, job);
    if (names.safe.empty()) {
        util::log("sky", "passed over a render item whose id has no letters or digits");
        return;
    }
    if (auto ack = post_sky_step(app, tools.api_key, render_step(names.safe, "ack"), util::Json::object());
        !ack) {
        util::log("sky", "render ack failed for {}: {}", names.safe, ack.error().sentence());
        return;
    }
    start_render_job(app, names);
    util::Status rendered = render_in_private_folder(app, tools, job, names, options);
    auto done = post_sky_step(app, tools.api_key, render_step(names.safe, "done"),
                              render_report(job, names, rendered));
    if (!done) {
        util::log("sky", "render done failed for {}: {}", names.safe, done.error().sentence());
    }
}

} // namespace services::sky_queue
