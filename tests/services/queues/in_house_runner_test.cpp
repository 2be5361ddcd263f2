// The in-house runner with the scripted stand-in as brackets.py and the fake service's in-house
// queue: which job a pass takes, the claim, the command line, every way an attempt ends, the
// shoot going back to its queue, and the run record beside the RAW files that asks to resume.
#include "services/app/config_store.hpp"
#include "services/app/running_imports.hpp"
#include "services/jobs/qc_runs.hpp"
#include "services/lightroom/automation_device.hpp"
#include "services/qc/in_house_queue.hpp"
#include "services/qc/qc_run.hpp"
#include "services/queues/in_house_runner.hpp"
#include "services/records/shoot_folder.hpp"
#include "support/editing_tools_fixtures.hpp"
#include "support/fake_in_house_queue.hpp"
#include "support/lightroom_fixtures.hpp"
#include "support/qc_run_fixtures.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fmt/core.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
namespace qc = services::photo_qc;
using services::QcRun;
using services::QcRunStatus;
using testing_support::eventually;
using testing_support::read_text;
using testing_support::write_text;
using namespace std::chrono_literals;

namespace {

// A GET here lists the waiting jobs. The claim, progress, done and release messages are POSTs
// below it, one path per job.
constexpr const char* k_queue = "/api/desktop/in-house-queue";
// The shoot of each job that service_job builds. Its folder is called just "4 Oak", so a check can
// tell the title from the path.
constexpr const char* k_oak = "4 Oak Lane, Leeds";

// Takes the id in the form it has in a path, which can differ from the job's own: "ih_9" is sent
// as "ih9", while "ih-4" stays as it is.
std::string action_path(const char* id, const char* action)
{
    return std::string(k_queue) + "/" + id + "/" + action;
}

// Drives the in-house pass with a scripted brackets.py and a fake service. A test describes the
// script with brackets(), puts jobs in the local queue, the service's queue or both, and calls
// pass() for one attempt. The outcome is then read from the recorded command lines, the run
// records, the requests the service received and what is left in the local queue. The recordings
// grow through a test, so tests that loop compare against a count taken beforehand.
class InHouseRunner : public testing::Test, protected testing_support::QcRunFixture {
  protected:
    // Without the setting or without a brackets.py a pass stays idle, so both are in place before
    // any test begins.
    InHouseRunner()
    {
        services::config_store::set_value(*t, "qcEnabled", true);
        brackets(util::Json::object());
    }

    // Replaces the script but keeps the same record file, which is why command_lines() still lists
    // the runs of earlier scenarios.
    void brackets(util::Json scenario)
    {
        scenario["record"] = record.string();
        scenario["env_keys"] = {"PYTHONUNBUFFERED"};
        testing_support::put_fake_script(scripts, "brackets.py", scenario);
    }

    // The folder is really created, and asking for it twice does no harm.
    fs::path raw(const std::string& name)
    {
        fs::path folder = dropbox / "Shoots" / name / "RAW";
        fs::create_directories(folder);
        return folder;
    }

    // Only builds the job and its folder; the caller still has to queue it. The collection differs
    // from the shoot so that a check can tell which of them was used.
    qc::InHouseJob queued(const std::string& name, std::int16_t priority,
                          std::string queued_at = "2026-03-01T10:00:00+00:00")
    {
        qc::InHouseJob job;
        job.raw_folder = raw(name).string();
        job.collection = name + " (collection)";
        job.shoot = name;
        job.queued_at = std::move(queued_at);
        job.priority = priority;
        return job;
    }

    // A job of the service's queue for "4 Oak Lane", its photos under Dropbox.
    util::Json service_job(const char* id, int priority, std::string raw_path = "/Shoots/4 Oak/RAW")
    {
        // Creates the usual folder even when the caller passes another raw_path. That path starts
        // at the Dropbox root, so "/Shoots/4 Oak/RAW" means the folder made here.
        raw("4 Oak");
        return {{"job_id", id},         {"collection", "Oak"},
                {"shoot", k_oak},       {"raw_path", raw_path},
                {"booking_id", "bk-4"}, {"categories", {"exterior"}},
                {"priority", priority}, {"queued_at", "2026-03-01T09:00:00Z"}};
    }

    // One pass a second after the last (so each run has an id of its own), the plug-in answering.
    qc::PassOutcome pass()
    {
        t.clock.advance(1s);
        testing_support::beat(t);
        return qc::in_house_pass(*t);
    }

    // Oldest run first. In each, entry 0 is the script and entry 1 the RAW folder.
    std::vector<std::vector<std::string>> command_lines() const
    {
        std::vector<std::vector<std::string>> lines;
        for (const auto& run : testing_support::recorded_runs(record)) {
            lines.push_back(run["argv"].get<std::vector<std::string>>());
        }
        return lines;
    }

    std::vector<std::string> queued_folders()
    {
        std::vector<std::string> folders;
        for (const auto& job : qc::load_in_house_queue(*t)) {
            folders.push_back(job.raw_folder);
        }
        return folders;
    }

    std::size_t gets() const { return service.requests_to("GET", k_queue).size(); }

    // Polls, because the pass publishes its child from another thread. The check is an EXPECT
    // since an ASSERT cannot be used in a function that returns a value; a timeout gives -1.
    pid_t running_child()
    {
        std::optional<services::QcChild> child;
        EXPECT_TRUE(eventually([&] { return (child = t->qc_state().running_child.snapshot()).has_value(); }));
        return child ? child->pid : -1;
    }

