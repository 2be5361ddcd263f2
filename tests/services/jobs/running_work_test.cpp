// Whether work is running, from the QC runs and the job list as they stand.
#include "services/jobs/jobs.hpp"
#include "services/jobs/qc_runs.hpp"
#include "services/jobs/running_work.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

using services::Job;
using services::JobStatus;
using services::QcRun;
using services::QcRunStatus;
using testing_support::TestApp;

namespace {

// Each job gets the same id and shoot, so a list of two differs in status alone and the expected
// answer can rest on nothing else.
Job job(JobStatus status)
{
    Job j;
    j.id = "job-1";
    j.shoot = "12 Oak St";
    j.status = status;
    j.started_at = "2026-12-16T08:00:00Z";
    return j;
}

QcRun run_with(QcRunStatus status)
{
    QcRun r;
    r.id = "run-1";
    r.shoot = "12 Oak St";
    r.folder = "/shoots/12 Oak St";
    r.status = status;
    r.started_at = "2026-12-16T08:00:00Z";
    return r;
}

TEST(RunningWork, ARunningQcRunOrARunningJobOfTheListIsWork)
{
    // Jobs and runs are given apart, so that either source can be the one that makes the answer
    // true while the other is empty.
    struct Case {
        const char* name;
        std::vector<Job> jobs;
        std::vector<QcRun> runs;
        bool running;
    };
    const Case cases[] = {
        {"nothing", {}, {}, false},
        {"finished job and run",
         {job(JobStatus::done), job(JobStatus::failed)},
         {run_with(QcRunStatus::done)},
         false},
        {"waiting job", {job(JobStatus::waiting)}, {}, false},
        {"running job", {job(JobStatus::done), job(JobStatus::running)}, {}, true},
        {"running QC run", {}, {run_with(QcRunStatus::running)}, true},
    };
    // A fresh app for each case keeps one case's lists from reaching the next. In the fourth case
    // a done job comes before the running one, so an answer taken from the first job alone would
    // fail.
    for (const auto& c : cases) {
        TestApp t;
        t->jobs_state().stored.replace(c.jobs);
        t->qc_state().runs.replace(c.runs);
        EXPECT_EQ(services::jobs::work_is_running(*t), c.running) << c.name;
    }
}

} // namespace
