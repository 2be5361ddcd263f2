/*
 * Decides whether a Python with the required modules is ready, and starts the private Python's
 * setup when it is due. editing_tools_status goes by the override if there is one, then by the
 * private Python, and otherwise reports all modules missing along with the setup's progress.
 * ensure_editing_tools builds on that status and hands the work to a thread. Both read the locked
 * status record, whose `running` flag and last failure decide whether a setup may start.
 */
#include "services/qc/editing_tools.hpp"

#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/qc/managed_python.hpp"
#include "services/qc/photo_qc.hpp"
#include "util/file.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace services::photo_qc {

namespace {

// find_spec locates a top-level module without importing it, so heavy packages aren't loaded. With
// "-c", argv[0] is "-c" itself, hence the slice from 1.
constexpr const char* k_probe =
    "import importlib.util, sys\n"
    "print(','.join(m for m in sys.argv[1:] if importlib.util.find_spec(m) is None))";

std::vector<std::string> all_missing()
{
    std::vector<std::string> names;
    for (const auto& [module, pip] : k_required_modules) {
        names.emplace_back(pip);
    }
    return names;
}

std::vector<std::string> probe(const std::string& python)
{
    util::ProcessOptions run;
    run.program = python;
    run.args = {"-c", k_probe};
    for (const auto& [module, pip] : k_required_modules) {
        run.args.emplace_back(module);
    }
    auto result = util::run_process(run);
    // A Python that won't start or exits with an error counts as lacking every module.
    if (!result || !result->success()) {
        return all_missing();
    }
    return missing_from_probe(util::to_valid_utf8(result->out));
}

std::optional<EditingToolsSetup> setup_progress(App& app, const managed_python::ManagedPythonStatus& record)
{
    if (!record.running && !record.error) {
        return std::nullopt;
    }
    EditingToolsSetup setup;
    setup.running = record.running;
    setup.step = record.step;
    // Capped at the total and cut to whole megabytes: 1,999,999 bytes show as 1.
    setup.done_mb =
        static_cast<std::uint32_t>(std::min(record.done_bytes, managed_python::k_total_bytes) / 1'000'000);
    setup.error = record.error;
    if (!record.running && record.last_failure) {
        auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(app.clock().steady_now() - *record.last_failure);
        // After two failures the wait is 120 s; with 50 s gone, 70 are left. Once the wait has
        // passed, the line below turns the negative rest into 0.
        auto left = setup_retry_wait(record.failure_count) - std::max(elapsed, std::chrono::seconds(0));
        setup.retry_in_secs = static_cast<std::uint32_t>(std::max<std::int64_t>(left.count(), 0));
    }
    return setup;
}

} // namespace

util::Json to_json(const EditingToolsStatus& status)
{
    util::Json setup = nullptr;
    if (status.setup) {
        const auto& s = *status.setup;
        setup = util::Json::object();
        setup["running"] = s.running;
        setup["step"] = s.step;
        setup["doneMb"] = s.done_mb;
        setup["totalMb"] = s.total_mb;
        setup["error"] = s.error ? util::Json(*s.error) : util::Json(nullptr);
        setup["retryInSecs"] = s.retry_in_secs ? util::Json(*s.retry_in_secs) : util::Json(nullptr);
    }
    util::Json out = util::Json::object();
    out["path"] = status.path ? util::Json(*status.path) : util::Json(nullptr);
    out["ok"] = status.ok;
    out["missing"] = status.missing;
    out["setup"] = std::move(setup);
    out["setupMb"] = status.setup_mb;
    return out;
}

std::vector<std::string> missing_from_probe(std::string_view printed)
{
    std::vector<std::string> missing;
    for (auto piece : util::split_runs(util::trim(printed), ',')) {
        auto known = std::find_if(k_required_modules.begin(), k_required_modules.end(),
                                  [&](const auto& entry) { return entry.first == piece; });
        missing.emplace_back(known != k_required_modules.end() ? known->second : piece);
    }
    return missing;
}

std::chrono::seconds setup_retry_wait(std::uint32_t failures)
{
    // Zero failures count as one, which keeps the unsigned subtraction from wrapping. Failures 1
    // to 5 give 60, 120, 240, 480 and 960 s, the last cut to 900.
    std::uint32_t doublings = std::min<std::uint32_t>(std::max<std::uint32_t>(failures, 1) - 1, 4);
    return std::min(std::chrono::seconds(60) * (1 << doublings), std::chrono::seconds(900));
}

EditingToolsStatus editing_tools_status(App& app)
{
    EditingToolsStatus status;
    // An override settles the matter alone: if modules are missing, the private Python is not
    // tried in its place.
    if (auto python = python_override()) {
        status.path = *python;
        status.missing = probe(*python);
        status.ok = status.missing.empty();
        if (status.ok) {
            managed_python::write_python_path(app, *python);
        }
        return status;
    }
    if (managed_python::managed_python_up_to_date(app)) {
        if (auto bin = managed_python::managed_python_bin(app)) {
            status.path = util::path_text(*bin);
            status.ok = true;
            managed_python::write_python_path(app, *status.path);
            return status;
        }
    }
    status.missing = all_missing();
    // Stays locked while setup_progress reads it, so the step, bytes and error belong together.
    auto record = managed_python::status_record(app).lock();
    status.setup = setup_progress(app, *record);
    return status;
}

EditingToolsStatus ensure_editing_tools(App& app)
{
    EditingToolsStatus status = editing_tools_status(app);
    if (status.ok || python_override() || !config_store::qc_enabled(app)) {
        return status;
    }
    // A setup may have finished since the first status was taken, so this is asked again before
    // another is started.
    if (managed_python::managed_python_up_to_date(app)) {
        return editing_tools_status(app);
    }
    bool start = false;
    {
        // This block ends the lock before editing_tools_status below takes it again on the same
        // thread.
        auto record = managed_python::status_record(app).lock();
        bool waiting = false;
        if (record->last_failure) {
            auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(app.clock().steady_now() -
                                                                            *record->last_failure);
            waiting = elapsed < setup_retry_wait(record->failure_count);
        }
        if (!record->running && !waiting) {
            // Set under the lock and before the thread exists, so a second caller arriving now
            // sees a running setup and starts none.
            record->running = true;
            record->error.reset();
            record->step = "Starting";
            start = true;
        }
    }
    if (start) {
        app.start_thread([&app] { managed_python::setup_thread(app); });
    }
    // Read afresh so that the answer includes a setup just started.
    return editing_tools_status(app);
}

} // namespace services::photo_qc
