// Times building the job list, as every "jobs:update" does: stored jobs, QC runs, the local
// in-house queue file and the routing records of the import folders, read afresh each time.
// Two loads: the sizes as a busy Mac holds them (60 stored jobs, of them the import folders
// with records), and the heavier case of 300 import folders named by stored jobs.
#include "services/app/app.hpp"
#include "services/import/routing_record.hpp"
#include "services/jobs/job_list.hpp"
#include "services/jobs/qc_runs.hpp"
#include "services/qc/in_house_queue.hpp"
#include "support/test_app.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fmt/core.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Used by both loops in run: 200 builds timed one by one, then 200 sends timed together.
constexpr int k_rounds = 200;
constexpr int k_photos_per_shoot = 80;

// The sizes of one load. import_folders may exceed stored_jobs: the first folders are then named
// by jobs, and the rest exist on disk only.
struct Load {
    const char* name;
    int stored_jobs;
    int qc_runs;
    int queue_entries;
    int import_folders;
};

// A valid May timestamp for any i that is not negative, since day, hour and minute each wrap: 59
// gives 2024-05-04T11:59. The day starts again after 28, so stamps do not rise steadily with i,
// and the seeded entries are not in date order.
std::string stamp(int i)
{
    return fmt::format("2024-05-{:02}T{:02}:{:02}:00+01:00", 1 + i % 28, i % 24, i % 60);
}

// A routing record as an import leaves it: some categories routed to an editor.
void write_record(const fs::path& raw, int shoot)
{
    services::routes::RoutesManifest record;
    record.version = 1;
    record.shoot = fmt::format("{} Main St", shoot);
    record.collection = record.shoot;
    record.booking_id = fmt::format("bk-{}", shoot);
    record.routes =
        services::routes::read_routes(
            std::string_view(
                R"({"interior":{"kind":"editor","editor_id":"e1"},"exterior":{"kind":"autoenhance"}})"))
            .value();
    // The key has to be the editor_id used in the routes above, or the interior route would have
    // no name to go with it.
    record.editor_names = {{"e1", "Ann"}};
    for (int p = 0; p < k_photos_per_shoot; ++p) {
        // Each third photo is exterior: of 80, that makes 27 exterior and 53 interior.
        record.categories[fmt::format("IMG_{:04}.CR3", p)] = p % 3 == 0 ? "exterior" : "interior";
    }
    fs::create_directories(raw);
    testing_support::write_text(raw / ".palomex-routes.json", services::routes::routing_record_text(record));
}

// Fills the app with one load: stored jobs and QC runs go into its state, routing records and the
// queue go to disk. Job i and record i share the shoot name and the booking id "bk-i", so a change
// to either pattern has to be made in both places.
void seed(testing_support::TestApp& t, const Load& load)
{
    std::vector<services::Job> jobs;
    for (int i = 0; i < load.stored_jobs; ++i) {
        services::Job job;
        job.id = fmt::format("import-bk-{}", i);
        job.shoot = fmt::format("{} Main St", i);
        job.booking_id = fmt::format("bk-{}", i);
        // Jobs past the import folders become skies jobs without a folder. Neither load in main
        // has any, as both have at least as many folders as jobs.
        job.kind = i < load.import_folders ? services::JobKind::import : services::JobKind::skies;
        // One job in ten is running: 6 of 60, or 30 of 300.
        job.status = i % 10 == 0 ? services::JobStatus::running : services::JobStatus::done;
        job.started_at = stamp(i);
        job.finished_at = stamp(i + 1);
        if (i < load.import_folders) {
            // The path is the same as in the loop below for folders without a job, so all the
            // records lie in one tree.
            fs::path raw = t.root / "Dropbox" / job.shoot / "RAW";
            write_record(raw, i);
            job.folder = raw.string();
        }
        jobs.push_back(std::move(job));
    }
    // Folders with records that no stored job names any more are never read.
    for (int i = load.stored_jobs; i < load.import_folders; ++i) {
        write_record(t.root / "Dropbox" / fmt::format("{} Main St", i) / "RAW", i);
    }
    t->jobs_state().stored.replace(std::move(jobs));

    std::vector<services::QcRun> runs;
    for (int i = 0; i < load.qc_runs; ++i) {
        services::QcRun run;
        // The day repeats after 28 runs, but the number at the end keeps ids unique: run 49 is
        // 20240522-100000049.
        run.id = fmt::format("202405{:02}-100000{:03}", 1 + i % 28, i);
        run.shoot = fmt::format("{} Oak Lane", i);
        run.folder = "/f";
        run.status = services::QcRunStatus::done;
        run.started_at = stamp(i);
        run.log_path = "/l";
        run.photos = 40;
        run.corrected = 3;
        runs.push_back(std::move(run));
    }
    t->qc_state().runs.replace(std::move(runs));

    std::vector<services::photo_qc::InHouseJob> queue;
    for (int i = 0; i < load.queue_entries; ++i) {
        services::photo_qc::InHouseJob job;
        job.raw_folder = fmt::format("/Dropbox/{} Elm Road/RAW", i);
        job.collection = fmt::format("{} Elm Road", i);
        job.shoot = job.collection;
        job.queued_at = stamp(i);
        // Priorities cycle through 0, 1 and 2, so entries of differing priority are mixed
        // throughout the queue.
        job.priority = static_cast<std::int16_t>(i % 3);
        job.categories = {"interior"};
        queue.push_back(std::move(job));
    }
    services::photo_qc::save_in_house_queue(*t, queue);
}

// Each load gets a TestApp of its own, seeded before any clock starts, so the jobs stored for one
// load do not count in the next.
void run(const Load& load)
{
    testing_support::TestApp t;
    seed(t, load);
    std::vector<double> ms;
    std::size_t entries = 0;
    for (int round = 0; round < k_rounds; ++round) {
        auto start = Clock::now();
        auto list = services::jobs::build_job_list(*t);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // The seeded data does not change between rounds, so the last round's count serves for the
        // printout.
        entries = list.size();
    }
    std::sort(ms.begin(), ms.end());
    // The sends are timed as a whole and divided by the rounds, so this figure is a mean. It
    // cannot be set directly against the median above, since a few slow sends pull it up.
    auto start = Clock::now();
    for (int round = 0; round < k_rounds; ++round) {
        services::jobs::emit_jobs_update(*t);
    }
    double emit_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / k_rounds;
    fmt::print("{}: {} stored jobs, {} QC runs, {} local queue entries, {} import folders with records\n",
               load.name, load.stored_jobs, load.qc_runs, load.queue_entries, load.import_folders);
    // The times are sorted by now, so the indexes are ranks: of 200, the median is entry 100 and
    // p95 is entry 190.
    fmt::print(
        "  build_job_list ({} entries): median {:.2f} ms, p95 {:.2f} ms, max {:.2f} ms over {} builds\n",
        entries, ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back(), k_rounds);
    fmt::print("  build and send jobs:update: {:.2f} ms on average (target: under 20 ms)\n", emit_ms);
}

} // namespace

int main()
{
    // Both loads write 300 records and have the same runs and queue. Only the number of stored
    // jobs differs, and with it the number of records a job leads to: 60 here, 300 in the next.
    // The gap between the two results is the cost of those.
    run({"as stated", 60, 50, 200, 300});
    run({"every folder named by a job", 300, 50, 200, 300});
    return 0;
}