    fs::path script_path() const { return scripts / "brackets.py"; }
};

TEST_F(InHouseRunner, LocalJobsRunHigherPriorityFirstWithTheirCommandLineAndLeaveTheQueue)
{
    // This job is older and is also listed first below, so nothing but the priority can put the
    // other one ahead of it.
    qc::InHouseJob low = queued("1 Low Road", 0, "2026-03-01T08:00:00+00:00");
    low.resume = true;
    qc::InHouseJob high = queued("2 High Street, York", 5);
    high.categories = {"interior", "exterior"};
    high.booking_id = "bk-2";
    qc::queue_in_house_jobs(*t, {low, high});
    // The photo count comes from the JSON line, 2 fused plus 0 singles, and not from the 6 that
    // were scanned.
    brackets({{"stdout",
               {"[brackets] scanned: 6 photos", R"({"collection": "High", "fused": 2, "singles": 0})"}}});

    ASSERT_EQ(pass(), qc::PassOutcome::tried);
    auto runs = qc::qc_runs_snapshot(*t);
    ASSERT_EQ(runs.size(), 1u);
    const QcRun& run = runs[0];
    EXPECT_EQ(run.status, QcRunStatus::done);
    EXPECT_EQ(run.kind, "in_house");
    EXPECT_EQ(run.shoot, high.shoot);
    EXPECT_EQ(run.folder, high.raw_folder);
    EXPECT_EQ(run.booking_id, "bk-2");
    // No job id marks a run that came from the local queue.
    EXPECT_FALSE(run.job_id);
    EXPECT_EQ(run.photos, 2u);
    EXPECT_EQ(run.log_path, (*t->paths().app_data / "qc-logs" / (run.id + ".log")).string());
    ASSERT_EQ(command_lines().size(), 1u);
    // The categories become one argument, joined by commas in the job's own order.
    EXPECT_EQ(command_lines()[0], (std::vector<std::string>{script_path().string(), high.raw_folder,
                                                            "--collection", high.collection, "--progress",
                                                            qc::progress_file_path(*t, run.id).string(),
                                                            "--categories", "interior,exterior"}));
    EXPECT_EQ(testing_support::recorded_runs(record)[0]["env"]["PYTHONUNBUFFERED"], "1");
    EXPECT_TRUE(testing_support::recorded_runs(record)[0]["sheltered"]);
    // Only the job that was taken leaves the queue; the other keeps its place.
    EXPECT_EQ(queued_folders(), std::vector<std::string>{low.raw_folder});
    // The notices are waited for, not assumed to be there once the pass returns. They shorten "2
    // High Street, York" to the part before the comma.
    ASSERT_TRUE(eventually([&] { return notices().size() >= 2; }));
    EXPECT_EQ(notices()[0],
              (std::pair<std::string, std::string>{"Editing with the editing tools", "2 High Street"}));
    EXPECT_EQ(notices()[1],
              (std::pair<std::string, std::string>{"Shoot edited", "2 High Street: 2 images to review"}));

    // The other one, resuming, and no categories named.
    ASSERT_EQ(pass(), qc::PassOutcome::tried);
    ASSERT_EQ(command_lines().size(), 2u);
    // The record holds both runs, so the second entry is this pass. With no categories the option
    // is left out altogether, not passed with an empty value.
    const auto second = command_lines()[1];
    EXPECT_EQ(second.at(1), low.raw_folder);
    EXPECT_EQ(second.back(), "--resume");
    EXPECT_EQ(std::count(second.begin(), second.end(), "--categories"), 0);
    EXPECT_TRUE(queued_folders().empty());

    EXPECT_EQ(pass(), qc::PassOutcome::idle);
    EXPECT_EQ(command_lines().size(), 2u);
    // No service queue (404) in any pass, asked once each time.
    EXPECT_EQ(gets(), 3u);
}

TEST_F(InHouseRunner, AServiceJobOfHigherPriorityIsClaimedReportsItsProgressAndIsDone)
{
    // Two gates for the script. It holds at each progress text until the file named there exists,
    // so the test can see the first report arrive before the second text replaces it.
    fs::path first = t.root / "first-reported";
    fs::path second = t.root / "second-reported";
    testing_support::keep_in_house_queue(service, {{"jobs", {service_job("ih_9", 3)}}});
    qc::InHouseJob local = queued("1 Low Road", 2);
    // Priority 2 against the service's 3, so the local job has to give way.
    qc::queue_in_house_jobs(*t, {local});
    brackets({{"progress",
               {{{"text", "0.0 IMG_0001 (1 of 2)"}, {"wait_for", first.string()}},
                {{"text", "0.5 IMG_0004 (2 of 2)"}, {"wait_for", second.string()}}}},
              {"stdout", {R"({"collection": "Oak", "fused": 2, "singles": 1})"}}});

    // The pass does not return until the script ends, and the script waits for files this thread
    // writes, so the two must run side by side.
    auto ran = std::async(std::launch::async, [&] { return pass(); });
    const std::string progress = action_path("ih9", "progress");
    ASSERT_TRUE(service.wait_for_requests("POST", progress, 30s, 1));
    write_text(first, "");
    ASSERT_TRUE(service.wait_for_requests("POST", progress, 30s, 2));
    write_text(second, "");
    ASSERT_EQ(ran.get(), qc::PassOutcome::tried);

    auto acks = service.requests_to("POST", action_path("ih9", "ack"));
    ASSERT_EQ(acks.size(), 1u);
    // The claim says which device took the job and nothing more.
    EXPECT_EQ(acks[0].json(), (util::Json{{"device_id", services::automation_device::device_id(*t)}}));
    EXPECT_EQ(acks[0].header("x-api-key"), "key-1");
    auto reports = service.requests_to("POST", progress);
    // A progress text such as "0.5 IMG_0004 (2 of 2)" is split at its first space: the number
    // becomes the progress, the rest the caption.
    EXPECT_EQ(reports[0].json()["caption"], "IMG_0001 (1 of 2)");
    EXPECT_EQ(reports[1].json()["caption"], "IMG_0004 (2 of 2)");
    EXPECT_EQ(reports[1].json()["progress"], 0.5);
    ASSERT_TRUE(service.wait_for_requests("POST", action_path("ih9", "done"), 10s));
    EXPECT_EQ(service.requests_to("POST", action_path("ih9", "done"))[0].body, R"({"error":null,"ok":true})");

    QcRun run = qc::qc_runs_snapshot(*t).at(0);
    EXPECT_EQ(run.status, QcRunStatus::done);
    // The record keeps the id as the service spelled it, underscore included, although the paths
    // above go without it.
    EXPECT_EQ(run.job_id, "ih_9");
    EXPECT_EQ(run.booking_id, "bk-4");
    EXPECT_EQ(run.folder, (dropbox / "Shoots/4 Oak/RAW").string());
    // 2 fused plus 1 single.
    EXPECT_EQ(run.photos, 3u);
    std::vector<std::string> argv = command_lines().at(0);
    // Entry 2 is the --collection option, so 3 is its value; the last entry is the value of
    // --categories.
    EXPECT_EQ(argv.at(1), run.folder);
    EXPECT_EQ(argv.at(3), "Oak");
    EXPECT_EQ(argv.back(), "exterior");
    // The local job waits for a later pass.
    EXPECT_EQ(queued_folders(), std::vector<std::string>{local.raw_folder});
}

TEST_F(InHouseRunner, TheServiceJobGoesFirstByPriorityThenByTheEarlierSecond)
{
    struct Case {
        const char* what;
        int service_priority;
        std::optional<std::string> service_time;
        int local_priority;
        std::string local_time;
        bool service_first;
    };
    // Times count only at equal priority and only to the whole second. 09:59:59.900 beats
    // 10:00:00, but 10:00:00.100 does not beat 10:00:00.900, and 11:00:00+01:00 is the same second
    // as 10:00:00Z. A tie goes to the local job. A time that is missing or does not read counts as
    // earlier than any that reads, on either side, and two such times are a tie.
    const Case cases[] = {
        {"a higher priority", 3, "2026-03-01T12:00:00Z", 2, "2026-03-01T08:00:00Z", true},
        {"a lower priority", -1, "2026-03-01T08:00:00Z", 0, "2026-03-01T12:00:00Z", false},
        {"an earlier second", 0, "2026-03-01T09:59:59.900Z", 0, "2026-03-01T10:00:00+00:00", true},
        {"a later second", 0, "2026-03-01T10:00:01Z", 0, "2026-03-01T10:00:00Z", false},
        {"the same second", 0, "2026-03-01T10:00:00.100Z", 0, "2026-03-01T10:00:00.900Z", false},
        {"the same second in another zone", 0, "2026-03-01T11:00:00+01:00", 0, "2026-03-01 10:00:00Z", false},
        {"no service time", 0, std::nullopt, 0, "2026-03-01T10:00:00Z", true},
        {"a service time that does not read", 0, "soon", 0, "2026-03-01T10:00:00Z", true},
        {"a local time that does not read", 0, "2026-03-01T10:00:00Z", 0, "yesterday", false},
        {"neither time reads", 0, std::nullopt, 0, "yesterday", false},
    };
    for (const auto& c : cases) {
        // Only the priority and the time are filled in, which are the two things the cases vary.
        qc::InHouseJob local;
        local.priority = static_cast<std::int16_t>(c.local_priority);
        local.queued_at = c.local_time;
        qc::InHouseQueued entry;
        entry.priority = static_cast<std::int16_t>(c.service_priority);
        entry.queued_at = c.service_time;
        EXPECT_EQ(qc::service_goes_first(local, entry), c.service_first) << c.what;
    }

    // Through a pass: at equal priority in the same second the local job runs and nothing is
    // claimed.
    testing_support::keep_in_house_queue(service, {{"jobs", {service_job("ih-1", 0)}}});
    // The service's job was queued at 09:00:00Z, so the .700 falls within the same second and the
    // tie goes to the local job.
    qc::queue_in_house_jobs(*t, {queued("1 Low Road", 0, "2026-03-01T09:00:00.700+00:00")});
    ASSERT_EQ(pass(), qc::PassOutcome::tried);
    EXPECT_TRUE(service.requests_to("POST", action_path("ih-1", "ack")).empty());
    EXPECT_EQ(command_lines().at(0).at(1), (dropbox / "Shoots/1 Low Road/RAW").string());
}

TEST_F(InHouseRunner, AClaimThatFailsOrIsTakenLetsTheLocalJobRunInTheSamePass)
{
    struct Case {
        const char* what;
        const char* state_key;
        const char* said;
    };
    // The state key tells the fake service how to turn the claim down. A job that another device
    // holds is ordinary and passes in silence; a failing service is worth a line in the log.
    const Case cases[] = {
        {"another Mac has it (409)", "ack_refused", nullptr},
        {"the service fails (500)", "ack_broken",
         "[in-house] could not claim 4 Oak Lane, Leeds: in-house ack returned 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        testing_support::keep_in_house_queue(service,
                                             {{"jobs", {service_job("ih-5", 9)}}, {c.state_key, {"ih-5"}}});
        // Each case gets a shoot of its own, so its folder shows that this case's job ran.
        qc::InHouseJob local = queued(std::string("Local for ") + c.state_key, 0);
        qc::queue_in_house_jobs(*t, {local});
        std::size_t before = command_lines().size();
        testing::internal::CaptureStderr();
        auto outcome = pass();
        // The capture ends before the checks, so their own output is not swallowed, and GoogleTest
        // allows only one capture of a stream at a time.
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(outcome, qc::PassOutcome::tried) << c.what;
        ASSERT_EQ(command_lines().size(), before + 1) << c.what;
        EXPECT_EQ(command_lines().back().at(1), local.raw_folder) << c.what;
        // The two sides must agree: the line is there for the failing service and absent for the
        // refusal.
        EXPECT_EQ(said.find("could not claim") != std::string::npos, c.said != nullptr) << said;
        if (c.said != nullptr) {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
        // A job that was never claimed must not be reported as done, even though another shoot ran
        // in its place.
        EXPECT_TRUE(service.requests_to("POST", action_path("ih-5", "done")).empty()) << c.what;
    }
}

TEST_F(InHouseRunner, AJobIsNeverLeftClaimedWhenLightroomIsNotReady)
{
    // With a Lightroom folder present, the age of the heartbeat decides whether a pass may go on.
    testing_support::install_lightroom_folder(t);
    testing_support::keep_in_house_queue(service, {{"jobs", {service_job("ih-3", 1)}}});
    // Lightroom gone before the claim: nothing is sent.
    t.clock.advance(1s);
    testing_support::write_plugin_file(t, "lr_heartbeat.txt", std::chrono::seconds(600));
    // Called directly, because pass() would write a fresh heartbeat first and hide the state under
    // test.
    EXPECT_EQ(qc::in_house_pass(*t), qc::PassOutcome::idle);
    EXPECT_TRUE(service.requests_to("POST", action_path("ih-3", "ack")).empty());

    // Lightroom gone while the claim was sent: the claimed job is handed back, nothing runs.
    service.respond("POST", action_path("ih-3", "ack"), [this](const testing_support::RecordedRequest&) {
        // The heartbeat goes stale while the claim is being answered. pass() has just renewed it,
        // so the check before the claim succeeds and the one after it fails.
        testing_support::write_plugin_file(t, "lr_heartbeat.txt", std::chrono::seconds(600));
        return testing_support::FakeAnswer::json(200, {{"ok", true}});
    });
    EXPECT_EQ(pass(), qc::PassOutcome::idle);
    // Without this message the service would go on holding the job for a device that is not
    // working on it.
    auto released = service.requests_to("POST", action_path("ih-3", "release"));
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].json(), (util::Json{{"device_id", services::automation_device::device_id(*t)}}));
    EXPECT_TRUE(command_lines().empty());
    // The handed-back job leaves no trace here: no run record and no run counted as active, which
    // would block the next pass.
    EXPECT_TRUE(qc::qc_runs_snapshot(*t).empty());
    EXPECT_FALSE(qc::qc_run_active(*t));
}

