/*
 * Measures the skies of one shoot and reports the outcome to the service. An item is claimed with
 * an "ack" step first, its folder is then resolved inside Dropbox, the script runs over it, and a
 * "done" step carries either the script's document or an error sentence. The document and the
 * error travel in one Result, so every path after the claim ends in the same report. The job in
 * the list exists only between folder resolution and that report.
 */
#include "services/app/app.hpp"
#include "services/dropbox/dropbox.hpp"
#include "services/jobs/jobs.hpp"
#include "services/queues/sky_scripts.hpp"
#include "services/queues/sky_steps.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/temp_folder.hpp"

#include <fmt/core.h>

namespace fs = std::filesystem;

namespace services::sky_queue {

namespace {

// The script measures a folder's photos in a few lines each.
constexpr std::size_t k_max_analysis_bytes = 16 * 1024 * 1024;

// Runs the script over the folder and reads the one JSON document it wrote.
util::Result<util::Json> measure_skies(const SkyTools& tools, const fs::path& folder, const std::string& safe,
                                       const StepOptions& options)
{
    auto item = util::PrivateFolder::create(options.temp_parent.value_or(util::system_temp_folder()),
                                            fmt::format("palomex-sky-{}-", safe));
    if (!item) {
        return util::fail(item.error());
    }
    // The script's answer comes through this file, not its output: the lines run_python_script
    // returns are not used here.
    fs::path result_file = item->path() / fmt::format("palomex-sky-analyze-{}.json", safe);
    auto measured = run_python_script(tools.python, tools.scripts_dir / k_analyze_script,
                                      {util::path_text(folder), "--out", util::path_text(result_file)}, {},
                                      options.script_limit);
    // Result needs a starting value: the script's error if it failed, else an empty failure that
    // the branch below always replaces.
    util::Result<util::Json> document = util::fail(measured ? std::string() : measured.error());
    if (measured) {
        auto text = util::read_record_bounded(result_file, k_max_analysis_bytes);
        document = text ? util::parse_json_strict(*text) : util::fail(text.error());
    }
    std::error_code ignored;
    fs::remove(result_file, ignored);
    return document;
}

util::Json analyze_report(const util::Result<util::Json>& document)
{
    // Keys in byte order.
    if (!document) {
        return util::Json{{"error", document.error()}, {"ok", false}};
    }
    return util::Json{{"ok", true}, {"result", *document}};
}

} // namespace

util::Result<fs::path> shoot_folder_in_dropbox(const fs::path& dropbox_root, std::string_view relative)
{
    auto folder = dropbox::shoot_folder(util::path_text(dropbox_root), relative);
    if (!folder) {
        // The helper's own error is dropped for one sentence quoting the path as the service sent
        // it.
        return util::fail(
            fmt::format("The photo folder \"{}\" isn't a shoot folder inside the Dropbox folder", relative));
    }
    return *folder;
}

void run_sky_analyze(App& app, const SkyTools& tools, const AnalyzeJob& job, const StepOptions& options)
{
    std::string safe = safe_id(job.booking_id);
    if (safe.empty()) {
        util::log("sky", "passed over an analyze item whose booking id has no letters or digits");
        return;
    }
    // The claim comes before any work. If it fails, nothing is measured and no "done" is sent.
    if (auto ack = post_sky_step(app, tools.api_key, analyze_step(safe, "ack"), util::Json::object()); !ack) {
        util::log("sky", "analyze ack failed for {}: {}", safe, ack.error().sentence());
        return;
    }
    std::string job_id = fmt::format("sky-analyze-{}", safe);
    util::Result<util::Json> document = util::fail(std::string());
    // A refused folder skips the script and the job, but still reaches the "done" step, so the
    // claimed item gets its answer.
    if (auto folder = shoot_folder_in_dropbox(tools.dropbox_root, job.photos_folder); !folder) {
        document = util::fail(folder.error());
    } else {
        // The name shown is that of the folder holding the shoot folder: "Smith/Photos" shows
        // "Smith".
        jobs::add_job(app, job_id, shoot_display_name(*folder), JobKind::skies, job.booking_id);
        jobs::update_job(app, job_id, [](Job& j) { j.caption = "measuring the skies in this shoot"; });
        document = measure_skies(tools, *folder, safe, options);
    }
    // The job only shows the work while it runs; how it went is the service's to tell.
    jobs::remove_job(app, job_id);
    if (auto done = post_sky_step(app, tools.api_key, analyze_step(safe, "done"), analyze_report(document));
        !done) {
        util::log("sky", "analyze done failed for {}: {}", safe, done.error().sentence());
    }
}

} // namespace services::sky_queue
