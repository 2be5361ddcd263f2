// An in-house run going back to a queue: the folder named to the service by its parts, the
// service offered first and this Mac's queue after it, the resume flag, the hand-back, the
// recovery of interrupted runs and the retry from the job list.
#include "services/app/config_store.hpp"
#include "services/jobs/qc_runs.hpp"
#include "services/lightroom/automation_device.hpp"
#include "services/qc/in_house_queue.hpp"
#include "services/qc/in_house_requeue.hpp"
#include "services/qc/qc_retry.hpp"
#include "support/fake_in_house_queue.hpp"
#include "support/fake_service.hpp"
#include "support/qc_run_fixtures.hpp"
#include "support/test_app.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace qc = services::photo_qc;
using services::QcRun;
using services::QcRunStatus;
using testing_support::FakeAnswer;
using testing_support::read_text;
using testing_support::write_text;

namespace {

constexpr const char* k_enqueue = "/api/desktop/in-house-queue";
// Only the exteriors are routed to "here", so a run with this record must be queued again with the
// single category "exterior".
constexpr const char* k_here_exteriors =
    R"({"version":1,"routes":{"aerial":{"kind":"autoenhance"},"interior":{"kind":"autoenhance"},)"
    R"("exterior":{"kind":"here"}}})";

TEST(InHouseRequeuePath, AFolderIsNamedToTheServiceByItsPartsBelowTheDropboxFolder)
{
    struct Case {
        const char* folder;
        const char* root;
        std::optional<std::string> relative;
    };
    // Paths are compared part by part after tidying: a doubled slash, a "." part and a trailing
    // slash make no difference, but "Dropbox2" does not count as being under "Dropbox". The root
    // itself, a path that climbs out through "..", and an empty root all give no relative path. A
    // result starts with a slash and leaves out the root.
    const Case cases[] = {
        {"/Users/a/Dropbox/Shoots/A/RAW", "/Users/a/Dropbox", "/Shoots/A/RAW"},
        {"/Users/a/Dropbox//Shoots/./A/RAW/", "/Users/a/Dropbox/", "/Shoots/A/RAW"},
        {"/Users/a/Dropbox (Team)/Shoots/A/RAW", "/Users/a/Dropbox", std::nullopt},
        {"/Users/a/Dropbox2/A", "/Users/a/Dropbox", std::nullopt},
        {"/Volumes/Work/Shoots/A/RAW", "/Users/a/Dropbox", std::nullopt},
        {"/Users/a/Dropbox", "/Users/a/Dropbox", std::nullopt},
        {"/Users/a/Dropbox/../b/A", "/Users/a/Dropbox", std::nullopt},
        {"/Users/a/Dropbox/A", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qc::dropbox_relative_path(c.folder, c.root), c.relative) << c.folder << " under " << c.root;
    }
}

// Gives each test a signed-in app with its Dropbox folder set below the test's own home. Tests
// that need other conditions change the stored key or place the run's folder elsewhere.
class InHouseRequeue : public testing::Test {
  protected:
    InHouseRequeue()
    {
        services::config_store::set_api_key(*t, "key-1");
        services::config_store::set_value(*t, "dropboxRoot", dropbox.string());
    }

    // An in-house run of the shoot "A" that was stopped part way, its routing record editing the
    // exteriors here.
    QcRun stopped_run(const fs::path& folder, bool with_job = true)
    {
        // The routing record is a real file in the shoot's folder, because queueing again reads
        // the categories from there and not from the run.
        write_text(folder / ".palomex-routes.json", k_here_exteriors);
        QcRun run = testing_support::in_house_run("A", folder);
        run.status = QcRunStatus::failed;
        run.error = "Automation was switched off part way through this run";
        run.booking_id = "bk-1";
        // The job id is what ties a run to the service. Without one the run counts as coming from
        // this Mac's own queue.
        if (!with_job) {
            run.job_id.reset();
        }
        return run;
    }

    // Returns the local queue and empties it, taking entries out by folder. Tests that loop over
    // cases need this, since a folder left queued would keep its old entry and hide what the next
    // case did.
    std::vector<qc::InHouseJob> take_queue()
    {
        auto queue = qc::load_in_house_queue(*t);
        for (const auto& job : queue) {
            qc::take_out_of_local_queue(*t, job.raw_folder);
        }
        return queue;
    }

