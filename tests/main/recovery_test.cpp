/*
 * Checks what startup does with work that the last run of the app left behind, by writing
 * `qc-runs.json` or `jobs.json` into a test App's data folder and then recovering. Some tests call
 * the recovery functions directly and look at the returned runs, the state and the file. Others go
 * through the setup step, whose follow-up work happens on a thread, so they wait for its effects.
 * The files have to be written before recovery runs, because that is when they are read.
 */
#include "main/recovery.hpp"
#include "main/setup.hpp"
#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/jobs/jobs.hpp"
#include "services/qc/in_house_queue.hpp"
#include "support/fake_in_house_queue.hpp"
#include "support/fake_service.hpp"
#include "support/qc_run_fixtures.hpp"
#include "support/test_app.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

// Builds one stored run as JSON text. A null `kind` or `error` becomes a JSON null with its key
// still present, not a missing key.
std::string qc_run(const char* id, const char* status, const char* kind, const char* error)
{
    util::Json run = {{"id", id},         {"shoot", "S"},     {"folder", "/f"}, {"dryRun", false},
                      {"status", status}, {"startedAt", "t"}, {"logPath", "/l"}};
    run["kind"] = kind == nullptr ? util::Json() : util::Json(kind);
    run["error"] = error == nullptr ? util::Json() : util::Json(error);
    return util::dump_json(run);
}

TEST(QcRunRecovery, RunningRunsFailAndInterruptedInHouseRunsAreCollected)
{
    TestApp t;
    fs::path file = *t->paths().app_data / "qc-runs.json";
    write_text(
        file,
        "[" + qc_run("a", "failed", "in_house", "Automation was switched off part way through this run") +
            "," + qc_run("b", "running", "in_house", nullptr) + "," +
            qc_run("c", "failed", nullptr, "Editing on this Mac was switched off part way through this run") +
            "," + qc_run("d", "done", "in_house", nullptr) + "]");
    // Of the four runs, "a" counts as interrupted through its switched-off error and "b" because
    // it was still running. "c" is failed too but has no `in_house` kind, and "d" is done. All
    // four stay in the list, and the new error of "b" is also written back to the file.
    auto interrupted = startup::recover_qc_runs(*t);
    ASSERT_EQ(interrupted.size(), 2u);
    EXPECT_EQ(interrupted[0].id, "a");
    EXPECT_EQ(interrupted[1].id, "b");
    EXPECT_EQ(interrupted[1].error, "The app quit before this run finished");
    EXPECT_EQ(t->qc_state().runs.snapshot().size(), 4u);
    EXPECT_NE(read_text(file).find("The app quit before this run finished"), std::string::npos);
}

void run_recovery_step(services::App& app)
{
    // Picks the step by its exact name, so the text here has to change together with the name in
    // `setup_steps`.
    for (const auto& step : startup::setup_steps()) {
        if (step.name == "QC-run recovery") {
            step.run(app);
        }
    }
}

TEST(QcRunRecovery, InterruptedInHouseRunsGoBackToTheirQueuesOnAThreadOfTheirOwn)
{
    testing_support::FakeService service;
    TestApp t(service.origin());
    services::config_store::set_api_key(*t, "key-1");
    testing_support::keep_in_house_queue(service,
                                         {{"jobs", {testing_support::in_house_queued("ih-1", "running")}}});
    // One of the service left running, one of this Mac stopped when editing was switched off, and
    // a QC run left running.
    services::QcRun served = testing_support::in_house_run("A", t.home / "Dropbox/A/RAW");
    served.job_id = "ih-1";
    services::QcRun here = testing_support::in_house_run("B", t.root / "B/RAW");
    here.id = "20260301-140510000";
    here.job_id.reset();
    here.status = services::QcRunStatus::failed;
    here.error = services::photo_qc::k_switched_off_error;
    services::QcRun straightening = testing_support::in_house_run("C", t.root / "C");
    straightening.id = "20260301-140511000";
    straightening.kind.reset();
    fs::path file = *t->paths().app_data / "qc-runs.json";
    write_text(file, services::photo_qc::qc_runs_file_text({served, here, straightening}));

    run_recovery_step(*t);
    ASSERT_TRUE(service.wait_for_requests("POST", "/api/desktop/in-house-queue/ih-1/release",
                                          std::chrono::seconds(20)));
    // The release request can arrive before the thread has removed both in-house runs from the
    // list, so the count is polled: three runs go down to one.
    ASSERT_TRUE(testing_support::eventually([&] { return t->qc_state().runs.snapshot().size() == 1; }));
    auto left = t->qc_state().runs.snapshot();
    EXPECT_EQ(left[0].id, straightening.id);
    EXPECT_EQ(left[0].error, "The app quit before this run finished");
    // The run without a job id goes back to this Mac's own queue, marked to resume. The one with
    // job id `ih-1` was released to the service, so the local queue holds one entry, not two.
    auto queue = services::photo_qc::load_in_house_queue(*t);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].raw_folder, here.folder);
    EXPECT_TRUE(queue[0].resume);
}

TEST(QcRunRecovery, NoThreadStartsWithoutAnInterruptedInHouseRun)
{
    TestApp t;
    services::QcRun done = testing_support::in_house_run("A", t.root / "A");
    done.status = services::QcRunStatus::done;
    fs::path file = *t->paths().app_data / "qc-runs.json";
    std::string text = services::photo_qc::qc_runs_file_text({done});
    write_text(file, text);
    run_recovery_step(*t);
    // A recovery thread would have sent the job list before the App it belongs to has gone.
    t.app.reset();
    EXPECT_TRUE(t.shell.events_named("jobs:update").empty());
    EXPECT_EQ(read_text(file), text);
}

TEST(JobRecovery, StoredJobsAreLoadedWithoutAnEvent)
{
    TestApp t;
    write_text(*t->paths().app_data / "jobs.json",
               R"([{"id":"j","shoot":"S","kind":"import","status":"running","retryable":false}])");
    // The stored job says `running`, but nothing is running it after a restart, so it loads as
    // failed.
    startup::recover_jobs(*t);
    auto jobs = t->jobs_state().stored.snapshot();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, services::JobStatus::failed);
    EXPECT_TRUE(t.shell.events().empty());
}

} // namespace