TEST_F(InHouseRunner, AnAttemptThatCannotStartIsRecordedAndReportedAndItsShootLeavesTheQueue)
{
    fs::path outside = t.root / "elsewhere";
    fs::create_directories(outside);
    fs::create_directories(dropbox / "Shoots");
    // As text, "Shoots/Linked/RAW" lies inside Dropbox; only following the link shows that it
    // leads elsewhere.
    fs::create_directory_symlink(outside, dropbox / "Shoots" / "Linked");
    fs::path private_python = *t->paths().app_data / "python" / "bin" / "python3";
    // Each case sets either the service's job or the local one, and the loop uses whichever is
    // there.
    struct Case {
        const char* what;
        std::optional<util::Json> service;
        std::optional<qc::InHouseJob> local;
        bool unstartable_python;
        std::string error;
    };
    qc::InHouseJob at_root = queued("x", 0);
    // Replaces the shoot's folder with the Dropbox root, trailing slash included, which the
    // message must repeat as it was given.
    at_root.raw_folder = dropbox.string() + "/";
    // "/../.." climbs above the root and ends as the Dropbox folder itself, which is no shoot. The
    // errors quote the path as queued, not as resolved.
    const std::vector<Case> cases = {
        {"a Python that cannot be started", service_job("ih-1", 1), std::nullopt, true,
         "Couldn't start Python: Permission denied"},
        {"a local job whose Python cannot be started", std::nullopt, queued("5 Elm", 0), true,
         "Couldn't start Python: Permission denied"},
        {"a service folder that is all of Dropbox", service_job("ih-2", 1, "/../.."), std::nullopt, false,
         "The queued folder \"/../..\" isn't a shoot folder inside Dropbox"},
        {"a service folder that leads out of Dropbox", service_job("ih-3", 1, "Shoots/Linked/RAW"),
         std::nullopt, false, "The queued folder \"Shoots/Linked/RAW\" leads out of the Dropbox folder"},
        {"a local job of all of Dropbox", std::nullopt, at_root, false,
         "The queued folder \"" + at_root.raw_folder + "\" isn't a shoot folder"},
    };
    for (const auto& c : cases) {
        if (c.service) {
            testing_support::keep_in_house_queue(service, {{"jobs", {*c.service}}});
        } else {
            // The fake service has to be emptied, or it would still offer the job of an earlier
            // case.
            testing_support::keep_in_house_queue(service, {{"jobs", util::Json::array()}});
            qc::queue_in_house_jobs(*t, {*c.local});
        }
        if (c.unstartable_python) {
            // Without the execute bit the system refuses to start the file, which gives the
            // "Permission denied" in the expected error.
            fs::permissions(private_python, fs::perms::owner_read);
        }
        auto outcome = pass();
        // Restored straight after the pass, before a failed ASSERT can leave the test.
        fs::permissions(private_python, fs::perms::owner_all);
        EXPECT_EQ(outcome, qc::PassOutcome::tried) << c.what;
        // The records of earlier cases stay, and the newest run comes first.
        QcRun run = qc::qc_runs_snapshot(*t).at(0);
        EXPECT_EQ(run.status, QcRunStatus::failed) << c.what;
        EXPECT_EQ(run.error, c.error) << c.what;
        EXPECT_TRUE(run.finished_at) << c.what;
        EXPECT_EQ(run.kind, "in_house") << c.what;
        EXPECT_FALSE(qc::qc_run_active(*t)) << c.what;
        EXPECT_EQ(notices().back(), (std::pair<std::string, std::string>{
                                        "In-house shoot needs attention",
                                        services::shoot_folder::short_name(run.shoot) + ": " + c.error}))
            << c.what;
        if (c.service) {
            std::string id = testing_support::path_id(c.service->at("job_id").get<std::string>());
            auto done = service.requests_to("POST", action_path(id.c_str(), "done"));
            ASSERT_EQ(done.size(), 1u) << c.what;
            // A claimed job is closed with the reason even though no script started, so the
            // service learns how it ended.
            EXPECT_EQ(done[0].json(), (util::Json{{"error", c.error}, {"ok", false}})) << c.what;
        }
        // A local shoot that cannot start is dropped from the queue. If it stayed, the following
        // passes would meet the same failure again.
        EXPECT_TRUE(queued_folders().empty()) << c.what;
    }
    EXPECT_TRUE(command_lines().empty());
}

