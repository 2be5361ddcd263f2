/*
 * Carries out what the user asks of a job: show its folder, open its log, run it again, or show
 * its collection in Lightroom. Folder and log requests find the job by id in the current list and
 * then ask the desktop, while a retry passes the id on to the QC retry code. Showing a collection
 * passes a row of checks, blocks on a Python script and turns its result into success or a
 * sentence for the user.
 */
#include "services/qc/job_actions.hpp"

#include "services/app/app.hpp"
#include "services/jobs/job_list.hpp"
#include "services/jobs/qc_runs.hpp"
#include "services/lightroom/lightroom_desktop.hpp"
#include "services/lightroom/lightroom_heartbeat.hpp"
#include "services/qc/qc_retry.hpp"
#include "services/tools/photo_qc.hpp"
#include "util/file.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <fmt/core.h>

namespace fs = std::filesystem;

namespace services::jobs {

namespace {

constexpr const char* k_not_on_record = photo_qc::k_run_not_on_record;
constexpr std::size_t k_reason_characters = 300;
// The script waits for Lightroom's answer itself; this only stops one that never ends.
constexpr auto k_collection_script_limit = std::chrono::seconds(90);

std::optional<Job> find_job(App& app, std::string_view id)
{
    for (auto& job : build_job_list(app)) {
        if (job.id == id) {
            return std::move(job);
        }
    }
    return std::nullopt;
}

// The script's own explanation: the first line of its error output that is not blank.
std::optional<std::string> first_reason(std::string_view error_output)
{
    // This string owns the bytes that the views below point into, so it has to live as long as the
    // loop.
    std::string text = util::to_valid_utf8(error_output);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        // On a last line without a newline the position is npos, and substr then takes all that is
        // left. "\n  \nNo such set\n" skips two blank lines and answers "No such set".
        std::string_view line = util::trim(rest.substr(0, end));
        if (!line.empty()) {
            return std::string(util::first_characters(line, k_reason_characters));
        }
        // The npos case needs its own branch: npos + 1 wraps to 0, so the same line would be read
        // again without end.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return std::nullopt;
}

// The desktop's answer: its own failure when it could not be asked, the refusal sentence when it
// would not open the item.
util::Status desktop_answer(const util::Result<platform::OpenOutcome>& answer, const char* refusal)
{
    if (!answer) {
        return util::fail(answer.error());
    }
    if (*answer != platform::OpenOutcome::opened) {
        return util::fail(refusal);
    }
    return {};
}

} // namespace

util::Status show_in_finder(App& app, std::string_view id)
{
    auto job = find_job(app, id);
    if (!job) {
        return util::fail(k_not_on_record);
    }
    std::error_code ec;
    // The first test keeps an absent folder from being dereferenced. The error_code form of status
    // keeps a file system error from being thrown through the caller.
    if (!job->folder || !fs::exists(fs::status(*job->folder, ec))) {
        return util::fail("That folder isn't on this computer any more");
    }
    return desktop_answer(app.state<DesktopTools>().opener->reveal(*job->folder),
                          "The Finder wouldn't open that");
}

util::Status open_log(App& app, std::string_view id)
{
    auto job = find_job(app, id);
    if (!job) {
        return util::fail(k_not_on_record);
    }
    std::error_code ec;
    // A missing file and a directory both count as no log, since only a regular file is handed to
    // the desktop.
    if (!job->log_path || !fs::is_regular_file(*job->log_path, ec)) {
        return util::fail("This job kept no log");
    }
    return desktop_answer(app.state<DesktopTools>().opener->open(*job->log_path), "Couldn't open that");
}

util::Status retry_job(App& app, std::string_view id)
{
    auto retried = photo_qc::retry_qc_run(app, id);
    if (!retried) {
        return util::fail(retried.error());
    }
    return {};
}

util::Status view_collection(App& app, std::string_view collection)
{
    return view_collection(app, collection, photo_qc::python_search(app));
}

util::Status view_collection(App& app, std::string_view collection, const photo_qc::PythonSearch& search)
{
    std::string name(util::trim(collection));
    if (name.empty()) {
        return util::fail("This shoot has no collection yet");
    }
    // The order of these checks decides which sentence the user gets when several fail: with
    // Lightroom closed and no Python found, the advice is to open Lightroom.
    if (!photo_qc::lightroom_plugin_alive(app)) {
        return util::fail("Open Lightroom with Levelora enabled, then try again");
    }
    if (photo_qc::qc_run_active(app)) {
        return util::fail("Lightroom is busy with a pass. Try again when it finishes.");
    }
    auto python = photo_qc::find_python(search);
    if (!python) {
        return util::fail(std::string(photo_qc::k_tools_not_set_up));
    }
    auto scripts = photo_qc::scripts_dir_with(photo_qc::runnable_script_folders(app), "show-collection.py");
    if (!scripts) {
        return util::fail("This version of the QC scripts has no show-collection.py");
    }
    util::ProcessOptions run;
    run.program = *python;
    // The name is one argument of its own; no shell ever reads it.
    run.args = photo_qc::isolated_python_args({"-u", (*scripts / "show-collection.py").string(), name});
    // Makes Python write its output at once, as "-u" does, so that text is not left in a buffer if
    // the time limit ends the script.
    run.env["PYTHONUNBUFFERED"] = "1";
    run.timeout = k_collection_script_limit;
    // No result means that Python could not be run, and the sentence is about that program. A
    // script that ran and failed is handled at the end, from its own error output.
    auto ran = util::run_process(run);
    if (!ran) {
        return util::fail(photo_qc::python_start_failure(ran.error(), run.program));
    }
    if (ran->success()) {
        // The collection is already showing by now, so the outcome of bringing Lightroom forward
        // is dropped and does not change the answer.
        platform::LaunchRequest front;
        (void)app.state<DesktopTools>().launcher->open(k_lightroom_bundle_id, front);
        return {};
    }
    // The general sentence stands in for a script that failed with nothing but blank lines in its
    // error output.
    return util::fail(first_reason(ran->err).value_or(photo_qc::lightroom_no_answer_error()));
}

} // namespace services::jobs
