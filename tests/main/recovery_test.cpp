#include "main/recovery.hpp"
#include "services/app/app.hpp"
#include "services/jobs/jobs.hpp"
#include "support/test_app.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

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
    auto interrupted = startup::recover_qc_runs(*t);
    ASSERT_EQ(interrupted.size(), 2u);
    EXPECT_EQ(interrupted[0].id, "a");
    EXPECT_EQ(interrupted[1].id, "b");
    EXPECT_EQ(interrupted[1].error, "The app quit before this run finished");
    EXPECT_EQ(t->qc_state().runs.snapshot().size(), 4u);
    EXPECT_NE(read_text(file).find("The app quit before this run finished"), std::string::npos);
}

TEST(JobRecovery, StoredJobsAreLoadedWithoutAnEvent)
{
    TestApp t;
    write_text(*t->paths().app_data / "jobs.json",
               R"([{"id":"j","shoot":"S","kind":"import","status":"running","retryable":false}])");
    startup::recover_jobs(*t);
    auto jobs = t->jobs_state().stored.snapshot();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, services::JobStatus::failed);
    EXPECT_TRUE(t.shell.events().empty());
}

} // namespace