TEST_F(InHouseRunner, EditingSwitchedOffMidRunHandsAServiceJobBackAndQueuesALocalOneToResume)
{
    // The script has to be still running when it is stopped, hence the sleep.
    brackets({{"stdout", {"[brackets] scanned: 6 photos"}}, {"sleep_ms", -1}});
    struct Case {
        const char* what;
        bool from_service;
    };
    for (const Case& c : {Case{"a service job", true}, Case{"a local job", false}}) {
        // The folder and its routing record exist in both rounds, but the job is queued only in
        // the local one.
        qc::InHouseJob local = queued("3 Stop Street", 0);
        // Its routing record edits the interiors (as a second route) and the exteriors here.
        write_text(fs::path(local.raw_folder) / ".palomex-routes.json",
                   R"({"version":1,"routes":{"aerial":{"kind":"autoenhance"},)"
                   R"("interior":{"kind":"editor","editor_id":"e1","also":{"kind":"here"}},)"
                   R"("exterior":{"kind":"here"}}})");
        testing_support::keep_in_house_queue(
            service,
            {{"jobs", c.from_service ? util::Json::array({service_job("ih-6", 1)}) : util::Json::array()}});
        if (!c.from_service) {
            qc::queue_in_house_jobs(*t, {local});
        }
        std::size_t started = command_lines().size();
        // The fake service keeps its requests from round to round, so the check further down works
        // with the difference.
        std::size_t released_before = service.requests_to("POST", action_path("ih-6", "release")).size();
        auto ran = std::async(std::launch::async, [&] { return pass(); });
        running_child();
        // A published child may not have reached its own code yet. Waiting for its recorded
        // command line makes sure that the script itself is under way when it is stopped.
        ASSERT_TRUE(eventually([&] { return command_lines().size() == started + 1; })) << c.what;
        EXPECT_EQ(qc::stop_running_child(*t), c.from_service ? k_oak : "3 Stop Street") << c.what;
        EXPECT_EQ(ran.get(), qc::PassOutcome::tried) << c.what;

        // Off the records, and the page saw its end.
        EXPECT_TRUE(qc::qc_runs_snapshot(*t).empty()) << c.what;
        // With the run already off the records, this last event is what still tells of its end.
        auto last = t.shell.events_named("qc:update").back().payload;
        EXPECT_EQ(last["status"], "failed") << c.what;
        EXPECT_EQ(last["error"], qc::k_switched_off_error) << c.what;
        auto released = service.requests_to("POST", action_path("ih-6", "release"));
        EXPECT_EQ(released.size() - released_before, c.from_service ? 1u : 0u) << c.what;
        // The job is not over, so it may only be released. A done message would close it with the
        // photos unedited.
        EXPECT_TRUE(service.requests_to("POST", action_path("ih-6", "done")).empty()) << c.what;
        auto queue = qc::load_in_house_queue(*t);
        if (c.from_service) {
            EXPECT_TRUE(queue.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(queue.size(), 1u) << c.what;
        EXPECT_EQ(queue[0].raw_folder, local.raw_folder);
        // Part of the work may exist already, so the next attempt has to resume. Compare the shoot
        // with nothing to do, which is queued again without this.
        EXPECT_TRUE(queue[0].resume);
        EXPECT_FALSE(queue[0].job_id);
        // The run's collection is what its script reported, none here: the shoot names it.
        EXPECT_EQ(queue[0].collection, local.shoot);
        // The job named no categories, so these come from the routing record. Exterior is routed
        // here directly and interior through its "also"; aerial goes elsewhere and is left out.
        EXPECT_EQ(queue[0].categories, (std::vector<std::string>{"interior", "exterior"}));
    }
    // Neither raised a notification of its end.
    for (const auto& notice : notices()) {
        EXPECT_EQ(notice.first, "Editing with the editing tools");
    }
}

TEST_F(InHouseRunner, AShootWithNothingToDoGoesBackToItsQueueAndTheNextPassWaits)
{
    struct Case {
        const char* what;
        util::Json scenario;
        bool from_service;
        std::chrono::milliseconds next_wait;
    };
    // This line is what tells a run with nothing to do from one that worked; the script's exit is
    // the same ordinary one in each case.
    const util::Json nothing = {{"stdout", {"[brackets] nothing to do yet: no exterior photos in RAW"}}};
    const std::vector<Case> cases = {
        {"a local shoot with nothing to do", nothing, false, qc::k_in_house_wait},
        {"a service job with nothing to do", nothing, true, qc::k_in_house_wait},
        {"a run that did its work", {{"stdout", {"[brackets] fused 2 frames"}}}, false, 0ms},
    };
    for (const auto& c : cases) {
        brackets(c.scenario);
        qc::InHouseJob local = queued("6 Wait Way", 0);
        testing_support::keep_in_house_queue(
            service,
            {{"jobs", c.from_service ? util::Json::array({service_job("ih-8", 1)}) : util::Json::array()}});
        if (!c.from_service) {
            qc::queue_in_house_jobs(*t, {local});
        }
        std::vector<std::chrono::milliseconds> waits;
        qc::InHouseRunnerHooks hooks;
        // Notes how long the runner wanted to wait, then returns false, which ends its loop after
        // a single pass.
        hooks.sleep = [&](std::chrono::milliseconds wait) {
            waits.push_back(wait);
            return false;
        };
        std::size_t started = command_lines().size();
        std::size_t released_before = service.requests_to("POST", action_path("ih-8", "release")).size();
        // The runner is called here instead of pass(), so the clock and the heartbeat have to be
        // moved on by hand.
        t.clock.advance(1s);
        testing_support::beat(t);
        qc::in_house_runner(*t, hooks);
        EXPECT_EQ(command_lines().size(), started + 1) << c.what;
        // A run that did its work is followed by the next pass at once. One with nothing to do
        // makes the runner wait, or the same shoot would be tried again without pause.
        EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{c.next_wait}) << c.what;
        bool done = c.next_wait == 0ms;
        // Only a run that worked stays on the records.
        EXPECT_EQ(qc::qc_runs_snapshot(*t).size(), done ? 1u : 0u) << c.what;
        EXPECT_EQ(service.requests_to("POST", action_path("ih-8", "release")).size() - released_before,
                  c.from_service ? 1u : 0u)
            << c.what;
        EXPECT_TRUE(service.requests_to("POST", action_path("ih-8", "done")).empty()) << c.what;
        // The shoot is queued again, not to resume; a shoot that was done is not.
        auto queue = qc::load_in_house_queue(*t);
        if (c.from_service || done) {
            EXPECT_TRUE(queue.empty()) << c.what;
        } else {
            ASSERT_EQ(queue.size(), 1u) << c.what;
            EXPECT_EQ(queue[0].raw_folder, local.raw_folder);
            EXPECT_FALSE(queue[0].resume);
            // Taken out by hand, because the next case would otherwise start with this shoot still
            // waiting.
            qc::take_out_of_local_queue(*t, local.raw_folder);
        }
        for (const auto& run : qc::qc_runs_snapshot(*t)) {
            // The records are cleared so that the next case counts from none.
            qc::remove_qc_run(*t, run.id);
        }
    }
}

TEST_F(InHouseRunner, NoJobStartsWhileACheckFailsButTheServiceQueueIsMirroredOncePerPass)
{
    // A local job and a service job both wait all through, so an idle pass can only come from the
    // failing check.
    qc::InHouseJob local = queued("7 Check Close", 0);
    qc::queue_in_house_jobs(*t, {local});
    testing_support::keep_in_house_queue(service, {{"jobs", {service_job("ih-4", 0)}}});
    // A run made by hand with no service job behind it. It belongs to another shoot, so what
    // blocks the pass is that a run is going at all.
    QcRun going = testing_support::in_house_run("Another shoot", t.root / "other");
    going.id = "20260301-000000000";
    going.job_id.reset();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> undo;
    };
    // Each case breaks one condition and puts it back, so the next starts from a state in which
    // everything passes.
    const std::vector<Case> cases = {
        {"editing on this Mac off", [&] { services::config_store::set_value(*t, "qcEnabled", false); },
         [&] { services::config_store::set_value(*t, "qcEnabled", true); }},
        {"editing in Lightroom off", [&] { services::config_store::set_value(*t, "lrEditorEnabled", false); },
         [&] { services::config_store::set_value(*t, "lrEditorEnabled", true); }},
        {"a run going", [&] { qc::record_qc_run(*t, going); }, [&] { qc::remove_qc_run(*t, going.id); }},
        {"an import copying", [] { ++services::import::imports_running(); },
         [] { --services::import::imports_running(); }},
        {"no brackets.py", [&] { fs::rename(script_path(), t.root / "away.py"); },
         [&] { fs::rename(t.root / "away.py", script_path()); }},
        {"another Mac holding the role",
         [&] {
             service.keep_automation_device({{"holder", {{"device_id", "other-mac"}, {"name", "Studio"}}}});
             // The holder is remembered between passes. It has to be forgotten after the service's
             // answer changes, or the pass would go by the old one.
             services::automation_device::forget_holder(*t);
         },
         [&] {
             service.keep_automation_device({{"holder", nullptr}});
             services::automation_device::forget_holder(*t);
             // Set again so that the case leaves editing on, whatever the pass did on finding
             // another holder.
             services::config_store::set_value(*t, "qcEnabled", true);
         }},
    };
    for (const auto& c : cases) {
        std::size_t asked = gets();
        c.arrange();
        auto outcome = pass();
        c.undo();
        EXPECT_EQ(outcome, qc::PassOutcome::idle) << c.what;
        // Even a blocked pass reads the service's queue, exactly once, so what is waiting there
        // stays known.
        EXPECT_EQ(gets(), asked + 1) << c.what;
        EXPECT_TRUE(command_lines().empty()) << c.what;
        EXPECT_TRUE(service.requests_to("POST", action_path("ih-4", "ack")).empty()) << c.what;
        EXPECT_EQ(queued_folders(), std::vector<std::string>{local.raw_folder}) << c.what;
        // A slot left taken by an idle pass would keep later runs from starting.
        EXPECT_FALSE(t->qc_state().slot_taken.snapshot()) << c.what;
    }
    // With every check passing, the service's job (earlier in the same priority) runs.
    ASSERT_EQ(pass(), qc::PassOutcome::tried);
    // One pass runs one job, so the local one is still waiting.
    EXPECT_EQ(command_lines().size(), 1u);
}

