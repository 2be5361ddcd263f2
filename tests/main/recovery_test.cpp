#include "main/recovery.hpp"
#include "services/jobs/jobs.hpp"
#include "services/qc/photo_qc.hpp"
#include "support/test_app.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

fs::path qc_file(TestApp& t)
{
    return *t->paths().app_data / "qc-runs.json";
}

fs::path jobs_file(TestApp& t)
{
    return *t->paths().app_data / "jobs.json";
}

TEST(QcRunRecovery, FailsRunningRunsAndKeepsTheRest)
{
    TestApp t;
    write_text(qc_file(t), R"([{"id":"r1","status":"running","kind":"qc","custom":{"x":1}},
                               {"id":"r2","status":"done","kind":"qc","finishedAt":"2024-01-01T00:00:00+00:00"}])");
    auto interrupted = startup::recover_qc_runs(*t);
    EXPECT_TRUE(interrupted.empty());
    auto runs = t->qc_state().recent_runs.snapshot();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["status"], "failed");
    EXPECT_EQ(runs[0]["error"], "The app quit before this run finished");
    EXPECT_TRUE(runs[0]["finishedAt"].is_string());
    EXPECT_EQ(runs[0]["custom"], util::Json::parse(R"({"x":1})"));
    EXPECT_EQ(runs[1]["status"], "done");
    auto on_disk = util::Json::parse(read_text(qc_file(t)));
    EXPECT_EQ(on_disk[0]["status"], "failed");
    EXPECT_EQ(on_disk[0]["custom"]["x"], 1);
}

TEST(QcRunRecovery, LeavesTheFileAloneWhenNothingRan)
{
    TestApp t;
    const std::string text = "[{\"id\":\"r\",\"status\":\"done\"}]   \n";
    write_text(qc_file(t), text);
    startup::recover_qc_runs(*t);
    EXPECT_EQ(read_text(qc_file(t)), text);
    EXPECT_EQ(t->qc_state().recent_runs.snapshot().size(), 1u);
}

TEST(QcRunRecovery, CollectsOnlyInHouseRunsStoppedBySwitchingOff)
{
    TestApp t;
    write_text(qc_file(t), R"([
      {"id":"a","status":"failed","kind":"in_house","error":"Editing on this Mac was switched off part way through this run"},
      {"id":"b","status":"failed","kind":"qc","error":"Editing on this Mac was switched off part way through this run"},
      {"id":"c","status":"failed","kind":"in_house","error":"Something else"},
      {"id":"d","status":"running","kind":"in_house"}])");
    auto interrupted = startup::recover_qc_runs(*t);
    ASSERT_EQ(interrupted.size(), 1u);
    EXPECT_EQ(interrupted[0]["id"], "a");
}

TEST(JobRecovery, FailsRunningJobsClearingProgressAndCaption)
{
    TestApp t;
    write_text(jobs_file(t),
               R"([{"id":"j1","status":"running","progress":0.4,"caption":"Copying","kind":"import"},
                                 {"id":"j2","status":"waiting","progress":null,"caption":"Queued"}])");
    startup::recover_jobs(*t);
    auto jobs = t->jobs_state().stored.snapshot();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]["status"], "failed");
    EXPECT_EQ(jobs[0]["error"], "The app quit before this finished");
    EXPECT_TRUE(jobs[0]["progress"].is_null());
    EXPECT_TRUE(jobs[0]["caption"].is_null());
    EXPECT_EQ(jobs[0]["kind"], "import");
    EXPECT_EQ(jobs[1]["status"], "waiting");
    EXPECT_EQ(jobs[1]["caption"], "Queued");
    EXPECT_EQ(util::Json::parse(read_text(jobs_file(t)))[0]["status"], "failed");
    EXPECT_TRUE(t.shell.events().empty());
}

TEST(JobRecovery, UnreadableFilesStartEmptyAndAreNeverOverwritten)
{
    const char* unreadable[] = {
        "{\"not\":\"a list\"}",
        "[{\"id\":\"j\",\"status\":\"running\"}] trailing",
        "[{\"id\":\"j\",\"status\":\"running\",\"id\":\"again\"}]",
        "[{\"id\":\"j\",\"status\":3}]",
        "[\"text\"]",
        "not json at all",
    };
    for (const char* text : unreadable) {
        TestApp t;
        write_text(jobs_file(t), text);
        startup::recover_jobs(*t);
        EXPECT_TRUE(t->jobs_state().stored.snapshot().empty()) << text;
        EXPECT_EQ(read_text(jobs_file(t)), text);

        // A later save keeps the unreadable file aside instead of replacing it.
        ASSERT_TRUE(services::jobs::save_jobs(*t, {util::Json::parse(R"({"id":"new","status":"waiting"})")}));
        EXPECT_EQ(read_text(fs::path(jobs_file(t)) += ".unreadable"), text);
        EXPECT_EQ(util::Json::parse(read_text(jobs_file(t)))[0]["id"], "new");
    }
}

TEST(JobRecovery, AMissingFileIsAnEmptyList)
{
    TestApp t;
    startup::recover_jobs(*t);
    EXPECT_TRUE(t->jobs_state().stored.snapshot().empty());
    EXPECT_FALSE(fs::exists(jobs_file(t)));
    ASSERT_TRUE(services::jobs::save_jobs(*t, {}));
    EXPECT_FALSE(fs::exists(fs::path(jobs_file(t)) += ".unreadable"));
}

TEST(QcRunRecovery, UnreadableRunsFileIsKeptAsideOnTheFirstSave)
{
    TestApp t;
    write_text(qc_file(t), "[oops");
    startup::recover_qc_runs(*t);
    services::photo_qc::save_qc_runs(*t, {});
    EXPECT_EQ(read_text(fs::path(qc_file(t)) += ".unreadable"), "[oops");
    EXPECT_EQ(read_text(qc_file(t)), "[]");
}

} // namespace