    // The order of these members matters: the app takes the service's origin, and the Dropbox path
    // is built from the app's home.
    testing_support::FakeService service;
    testing_support::TestApp t{service.origin()};
    fs::path dropbox = t.home / "Dropbox";
};

TEST_F(InHouseRequeue, AServiceRunIsOfferedToTheServiceOnlyFromInsideDropboxElseQueuedHere)
{
    // `offered` says whether a request goes to the service, `taken` whether the service accepted
    // the job so that nothing is queued here, and `said` what must be logged, with null meaning no
    // in-house line at all.
    struct Case {
        const char* what;
        fs::path folder;
        std::optional<FakeAnswer> answer;
        bool signed_in;
        bool offered;
        bool taken;
        const char* said;
    };
    const fs::path inside = dropbox / "Shoots" / "A" / "RAW";
    const std::vector<Case> cases = {
        {"inside Dropbox, taken", inside, FakeAnswer::json(200, {}), true, true, true, nullptr},
        {"beside Dropbox", t.home / "Dropbox (Team)" / "A" / "RAW", FakeAnswer::json(200, {}), true, false,
         false, nullptr},
        {"outside Dropbox", t.root / "Work" / "A" / "RAW", FakeAnswer::json(200, {}), true, false, false,
         nullptr},
        {"a service without the queue", inside, FakeAnswer::json(404, {}), true, true, false, nullptr},
        {"a service that fails", inside, FakeAnswer::text(500, "oops"), true, true, false,
         "[in-house] could not re-queue A on the server: in-house queue returned 500 Internal Server Error"},
        {"no API key", inside, std::nullopt, false, false, false,
         "[in-house] could not re-queue A on the server: no API key on this computer"},
    };
    for (const auto& c : cases) {
        QcRun run = stopped_run(c.folder);
        if (c.answer) {
            service.answer("POST", k_enqueue, *c.answer);
        }
        // Storing an empty key signs the app out, which the last case needs. The key is set again
        // for each case so that none depends on the one before.
        services::config_store::set_api_key(*t, c.signed_in ? "key-1" : "");
        // The service keeps its requests across cases, so each case counts from the number already
        // there.
        std::size_t offers = service.requests_to("POST", k_enqueue).size();
        testing::internal::CaptureStderr();
        EXPECT_EQ(qc::requeue_in_house_run(*t, run), "A") << c.what;
        std::string said = testing::internal::GetCapturedStderr();
        auto sent = service.requests_to("POST", k_enqueue);
        ASSERT_EQ(sent.size() - offers, c.offered ? 1u : 0u) << c.what;
        // The service gets the path below the Dropbox folder, "/Shoots/A/RAW", because the
        // absolute path means something only on this Mac. The local queue further down keeps the
        // absolute one.
        if (c.offered) {
            EXPECT_EQ(
                sent.back().body,
                R"({"jobs":[{"booking_id":"bk-1","categories":["exterior"],"collection":"A","priority":0,"raw_path":"/Shoots/A/RAW","shoot":"A"}]})")
                << c.what;
        }
        // Silence is checked too. A folder outside Dropbox and a service answering 404 are
        // ordinary reasons to queue here and log nothing; a 500 or a missing key is logged.
        EXPECT_EQ(said.find("[in-house]") != std::string::npos, c.said != nullptr) << said;
        if (c.said != nullptr) {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
        auto queue = take_queue();
        if (c.taken) {
            EXPECT_TRUE(queue.empty()) << c.what;
            continue;
        }
        // Whatever the service did not take must wait here exactly once. It has lost its job id,
        // so it is now a local job, and it resumes because the run's error is one of the
        // interruption texts.
        ASSERT_EQ(queue.size(), 1u) << c.what;
        EXPECT_EQ(queue[0].raw_folder, c.folder.string()) << c.what;
        EXPECT_FALSE(queue[0].job_id) << c.what;
        EXPECT_EQ(queue[0].booking_id, "bk-1") << c.what;
        EXPECT_EQ(queue[0].priority, 0) << c.what;
        EXPECT_EQ(queue[0].categories, std::vector<std::string>{"exterior"}) << c.what;
        EXPECT_TRUE(queue[0].resume) << c.what;
    }
    // The run's records are left to its caller.
    EXPECT_TRUE(qc::qc_runs_snapshot(*t).empty());
}

TEST_F(InHouseRequeue, AShootQueuedHereResumesOnlyAfterAnInterruptionText)
{
    struct Case {
        std::optional<std::string> error;
        bool resume;
    };
    // The error text alone decides whether a run resumes, and it must match exactly: a lower-case
    // first letter or an added full stop is enough to make the shoot start over. Changing one of
    // these sentences in the app would therefore stop stored runs from resuming.
    const Case cases[] = {
        {"Editing on this computer was switched off part way through this run", true},
        // As records of earlier versions have it.
        {"Editing on this Mac was switched off part way through this run", true},
        {"Automation was switched off part way through this run", true},
        {"The app quit before this run finished", true},
        {"the app quit before this run finished", false},
        {"The app quit before this run finished.", false},
        {"enfuse failed", false},
        {std::nullopt, false},
    };
    fs::path folder = t.root / "Work" / "B" / "RAW";
    for (const auto& c : cases) {
        QcRun run = testing_support::in_house_run("B", folder);
        run.job_id.reset();
        run.error = c.error;
        run.collection = "B collection";
        qc::requeue_in_house_run(*t, run);
        auto queue = take_queue();
        ASSERT_EQ(queue.size(), 1u);
        EXPECT_EQ(queue[0].resume, c.resume) << c.error.value_or("no error");
        EXPECT_EQ(queue[0].collection, "B collection");
        // No routing record: no categories.
        EXPECT_TRUE(queue[0].categories.empty());
    }
    // A folder queued already stays as it was.
    qc::InHouseJob waiting;
    waiting.raw_folder = folder.string();
    waiting.collection = "first";
    waiting.shoot = "B";
    waiting.queued_at = "2026-03-01T10:00:00+00:00";
    waiting.priority = 4;
    qc::queue_in_house_jobs(*t, {waiting});
    QcRun run = testing_support::in_house_run("B", folder);
    run.job_id.reset();
    qc::requeue_in_house_run(*t, run);
    // The whole entry is compared, so the earlier collection "first", the queue time and priority
    // 4 must all survive. The new run brings the collection of the fixture and would overwrite
    // them if the folder were queued again.
    EXPECT_EQ(qc::load_in_house_queue(*t), std::vector<qc::InHouseJob>{waiting});
}

TEST_F(InHouseRequeue, AHandBackReleasesTheJobUnderItsCleanedId)
{
    services::config_store::set_api_key(*t, "");
    // Without a key the hand-back gives up quietly, before any request.
    qc::hand_back_in_house_job(*t, "ih_7");
    EXPECT_TRUE(service.requests().empty());

    services::config_store::set_api_key(*t, "key-1");
    // Any answer counts; only no answer is logged, with the id as the job has it.
    service.answer("POST", "/api/desktop/in-house-queue/ih7/release", FakeAnswer::text(500, "oops"));
    testing::internal::CaptureStderr();
    // The underscore is dropped on the way into the path, so "ih_7" is released at
    // ".../ih7/release". A 500 still counts as an answer and nothing is logged.
    qc::hand_back_in_house_job(*t, "ih_7");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    auto released = service.requests_to("POST", "/api/desktop/in-house-queue/ih7/release");
    ASSERT_EQ(released.size(), 1u);
    // The release names this computer by its device id, the same value the app gives elsewhere,
    // and carries nothing more.
    EXPECT_EQ(released[0].json(), (util::Json{{"device_id", services::automation_device::device_id(*t)}}));
    EXPECT_EQ(released[0].header("x-api-key"), "key-1");

    FakeAnswer cut = FakeAnswer::json(200, {{"ok", true}});
    // A reply cut off before its body is a failed exchange even though its status is 200, which
    // makes it the case that gets logged.
    cut.drop_body = true;
    service.answer("POST", "/api/desktop/in-house-queue/ih7/release", cut);
    testing::internal::CaptureStderr();
    qc::hand_back_in_house_job(*t, "ih_7");
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("[in-house] could not hand ih_7 back to the queue: "), std::string::npos) << said;
}

TEST_F(InHouseRequeue, RecoveryHandsBackServiceRunsQueuesTheOthersAndRemovesTheirRecords)
{
    testing_support::keep_in_house_queue(service,
                                         {{"jobs", {testing_support::in_house_queued("ih_7", "running")}}});
    // Three records cover the choices: an interrupted run with a job id, an interrupted one
    // without, and a finished run that must be left alone. They get different ids because records
    // are looked up and removed by id.
    QcRun from_service = stopped_run(dropbox / "A" / "RAW");
    from_service.error = qc::k_quit_error;
    QcRun from_here = stopped_run(t.root / "Work" / "C" / "RAW", false);
    from_here.id = "20260301-140510000";
    from_here.shoot = "C";
    from_here.error = qc::k_quit_error;
    QcRun other = testing_support::in_house_run("D", t.root / "D");
    other.id = "20260301-140511000";
    other.status = QcRunStatus::done;
    for (const auto& run : {other, from_here, from_service}) {
        qc::record_qc_run(*t, run);
    }
    auto interrupted = qc::find_interrupted_in_house_runs(qc::qc_runs_snapshot(*t));
    ASSERT_EQ(interrupted.size(), 2u);
    // Recording the runs may have sent events of its own, so they are cleared to leave only those
    // of the recovery.
    t.shell.clear_events();

    qc::recover_interrupted_runs(*t, interrupted);
    auto released = service.requests_to("POST", "/api/desktop/in-house-queue/ih7/release");
    ASSERT_EQ(released.size(), 1u);
    // The service still has the job, so releasing it is enough. Enqueueing it as well would offer
    // the same shoot twice.
    EXPECT_TRUE(service.requests_to("POST", k_enqueue).empty());
    auto queue = qc::load_in_house_queue(*t);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].raw_folder, from_here.folder);
    EXPECT_TRUE(queue[0].resume);
    auto runs = qc::qc_runs_snapshot(*t);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].id, other.id);
    // The file on disk must agree with the list in memory; otherwise the interrupted runs would
    // come back at the next start and be recovered again.
    auto file = qc::parse_qc_runs_file(read_text(*t->paths().app_data / "qc-runs.json"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->records, runs);
    // The page's last list shows the queued shoot and neither interrupted run.
    auto updates = t.shell.events_named("jobs:update");
    ASSERT_FALSE(updates.empty());
    std::vector<std::string> ids;
    for (const auto& job : updates.back().payload) {
        ids.push_back(job["id"]);
    }
    // The order of the list is not under test, so the ids are sorted. A digit sorts before a
    // letter, which puts the finished run ahead of the queued shoot.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{other.id, "in-house-0-" + from_here.folder}));
}