// The run slot is taken only once a pass has a job: a QC run asked while the pass still reads
// an empty queue starts.
TEST_F(InHouseRunner, APassWithNoJobLeavesTheRunSlotToAQcRunAskedWhileItReadsTheQueue)
{
    // Holds back the answer to the queue read until let_go(), which keeps the pass in the middle
    // of it for as long as the test needs.
    testing_support::PendingAnswer queue_read(
        testing_support::FakeAnswer::json(200, {{"jobs", util::Json::array()}}));
    service.respond("GET", k_queue, queue_read.responder());
    // Clock and heartbeat are set on this thread before the pass begins, so they do not change
    // while the other run is being started.
    t.clock.advance(1s);
    testing_support::beat(t);
    auto passed = std::async(std::launch::async, [&] { return qc::in_house_pass(*t); });
    ASSERT_TRUE(queue_read.asked_within(10s));
    auto started = qc::start_qc_run(*t, shoot.string(), std::nullopt, std::nullopt, true);
    // Let go before anything about the QC run is asserted. A failed ASSERT would leave the test,
    // and the destructor of the future waits for a pass that would never get its answer.
    queue_read.let_go();
    EXPECT_EQ(passed.get(), qc::PassOutcome::idle);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(finished(*started).status, QcRunStatus::done);
    EXPECT_FALSE(t->qc_state().slot_taken.snapshot());
}

