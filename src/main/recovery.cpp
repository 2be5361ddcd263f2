#include "main/recovery.hpp"

#include "services/app/app.hpp"
#include "services/app/record_files.hpp"
#include "services/jobs/jobs.hpp"
#include "services/qc/photo_qc.hpp"
#include "util/file.hpp"
#include "util/time.hpp"

namespace startup {

util::Result<std::vector<util::Json>> read_record_list(const std::filesystem::path& path)
{
    std::string text = PALOMEX_TRY(util::read_file(path));
    util::Json list = PALOMEX_TRY(util::parse_json_strict(text));
    if (!list.is_array()) {
        return util::fail("not a list");
    }
    std::vector<util::Json> records;
    for (auto& item : list) {
        auto status = item.is_object() ? item.find("status") : item.end();
        if (!item.is_object() || status == item.end() || !status->is_string()) {
            return util::fail("not a list of records");
        }
        records.push_back(std::move(item));
    }
    return records;
}

int fail_running(std::vector<util::Json>& records, const char* error,
                 std::initializer_list<const char*> clear)
{
    int changed = 0;
    for (auto& record : records) {
        if (record["status"] != "running") {
            continue;
        }
        record["status"] = "failed";
        record["error"] = error;
        record["finishedAt"] = util::now_rfc3339_local();
        for (const char* key : clear) {
            record[key] = nullptr;
        }
        ++changed;
    }
    return changed;
}

namespace {

// The records of a list file; a file that exists but does not read is noted, so that a later
// write keeps it instead of overwriting it.
std::vector<util::Json> load_records(services::App& app, const std::optional<std::filesystem::path>& path)
{
    if (!path) {
        return {};
    }
    auto records = read_record_list(*path);
    if (records) {
        return std::move(*records);
    }
    std::error_code ec;
    if (std::filesystem::exists(*path, ec)) {
        services::note_unreadable_record(app, *path);
    }
    return {};
}

} // namespace

std::vector<util::Json> recover_qc_runs(services::App& app)
{
    auto dir = services::photo_qc::qc_dir(app);
    std::vector<util::Json> runs =
        load_records(app, dir ? std::optional(*dir / "qc-runs.json") : std::nullopt);
    if (fail_running(runs, "The app quit before this run finished", {}) > 0) {
        services::photo_qc::save_qc_runs(app, runs);
    }
    auto interrupted = services::photo_qc::find_interrupted_in_house_runs(runs);
    app.qc_state().recent_runs.replace(std::move(runs));
    return interrupted;
}

void recover_jobs(services::App& app)
{
    std::vector<util::Json> jobs = load_records(app, services::jobs::jobs_file_path(app));
    if (fail_running(jobs, "The app quit before this finished", {"progress", "caption"}) > 0) {
        (void)services::jobs::save_jobs(app, jobs);
    }
    app.jobs_state().stored.replace(std::move(jobs));
}

} // namespace startup