TEST_F(InHouseRequeue, ARetryQueuesAnInHouseRunAgainAndAnswersItsShoot)
{
    service.answer("POST", k_enqueue, FakeAnswer::json(200, {}));
    // The first run has no job id and goes to the local queue. The second has one and lies inside
    // Dropbox, so it goes to the service. The third is still going and must be refused.
    QcRun quit = stopped_run(t.root / "Work" / "E" / "RAW", false);
    quit.error = qc::k_quit_error;
    QcRun served = stopped_run(dropbox / "Shoots" / "A" / "RAW");
    served.id = "20260301-140512000";
    served.error = "enfuse failed";
    QcRun going = testing_support::in_house_run("F", t.root / "F");
    going.id = "20260301-140513000";
    for (const auto& run : {quit, served, going}) {
        qc::record_qc_run(*t, run);
    }
    EXPECT_EQ(qc::retry_qc_run(*t, quit.id), "A");
    auto queue = qc::load_in_house_queue(*t);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].raw_folder, quit.folder);
    EXPECT_TRUE(queue[0].resume);

    EXPECT_EQ(qc::retry_qc_run(*t, served.id), "A");
    ASSERT_EQ(service.requests_to("POST", k_enqueue).size(), 1u);
    // The count is still 1 from the first retry: the service took the second shoot, so it must not
    // be queued here too.
    EXPECT_EQ(qc::load_in_house_queue(*t).size(), 1u);

    // Refusing a run that is still going keeps one folder from being edited twice at once. Unlike
    // recovery, a retry removes no record, so all three remain.
    EXPECT_EQ(qc::retry_qc_run(*t, going.id).error(), qc::k_run_still_going);
    // The records stay as they were.
    EXPECT_EQ(qc::qc_runs_snapshot(*t).size(), 3u);
}

} // namespace