// Queuing and taking out each change the same stored list. If one could overwrite the other's
// change, a shoot queued in between would vanish or the one taken out would come back.
TEST_F(InHouseRunner, ShootsQueuedFromOtherThreadsWhileTheRunnerTakesOneOutAreKept)
{
    const std::string taken = raw("Taken").string();
    std::atomic<bool> go{false};
    std::vector<std::thread> queuers;
    constexpr int k_threads = 3;
    constexpr int k_each = 8;
    for (int n = 0; n < k_threads; ++n) {
        queuers.emplace_back([&, n] {
            // The threads spin here until all have been created, so their writes really overlap
            // with the loop below.
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < k_each; ++i) {
                qc::InHouseJob job = queued(fmt::format("Shoot {}-{}", n, i), 0);
                qc::queue_in_house_jobs(*t, {job});
            }
        });
    }
    // Built before the start signal, so the loop below does nothing but queue and take out.
    qc::InHouseJob again = queued("Taken", 0);
    go = true;
    for (int i = 0; i < 20; ++i) {
        qc::queue_in_house_jobs(*t, {again});
        qc::take_out_of_local_queue(*t, taken);
    }
    for (auto& thread : queuers) {
        thread.join();
    }
    auto folders = queued_folders();
    // 3 threads with 8 shoots each make 24, and their names differ, so none can stand in for
    // another.
    EXPECT_EQ(folders.size(), static_cast<std::size_t>(k_threads * k_each));
    EXPECT_EQ(std::count(folders.begin(), folders.end(), taken), 0);
}

// A child that has ended and been reaped: its pid names no process now.
pid_t reaped_child()
{
    pid_t pid = ::fork();
    // The child leaves through _exit so that it runs none of the exit handlers it inherited from
    // the test program.
    if (pid == 0) {
        ::_exit(0);
    }
    // Waiting is what frees the pid. An ended child that nobody has waited for still counts as a
    // process and would look alive.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

std::string this_host()
{
    // Zero-filled and one byte longer than the call may use, so the name is terminated even if it
    // gets cut.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    std::string host(name);
    // Keeps the part before the first dot: "studio.local" gives "studio", and a name without a dot
    // is kept whole.
    return host.substr(0, host.find('.'));
}

TEST(InHouseRunRecord, AnUnfinishedRunOfThisHostWhoseScriptIsGoneAsksToResume)
{
    testing_support::TempDir folder;
    fs::path file = folder / ".palomex-run.json";
    std::string host = this_host();
    std::string shouted = host;
    std::transform(shouted.begin(), shouted.end(), shouted.begin(), ::toupper);
    auto runs = [](util::Json list) { return util::dump_json({{"runs", std::move(list)}}); };
    // A null pid leaves the key out, whereas a null "finished" is written as null, the form that
    // marks a run as unfinished.
    auto entry = [](util::Json host_value, util::Json pid, util::Json finished) {
        util::Json e = {{"host", std::move(host_value)}, {"finished", std::move(finished)}};
        if (!pid.is_null()) {
            e["pid"] = std::move(pid);
        }
        return e;
    };
    // The test's own pid, certain to be alive while the test runs.
    const long long live = ::getpid();
    const long long dead = reaped_child();
    struct Case {
        const char* what;
        std::string text;
        bool resume;
    };
    // An entry asks to resume when its host is this one, its "finished" is null and its pid names
    // no live process. The host is compared without its domain and without regard to capitals. A
    // pid that is missing, below 1 or written as 12.0 cannot name a process and counts as gone.
    // One such entry anywhere in the list is enough. Text that does not parse, or that gives a key
    // twice, asks for nothing.
    const std::vector<Case> cases = {
        {"no pid", runs({entry(host, nullptr, nullptr)}), true},
        {"a pid below 1", runs({entry(host, 0, nullptr)}), true},
        {"a pid that is no integer", runs({entry(host, 12.0, nullptr)}), true},
        {"a dead pid", runs({entry(host, dead, nullptr)}), true},
        {"a live pid", runs({entry(host, live, nullptr)}), false},
        {"the host with a domain and capitals", runs({entry(shouted + ".Example.COM", dead, nullptr)}), true},
        {"finished, even as false", runs({entry(host, dead, false)}), false},
        {"another host", runs({entry("not-" + host, dead, nullptr)}), false},
        {"a host that is no text", runs({entry(7, dead, nullptr)}), false},
        {"a later entry of ours", runs({entry("elsewhere", dead, nullptr), entry(host, dead, nullptr)}),
         true},
        {"no runs", runs(util::Json::array()), false},
        {"runs that are no list", util::dump_json({{"runs", {{"host", host}}}}), false},
        {"not JSON", "{\"runs\": [", false},
        {"a key given twice", "{\"runs\": [], \"runs\": [{\"host\": \"" + host + "\"}]}", false},
    };
    for (const auto& c : cases) {
        write_text(file, c.text);
        EXPECT_EQ(qc::interrupted_run_beside(folder.path()), c.resume) << c.what;
    }

    // What is not a small regular file is not read: missing, a link to a record, a FIFO (never
    // waited for), a huge file.
    fs::remove(file);
    EXPECT_FALSE(qc::interrupted_run_beside(folder.path()));
    // The linked record would ask to resume if read, as the "no pid" case shows, so a false result
    // here is due to the link.
    write_text(folder / "elsewhere.json", runs({entry(host, nullptr, nullptr)}));
    fs::create_symlink(folder / "elsewhere.json", file);
    EXPECT_FALSE(qc::interrupted_run_beside(folder.path()));
    fs::remove(file);
    // Opening a FIFO for reading normally blocks until somebody writes, and nobody does here.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(qc::interrupted_run_beside(folder.path()));
    fs::remove(file);
    std::string huge = runs({entry(host, nullptr, nullptr)});
    // The padding goes in before the last character, where JSON allows blanks, so the record is
    // still valid and only its size can rule it out.
    huge.insert(huge.size() - 1, std::string(qc::k_max_run_record_bytes, ' '));
    write_text(file, huge);
    EXPECT_FALSE(qc::interrupted_run_beside(folder.path()));
    // Covers the FIFO and the huge file together; neither may hold up a pass.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(InHouseRunner, AClaimedJobWithAnInterruptedRunOfOursBesideItResumes)
{
    testing_support::keep_in_house_queue(service, {{"jobs", {service_job("ih-2", 0)}}});
    // Building the job above has already created this RAW folder, so the record can be written
    // straight into it.
    write_text(dropbox / "Shoots/4 Oak/RAW/.palomex-run.json",
               util::dump_json(
                   {{"runs", {{{"host", this_host()}, {"pid", reaped_child()}, {"finished", nullptr}}}}}));
    testing::internal::CaptureStderr();
    ASSERT_EQ(pass(), qc::PassOutcome::tried);
    std::string said = testing::internal::GetCapturedStderr();
    // The job itself does not ask to resume, so the option can only come from the record beside
    // the photos. It follows the categories, which this job names too.
    EXPECT_EQ(command_lines().at(0).back(), "--resume");
    EXPECT_NE(said.find("[in-house] 4 Oak Lane, Leeds has an interrupted run of ours beside it; resuming"),
              std::string::npos)
        << said;
}

} // namespace
