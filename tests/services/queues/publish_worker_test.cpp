// The publish worker over the fake service's publish queue, with a stand-in export script, the
// desktop's stand-ins and the test's clock: the checks and waits of a pass, holding back while
// someone works in Lightroom, the measure and publish phases, and the delivery up to its limit.
#include "platform/notifications.hpp"
#include "platform/secret_store.hpp"
#include "services/app/config_store.hpp"
#include "services/jobs/jobs.hpp"
#include "services/queues/publish_queue.hpp"
#include "services/queues/publish_worker.hpp"
#include "support/desktop_stand_ins.hpp"
#include "support/editing_tools_fixtures.hpp"
#include "support/fake_publish_queue.hpp"
#include "support/fake_service.hpp"
#include "support/lightroom_fixtures.hpp"
#include "support/scoped_process_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <atomic>
#include <cstdlib>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <mutex>

namespace fs = std::filesystem;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using services::publish_queue::run_publish_pass;
using testing_support::RecordedRequest;

namespace {

// Ends in a slash because an item's id and an action are appended, as in "r-1/ack"; the queue
// itself is read at the same path without the slash. Cutting this prefix off a recorded path
// leaves "r-1/ack".
constexpr const char* k_publish_actions = "/api/desktop/publish-queue/";
// The started Lightroom and the focused window share this process id, which is how the worker can
// tell that the window in front is Lightroom's. One more than it stands for some other program.
constexpr pid_t k_publish_lightroom_pid = 4242;

// An empty `id` gives an item that the worker passes over as having none.
util::Json queued_publish_item(const std::string& id, const util::Json& extra = util::Json::object())
{
    // The collection holds the shoot's name, then " - " and the clients; jobs and notices are
    // expected to show just "12 Oak St".
    util::Json job = {{"request_id", id}, {"collection", "12 Oak St - Smith, Jones"}, {"phase", "publish"}};
    // Keys in `extra` replace the defaults of the same name, so {"phase": "review"} turns this
    // into an item of an unknown phase.
    job.update(extra);
    return job;
}

// Everything one pass needs, with the queue as `queue` says (see keep_publish_queue): editing on,
// signed in, Lightroom's plug-in answering, and a stand-in export script.
class PublishStand {
  public:
    // The environment variables and the notification sink belong to the whole process, so two
    // stands must not be alive together: the first one destroyed would take both away from the
    // other. The tests keep each stand in its own scope or loop turn.
    explicit PublishStand(const util::Json& queue)
    {
        // The key and the switch below are both needed before a pass makes any request; without
        // either it returns early with a 10 s wait.
        testing_support::keep_publish_queue(fake, queue);
        services::config_store::set_api_key(*t, "key-1");
        services::config_store::set_value(*t, "qcEnabled", true);
        ::unsetenv("PALOMEX_QC_PYTHON");
        ::setenv("PALOMEX_QC_SCRIPTS", scripts.path().c_str(), 1);
        // Puts a script in place that prints nothing and succeeds, because a pass also stops early
        // when no export script can be found.
        exports_say({});
        // A fresh heartbeat makes the plug-in count as answering. Without it a pass claims nothing
        // and turns to the launcher instead.
        testing_support::beat(t);
        // A display that answers, with another program in front.
        desktop.activity.focus(1, 0ms);
        // Title and text are joined with " | " so that a test can compare a whole notice as one
        // string. The lock lets a notice arrive on a different thread from the one reading the
        // list.
        platform::set_notification_sink([this](std::string_view title, std::string_view body) {
            std::lock_guard lock(m_mutex);
            m_notices.push_back(std::string(title) + " | " + std::string(body));
        });
        hooks.first_wait = 0ms;
        // Takes the place of real sleeping: the wait is noted, the test's clock moves and the
        // worker goes on at once, so a delivery limit of 45 minutes is reached in no time.
        // Returning true means carry on; false would end the worker.
        hooks.sleep = [this](std::chrono::milliseconds wait) {
            {
                // The wait is recorded as requested, before `advance_by` can change it, so
                // sleeps() shows 20 s even where the clock jumps by 2,699 s. The inner scope lets
                // go of the lock before the clock moves.
                std::lock_guard lock(m_mutex);
                m_sleeps.push_back(wait);
            }
            t.clock.advance(advance_by ? advance_by(wait) : wait);
            return true;
        };
    }
    // The sink holds a pointer to this stand, so it is replaced before the members it writes to
    // are destroyed. The variable goes too, as it names a temporary folder that is about to
    // disappear.
    ~PublishStand()
    {
        platform::set_notification_sink({});
        ::unsetenv("PALOMEX_QC_SCRIPTS");
    }
    // The sink and the sleep hook both capture `this`, so a copy would carry a hook that still
    // writes to the original.
    PublishStand(const PublishStand&) = delete;
    PublishStand& operator=(const PublishStand&) = delete;

    // The export prints `lines` and ends with `exit`; every run is recorded.
    void exports_say(const std::vector<std::string>& lines, int exit = 0)
    {
        // A later call replaces the script, so the last one before a pass decides what the export
        // does. The record file gets the arguments of each run, which export_runs() reads back.
        testing_support::put_fake_script(scripts.path(), "export-shoot.py",
                                         {{"stdout", lines}, {"exit", exit}, {"record", runs_file.string()}});
    }
    // What a real export of 3 picks into the shoot's folder prints.
    void exports_three()
    {
        // The worker drops the "[export]" tag and takes its figures from these lines: the
        // destination from the second, and the last one, "3 photos to ...", as the message of its
        // report.
        exports_say({"[export] active source: 12 Oak St - Smith, Jones (3 of 5 rated 2 stars or more)",
                     "[export] destination: " + destination.string(),
                     "[export] 3 photos to " + destination.string()});
    }

    // Someone at this machine with Lightroom's window in front, idle that long.
    void someone_in_lightroom(std::chrono::milliseconds idle)
    {
        // Both halves are needed: a running Lightroom and its window in front. An idle time of
        // 299,999 ms still counts as someone working, 300,000 ms no longer does.
        desktop.lightroom.start(0, k_publish_lightroom_pid);
        desktop.activity.focus(k_publish_lightroom_pid, idle);
    }

    // Runs one pass on the test's own thread and returns the wait before the next: 1 s after
    // turning to an item, even one it couldn't claim, 10 s when there is nothing to do or
    // something holds it back, 900 s when the service has no publish queue.
    std::chrono::milliseconds pass() { return run_publish_pass(*t, hooks); }

    // Requests the service refused are included, so the size counts attempts and not successes.
    std::vector<RecordedRequest> posted(const std::string& id, const std::string& action) const
    {
        return fake.requests_to("POST", k_publish_actions + id + "/" + action);
    }
    // Comparing the whole list with an expected one checks the number of reports and their content
    // in one go.
    std::vector<util::Json> bodies(const std::string& id, const std::string& action) const
    {
        std::vector<util::Json> out;
        for (const auto& r : posted(id, action)) {
            out.push_back(r.json());
        }
        return out;
    }
    // Zero means that the pass stopped before it asked for the queue. Reports to items don't
    // count, since they are POST requests to longer paths.
    std::size_t queue_reads() const { return fake.requests_to("GET", "/api/desktop/publish-queue").size(); }
    // Empty when the script never ran, which is how the tests show that nothing was exported.
    std::vector<util::Json> export_runs() const { return testing_support::recorded_runs(runs_file); }
    std::vector<std::string> notices() const
    {
        // Hands out a copy made under the lock, so the caller can look at it while further notices
        // arrive.
        std::lock_guard lock(m_mutex);
        return m_notices;
    }
    std::vector<std::chrono::milliseconds> sleeps() const
    {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }
    // The id is that of the job, "publish-" before the request id, as in "publish-r-1". The result
    // is empty when the worker recorded no such job.
    std::optional<services::Job> job(const std::string& id)
    {
        // The lock is held until the job has been copied out, so the caller gets a snapshot and
        // later changes need another call.
        auto stored = t->jobs_state().stored.lock();
        for (const auto& job : *stored) {
            if (job.id == id) {
                return job;
            }
        }
        return std::nullopt;
    }

    testing_support::FakeService fake;
    testing_support::TestApp t{fake.origin()};
    testing_support::DesktopStandIns desktop{t};
    testing_support::TempDir scripts;
    testing_support::TempDir shoot;
    // Just a path for the script to print; no photo is written there.
    fs::path destination = shoot / "12 Oak St" / "Photos";
    fs::path runs_file = scripts / "runs.jsonl";
    // Passed to the worker at each pass, so a test may replace a hook after the stand is built.
    services::publish_queue::WorkerHooks hooks;
    // How far the clock moves for a requested wait; the wait itself when unset.
    std::function<std::chrono::milliseconds(std::chrono::milliseconds)> advance_by;

  private:
    // Mutable so that the const readers above can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_notices;
    std::vector<std::chrono::milliseconds> m_sleeps;
};

// `extra` holds what stands beside the jobs. "refuse" maps a request id and an action to the
// status it gets, such as r-3's hold to 503; "deliveries" maps a booking to its answers in order,
// the last of which is repeated when the worker asks again.
util::Json publish_queue_of(util::Json jobs, util::Json extra = util::Json::object())
{
    util::Json state = {{"jobs", std::move(jobs)}};
    state.update(extra);
    return state;
}

// A secret store that counts how often a secret is asked for.
class CountingSecrets final : public platform::SecretStore {
  public:
    util::Result<std::optional<std::string>> get(std::string_view account) override
    {
        // Counted before the lookup, so asking for a secret that isn't there counts as well.
        // Setting and erasing leave the count alone.
        ++reads;
        return m_memory->get(account);
    }
    util::Status set(std::string_view account, std::string_view secret) override
    {
        return m_memory->set(account, secret);
    }
    util::Status erase(std::string_view account) override { return m_memory->erase(account); }

    // Atomic so that a lookup on another thread is counted correctly.
    std::atomic<int> reads{0};

  private:
    // The secrets themselves stay in memory, which keeps the test away from the ones stored on the
    // machine.
    std::unique_ptr<platform::SecretStore> m_memory = platform::make_memory_secret_store();
};

// The stand is ready to work and r-1 is waiting, so each case spoils one condition and a pass that
// went on regardless would show up as a queue read or a claim.
TEST(PublishWorker, ALocalCheckThatFailsStopsThePassBeforeAnyRequest)
{
    struct Case {
        const char* name;
        // Runs on a finished stand, so it overrides what the constructor set up.
        std::function<void(PublishStand&)> arrange;
        // Whether the service hears nothing at all, not even the question of the automation role.
        bool asks_nothing;
    };
    const Case cases[] = {
        {"editing on this Mac is off",
         [](PublishStand& s) { services::config_store::set_value(*s.t, "qcEnabled", false); }, true},
        {"signed out", [](PublishStand& s) { services::config_store::set_api_key(*s.t, ""); }, true},
        {"another Mac holds the role",
         [](PublishStand& s) {
             // The holder's id is another device's, so this Mac has to ask the service before it
             // learns that it must not work on the queue.
             s.fake.keep_automation_device(
                 {{"mode", "normal"}, {"holder", {{"device_id", "studio"}, {"name", "Studio Mac"}}}});
         },
         false},
        {"a QC run is going",
         [](PublishStand& s) { testing_support::record_run(s.t, services::QcRunStatus::running); }, false},
    };
    for (const auto& c : cases) {
        // A new stand for each case, so that requests of an earlier one can't be counted here.
        PublishStand s(publish_queue_of({queued_publish_item("r-1")}));
        c.arrange(s);
        // A failed check isn't final: the pass asks to be run again in 10 s, when the condition
        // may have changed.
        EXPECT_EQ(s.pass(), 10s) << c.name;
        EXPECT_EQ(s.queue_reads(), 0U) << c.name;
        EXPECT_TRUE(s.posted("r-1", "ack").empty()) << c.name;
        if (c.asks_nothing) {
            EXPECT_TRUE(s.fake.requests().empty()) << c.name;
        }
    }

    // No export script anywhere: away from the source tree, whose scripts folder ships one.
    {
        PublishStand s(publish_queue_of({queued_publish_item("r-1")}));
        fs::remove(s.scripts / "export-shoot.py");
        testing_support::TempDir elsewhere;
        // Declared after `elsewhere`, so the former working folder is restored before the
        // temporary one is deleted.
        testing_support::ScopedWorkingFolder working(elsewhere.path());
        EXPECT_EQ(s.pass(), 10s);
        EXPECT_EQ(s.queue_reads(), 0U);
    }

    // With editing on this Mac off, the secret store is not even asked for the key.
    testing_support::FakeService fake;
    testing_support::TestApp t{fake.origin()};
    auto counting = std::make_unique<CountingSecrets>();
    // Taken before the move below, which leaves `counting` empty.
    CountingSecrets& secrets = *counting;
    // The application goes first, so that it isn't running on the old store while that is
    // replaced; init() then builds a new one over the same folder with the counting store.
    t.app.reset();
    t.secrets = std::move(counting);
    t.init(testing_support::TestApp::default_paths(t.root.path()), fake.origin());
    services::config_store::set_api_key(*t, "key-1");
    services::publish_queue::WorkerHooks hooks;
    // Setting up and storing the key may already have asked the store, so the test compares with
    // this count and not with zero.
    const int before = secrets.reads;
    EXPECT_EQ(run_publish_pass(*t, hooks), 10s);
    EXPECT_EQ(secrets.reads, before);
    EXPECT_TRUE(fake.requests().empty());
    // The counterpart that gives the check above its meaning: with the switch on, the same pass
    // does reach the store. How far it gets after that doesn't matter here.
    services::config_store::set_value(*t, "qcEnabled", true);
    (void)run_publish_pass(*t, hooks);
    EXPECT_GT(secrets.reads, before);
}

// A service without the queue is asked again after 15 minutes instead of 10 s and isn't treated as
// a failure, so the log stays empty.
TEST(PublishWorker, TheQueuesAnswerSetsTheWaitAndOnlyAFailureIsLogged)
{
    struct Case {
        const char* name;
        util::Json queue;
        std::chrono::milliseconds wait;
        std::string logged;
    };
    const Case cases[] = {
        {"no publish queue", {{"mode", "missing"}}, 900s, ""},
        {"an empty queue", publish_queue_of(util::Json::array()), 10s, ""},
        {"an error status",
         {{"mode", "broken"}},
         10s,
         "[publish] queue check failed: publish queue returned 500 Internal Server Error\n"},
    };
    for (const auto& c : cases) {
        PublishStand s(c.queue);
        // Capturing starts once the stand is built, so messages from its setup don't get into the
        // comparison.
        testing::internal::CaptureStderr();
        EXPECT_EQ(s.pass(), c.wait) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged) << c.name;
        // One read in each case: a failed one is not repeated within the pass.
        EXPECT_EQ(s.queue_reads(), 1U) << c.name;
    }
    // The exact message comes from reading the reply, so the test looks for the worker's own
    // opening and the name of the field at fault.
    PublishStand garbled(util::Json{{"mode", "garbled"}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(garbled.pass(), 10s);
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged.starts_with("[publish] queue check failed: ")) << logged;
    EXPECT_NE(logged.find("collection"), std::string::npos) << logged;
}

TEST(PublishWorker, SomeoneWorkingInLightroomHoldsEveryItemBackOnceUntilAClaim)
{
    // Three items show two sides of the memory of holds: r-1 and r-2 accept the report and are
    // remembered, while r-3 answers 503 and is not.
    PublishStand s(
        publish_queue_of({{{"request_id", "r-1"}, {"collection", "12 Oak St"}, {"phase", "measure"}},
                          queued_publish_item("r-2"),
                          queued_publish_item("r-3")},
                         {{"refuse", {{"r-3", {{"hold", 503}}}}}}));
    // One millisecond short of the 300 s from which the person counts as away.
    s.someone_in_lightroom(299'999ms);

    testing::internal::CaptureStderr();
    EXPECT_EQ(s.pass(), 10s);
    EXPECT_EQ(s.pass(), 10s);
    // The report that failed is tried again on the next pass; the others are not.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[publish] hold report failed for r-3: hold returned 503 Service Unavailable\n"
              "[publish] hold report failed for r-3: hold returned 503 Service Unavailable\n");
    for (const char* id : {"r-1", "r-2"}) {
        // One body after two passes: the second pass knew that this item had been reported.
        EXPECT_EQ(s.bodies(id, "hold"),
                  (std::vector<util::Json>{{{"reason", "Someone is working in Lightroom"}}}))
            << id;
    }
    EXPECT_EQ(s.posted("r-3", "hold").size(), 2U);
    EXPECT_TRUE(s.posted("r-1", "ack").empty());
    EXPECT_TRUE(s.export_runs().empty());

    // From 300 s of idleness on, the head item is claimed and measured.
    s.someone_in_lightroom(300'000ms);
    // r-1 was on hold a moment ago and is claimed all the same: a hold delays an item, it doesn't
    // drop it.
    EXPECT_EQ(s.pass(), 1s);
    ASSERT_EQ(s.posted("r-1", "ack").size(), 1U);
    ASSERT_EQ(s.posted("r-1", "preview").size(), 1U);

    // The claim forgot every item reported on hold: the next busy pass reports the rest again.
    s.someone_in_lightroom(1ms);
    // r-3's report fails once more here; capturing keeps that expected line out of the test's
    // output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.pass(), 10s);
    (void)testing::internal::GetCapturedStderr();
    // One report before the claim and one after it make two for r-2. r-1 has left the queue since
    // it was measured, so its count stays at one.
    EXPECT_EQ(s.posted("r-2", "hold").size(), 2U);
    EXPECT_EQ(s.posted("r-1", "hold").size(), 1U);
}

// In doubt the answer is no: with an unknown idle time or no focused window the queue goes on, so
// it can't be stuck for good on a desktop that tells too little.
TEST(PublishWorker, LightroomIsInUseOnlyWhileItsWindowHasTheFocusAndTheUserIsThere)
{
    using platform::UserActivity;
    struct Case {
        const char* name;
        bool lightroom_runs;
        // Empty here means that no display answers, which differs from an activity whose window or
        // idle time is unknown.
        std::optional<UserActivity> activity;
        bool in_use;
    };
    const Case cases[] = {
        {"in front, used a moment ago", true, UserActivity{k_publish_lightroom_pid, 299'999ms}, true},
        {"in front, idle for 300 s", true, UserActivity{k_publish_lightroom_pid, 300'000ms}, false},
        {"another program in front", true, UserActivity{k_publish_lightroom_pid + 1, 0ms}, false},
        {"no window in front", true, UserActivity{std::nullopt, 0ms}, false},
        {"an idle time the desktop can't tell", true, UserActivity{k_publish_lightroom_pid, std::nullopt},
         false},
        {"Lightroom not running", false, UserActivity{k_publish_lightroom_pid, 0ms}, false},
    };
    for (const auto& c : cases) {
        PublishStand s(publish_queue_of(util::Json::array()));
        if (c.lightroom_runs) {
            s.desktop.lightroom.start(0, k_publish_lightroom_pid);
        }
        // Set directly rather than through someone_in_lightroom(), which can't express a missing
        // window, an unknown idle time or a missing display.
        s.desktop.activity.set(c.activity);
        EXPECT_EQ(services::publish_queue::lightroom_in_use(*s.t), c.in_use) << c.name;
    }

    // Without a display nobody is at this machine, which the log says once.
    PublishStand s(publish_queue_of(util::Json::array()));
    s.desktop.lightroom.start(0, k_publish_lightroom_pid);
    s.desktop.activity.set(std::nullopt);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(services::publish_queue::lightroom_in_use(*s.t));
    EXPECT_FALSE(services::publish_queue::lightroom_in_use(*s.t));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[publish] no X display answers, so nobody counts as working in Lightroom at this machine\n");
    // Two questions to the desktop but one line in the log: the message is remembered, the answer
    // is not, so a display that appears later is noticed.
    EXPECT_EQ(s.desktop.activity.calls(), 2);
}

TEST(PublishWorker, AMeasureItemIsCountedWithADryRunAndReportedAsAPreview)
{
    // The spaces around the collection must be gone from the script's arguments and from the
    // report. `deliver` and the booking are set to show that the measure phase pays them no
    // attention.
    PublishStand s(publish_queue_of({{{"request_id", "r-1"},
                                      {"collection", " 12 Oak St "},
                                      {"phase", "measure"},
                                      {"min_stars", 3},
                                      {"deliver", true},
                                      {"booking_id", "b-1"}}}));
    // "3 of 5" becomes `eligible` 3 and `total` 5 in the preview, and the last line without its
    // tag becomes `message`.
    s.exports_say(
        {"[export] active source: 12 Oak St (3 of 5 rated 3 stars or more)", "[export] dry run: 3"});
    EXPECT_EQ(s.pass(), 1s);
    // The claim names the phase, so the service learns which of the two kinds of work has begun.
    EXPECT_EQ(s.bodies("r-1", "ack")[0]["phase"], "measure");
    auto runs = s.export_runs();
    ASSERT_EQ(runs.size(), 1U);
    // The whole argument list is compared, order included. "--dry-run" is what keeps measuring
    // from exporting any photo.
    EXPECT_EQ(runs[0]["argv"], (util::Json{(s.scripts / "export-shoot.py").string(), "--min-stars", "3",
                                           "--dry-run", "--collection", "12 Oak St"}));
    EXPECT_EQ(s.bodies("r-1", "preview"), (std::vector<util::Json>{{{"collection", "12 Oak St"},
                                                                    {"eligible", 3},
                                                                    {"message", "dry run: 3"},
                                                                    {"ok", true},
                                                                    {"total", 5}}}));
    // Measuring is no job and tells the user nothing, and it never delivers.
    EXPECT_TRUE(s.t->jobs_state().stored.lock()->empty());
    EXPECT_TRUE(s.notices().empty());
    EXPECT_TRUE(s.fake.requests_to("POST", "/api/desktop/bookings/b-1/deliver").empty());
}

TEST(PublishWorker, AMeasureThatFailsOrCannotBeReportedSaysSo)
{
    // Two failures at once: the script fails, and the service then refuses the report about it.
    PublishStand s(
        publish_queue_of({{{"request_id", "r-1"}, {"collection", "12 Oak St"}, {"phase", "measure"}}},
                         {{"refuse", {{"r-1", {{"preview", 500}}}}}}));
    // With an exit code of 1, the script's last line without its tag is the reason that gets
    // reported.
    s.exports_say({"[export] The catalog has no collections yet"}, 1);
    testing::internal::CaptureStderr();
    // A lost report doesn't stop the worker: it logs one line and moves on after the usual 1 s.
    EXPECT_EQ(s.pass(), 1s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[publish] preview report failed for r-1: preview returned 500 Internal Server Error\n");
    // The failed report carries a reason and no counts. It was sent once, the 500 notwithstanding.
    EXPECT_EQ(s.bodies("r-1", "preview"),
              (std::vector<util::Json>{{{"error", "The catalog has no collections yet"}, {"ok", false}}}));
}

TEST(PublishWorker, APublishItemIsExportedAsAJobReportedAndDeliveredOnceTheServiceStopsWaiting)
{
    // The service first answers 409 with `waiting`, then confirms. A 409 would otherwise be a
    // refusal, so this shows that the flag outweighs the status.
    PublishStand s(publish_queue_of(
        {queued_publish_item("r-1", {{"booking_id", "b-1"}, {"deliver", true}, {"require_payment", false}})},
        {{"deliveries",
          {{"b-1",
            {{{"status", 409}, {"json", {{"waiting", true}, {"error", "Uploading 3 of 24"}}}},
             {{"status", 200}, {"json", {{"delivered", true}, {"photos", 3}}}}}}}}}));
    s.exports_three();
    EXPECT_EQ(s.pass(), 1s);

    EXPECT_EQ(s.bodies("r-1", "ack")[0]["phase"], "publish");
    // The item has no `min_stars`, so 2 is used. The script gets the collection's full name,
    // clients included, because that is what the catalog knows it by.
    EXPECT_EQ(s.export_runs().at(0)["argv"],
              (util::Json{(s.scripts / "export-shoot.py").string(), "--min-stars", "2", "--collection",
                          "12 Oak St - Smith, Jones"}));
    // The job ran with its caption while the photos were exported.
    bool captioned = false;
    // The caption is cleared when the job ends, so it can't be read from the stored job
    // afterwards. Each update carries a list of jobs, and one match among them is enough.
    for (const auto& event : s.t.shell.events_named("jobs:update")) {
        for (const auto& job : event.payload) {
            captioned = captioned || (job["id"] == "publish-r-1" && job["status"] == "running" &&
                                      job["caption"] == "exporting the picks");
        }
    }
    EXPECT_TRUE(captioned);
    auto job = s.job("publish-r-1");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->kind, services::JobKind::publishing);
    EXPECT_EQ(job->status, services::JobStatus::done);
    // The part of the collection's name before " - ", which the notices use as well.
    EXPECT_EQ(job->shoot, "12 Oak St");
    EXPECT_EQ(job->booking_id, "b-1");
    EXPECT_EQ(job->collection, "12 Oak St - Smith, Jones");
    // The delivery that went through is on the export's record, for the shoot's row to keep.
    EXPECT_EQ(job->summary, "3 photos delivered to the client");
    EXPECT_EQ(job->folder, s.destination.string());
    EXPECT_EQ(job->caption, std::nullopt);

    EXPECT_EQ(s.bodies("r-1", "done"),
              (std::vector<util::Json>{{{"destination", s.destination.string()},
                                        {"exported", 3},
                                        {"message", "3 photos to " + s.destination.string()},
                                        {"ok", true}}}));
    auto asked = s.fake.requests_to("POST", "/api/desktop/bookings/b-1/deliver");
    ASSERT_EQ(asked.size(), 2U);
    // `expected` is the number of photos just exported, so the service can compare it with what
    // has been uploaded. The second request repeats it, and the item's `require_payment` is passed
    // on under the service's own spelling.
    EXPECT_EQ(asked[1].body, R"({"expected":3,"requirePayment":false})");
    // One 20 s wait for two requests: the worker sleeps between attempts and not after the one
    // that succeeds.
    EXPECT_EQ(s.sleeps(), std::vector<std::chrono::milliseconds>{20s});
    EXPECT_EQ(s.bodies("r-1", "delivered"), (std::vector<util::Json>{{{"aryeo", false}, {"ok", true}}}));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Exported | 12 Oak St \u00b7 3 photos exported",
                                                     "Delivered | 12 Oak St \u00b7 sent to the client"}));
    // Only the head of the queue, which has now left it, was worked on; reports come in order.
    std::vector<std::string> order;
    // The delivery itself goes to the booking's path, so the prefix filters it out and the order
    // of the item's reports remains.
    for (const auto& r : s.fake.requests()) {
        if (r.path.starts_with(k_publish_actions)) {
            order.push_back(r.path.substr(std::string(k_publish_actions).size()));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"r-1/ack", "r-1/done", "r-1/delivered"}));
    // The queue is empty now, hence 10 s; an item still in it would have been taken up again and
    // given 1 s.
    EXPECT_EQ(s.pass(), 10s);
}

TEST(PublishWorker, WithoutABookingADeliveryOrAnExportNothingIsDelivered)
{
    struct Case {
        const char* name;
        util::Json item;
        int exit;
        std::string summary_or_error;
        std::string notice;
    };
    const Case cases[] = {
        {"deliver without a booking", queued_publish_item("r-1", {{"deliver", true}}), 0, "3 photos exported",
         "Exported | 12 Oak St \u00b7 3 photos exported"},
        {"a booking not to deliver", queued_publish_item("r-1", {{"booking_id", "b-1"}}), 0,
         "3 photos exported", "Exported | 12 Oak St \u00b7 3 photos exported"},
        {"a failed export", queued_publish_item("r-1", {{"booking_id", "b-1"}, {"deliver", true}}), 1,
         "No photo of 12 Oak St is rated 2 stars or more",
         "Couldn't export | 12 Oak St \u00b7 No photo of 12 Oak St is rated 2 stars or more"},
    };
    for (const auto& c : cases) {
        // The service would confirm a delivery at once, so the lack of a request is the worker's
        // decision and not a refusal.
        PublishStand s(
            publish_queue_of({c.item}, {{"deliveries", {{"b-1", {{{"json", {{"delivered", true}}}}}}}}}));
        if (c.exit == 0) {
            s.exports_three();
        } else {
            // One line of the script ends up in three places: the job's error, the done report and
            // the notice.
            s.exports_say({"[export] No photo of 12 Oak St is rated 2 stars or more"}, c.exit);
        }
        EXPECT_EQ(s.pass(), 1s) << c.name;
        auto job = s.job("publish-r-1");
        ASSERT_TRUE(job) << c.name;
        if (c.exit == 0) {
            EXPECT_EQ(job->status, services::JobStatus::done) << c.name;
            EXPECT_EQ(job->summary, c.summary_or_error) << c.name;
            EXPECT_EQ(s.bodies("r-1", "done").at(0)["ok"], true) << c.name;
        } else {
            EXPECT_EQ(job->status, services::JobStatus::failed) << c.name;
            EXPECT_EQ(job->error, c.summary_or_error) << c.name;
            EXPECT_EQ(s.bodies("r-1", "done"),
                      (std::vector<util::Json>{{{"error", c.summary_or_error}, {"ok", false}}}))
                << c.name;
        }
        // The list has one entry, so skipping the delivery is not announced to the user.
        EXPECT_EQ(s.notices(), std::vector<std::string>{c.notice}) << c.name;
        EXPECT_TRUE(s.fake.requests_to("POST", "/api/desktop/bookings/b-1/deliver").empty()) << c.name;
        EXPECT_TRUE(s.posted("r-1", "delivered").empty()) << c.name;
    }
}

TEST(PublishWorker, ADeliveryTheServiceKeepsWaitingOnGivesUpOnlyAfter2700Seconds)
{
    // The clock moves `first` on the first wait (still within the limit, counted in whole
    // seconds), then `then`, which reaches 2,700 s.
    struct Case {
        const char* name;
        std::chrono::milliseconds first;
        std::chrono::milliseconds then;
    };
    const Case cases[] = {
        {"2,699 s, then 1 s", 2699s, 1s},
        {"2,699.5 s, then half a second", 2'699'500ms, 500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The single answer is repeated for as long as the worker asks. It comes with status 200,
        // which doesn't make it a confirmation while `waiting` is set.
        PublishStand s(publish_queue_of(
            {queued_publish_item("r-1", {{"booking_id", "b-1"}, {"deliver", true}})},
            {{"deliveries",
              {{"b-1", {{{"status", 200}, {"json", {{"waiting", true}, {"error", "Uploading"}}}}}}}}}));
        s.exports_three();
        int waited = 0;
        // Counts the waits so that the first moves the clock close to the limit and the second
        // takes it there, whatever wait was requested.
        s.advance_by = [&waited, &c](std::chrono::milliseconds) { return ++waited == 1 ? c.first : c.then; };
        EXPECT_EQ(s.pass(), 1s);
        // The limit is checked after an answer. The requests come at 0 s, at 2,699 s, which is
        // still within it, and at 2,700 s, after which the worker gives up. In the second case
        // 2,699.5 s counts as 2,699; rounding it up would end after two requests.
        EXPECT_EQ(s.fake.requests_to("POST", "/api/desktop/bookings/b-1/deliver").size(), 3U);
        EXPECT_EQ(s.sleeps(), (std::vector<std::chrono::milliseconds>{20s, 20s}));
        // The reason in the last waiting answer becomes the reason for the failure.
        EXPECT_EQ(s.bodies("r-1", "delivered"),
                  (std::vector<util::Json>{{{"error", "Uploading"}, {"ok", false}}}));
        // The last notice, since the one about the export came before it.
        EXPECT_EQ(s.notices().back(), "Couldn't deliver | 12 Oak St \u00b7 Uploading");
        // The job was finished before the delivery began; a delivery that never went through
        // leaves it as the export left it.
        EXPECT_EQ(s.job("publish-r-1")->status, services::JobStatus::done);
        EXPECT_EQ(s.job("publish-r-1")->summary, "3 photos exported");
    }
}

TEST(PublishWorker, OnlyAConfirmedDeliveryIsReportedAsDelivered)
{
    using Reply = std::pair<int, util::Json>;
    struct Case {
        const char* name;
        // Given out in order, one for each request, so `asked` also shows that the worker stopped
        // at the first answer that wasn't a wait.
        std::vector<Reply> replies;
        util::Json delivered;
        std::size_t asked;
    };
    const Case cases[] = {
        {"a wait without a reason is still a wait",
         {{200, {{"waiting", true}}},
          {202, {{"waiting", true}, {"error", ""}}},
          {200, {{"delivered", true}}}},
         {{"aryeo", false}, {"ok", true}},
         3},
        {"through the delivery platform", {{200, {{"aryeo", true}}}}, {{"aryeo", true}, {"ok", true}}, 1},
        {"a success that confirms nothing",
         {{200, util::Json::object()}},
         {{"error", "The service didn't confirm the delivery"}, {"ok", false}},
         1},
        {"a refusal with its reason",
         {{422, {{"error", "The booking isn't paid for"}}}},
         {{"error", "The booking isn't paid for"}, {"ok", false}},
         1},
        {"a refusal with a blank reason",
         {{502, {{"error", ""}}}},
         {{"error", "Deliver returned 502 Bad Gateway"}, {"ok", false}},
         1},
    };
    for (const auto& c : cases) {
        // Turns the short pairs into the form the fake service keeps its answers in.
        util::Json answers = util::Json::array();
        for (const auto& [status, json] : c.replies) {
            answers.push_back({{"status", status}, {"json", json}});
        }
        PublishStand s(
            publish_queue_of({queued_publish_item("r-1", {{"booking_id", "b-1"}, {"deliver", true}})},
                             {{"deliveries", {{"b-1", answers}}}}));
        s.exports_three();
        EXPECT_EQ(s.pass(), 1s) << c.name;
        EXPECT_EQ(s.fake.requests_to("POST", "/api/desktop/bookings/b-1/deliver").size(), c.asked) << c.name;
        EXPECT_EQ(s.bodies("r-1", "delivered"), (std::vector<util::Json>{c.delivered})) << c.name;
        // The expected report also decides the expected notice, so what the user reads and what
        // the service is told can't drift apart unnoticed.
        bool ok = c.delivered["ok"].get<bool>();
        EXPECT_EQ(s.notices().back(),
                  ok ? "Delivered | 12 Oak St \u00b7 sent to the client"
                     : "Couldn't deliver | 12 Oak St \u00b7 " + c.delivered["error"].get<std::string>())
            << c.name;
    }

    // A wait without a reason that outlasts the limit still says why the shoot was not delivered.
    PublishStand s(publish_queue_of({queued_publish_item("r-1", {{"booking_id", "b-1"}, {"deliver", true}})},
                                    {{"deliveries", {{"b-1", {{{"json", {{"waiting", true}}}}}}}}}));
    s.exports_three();
    // The first wait uses up the whole limit, so the second answer is the last. As it has no
    // reason, the worker words one itself: 2,700 s are 45 minutes.
    s.advance_by = [](std::chrono::milliseconds) -> std::chrono::milliseconds { return 2700s; };
    EXPECT_EQ(s.pass(), 1s);
    EXPECT_EQ(s.bodies("r-1", "delivered"),
              (std::vector<util::Json>{
                  {{"error", "The service was still waiting to deliver after 45 minutes"}, {"ok", false}}}));
}

TEST(PublishWorker, AnItemThatIsNotClaimedOrWhosePhaseIsUnknownIsLeftAlone)
{
    // Without an id the log can point to the item only by its collection and phase.
    const std::string passed_over =
        "[publish] the queue's reply: passed over an item that has no id (collection \"12 Oak St - Smith, "
        "Jones\", phase publish)\n";
    struct Case {
        const char* name;
        util::Json items;
        util::Json refuse;
        std::string logged;
        std::size_t claims;
    };
    // A 409 to a claim is the normal outcome when another Mac was quicker and isn't logged; a 500
    // is. An unknown phase is noticed before the claim, so the item isn't taken from a Mac that
    // may know it.
    const Case cases[] = {
        {"taken by another Mac", {queued_publish_item("r-1")}, {{"r-1", {{"ack", 409}}}}, "", 1},
        {"a claim the service fails",
         {queued_publish_item("r-1")},
         {{"r-1", {{"ack", 500}}}},
         "[publish] could not claim r-1: ack returned 500 Internal Server Error\n",
         1},
        {"an unknown phase",
         {queued_publish_item("r-1", {{"phase", "review"}})},
         util::Json::object(),
         "[publish] unknown phase review on r-1\n",
         0},
        {"an item without an id ahead of it",
         {queued_publish_item(""), queued_publish_item("r-1")},
         {{"r-1", {{"ack", 409}}}},
         passed_over,
         1},
    };
    for (const auto& c : cases) {
        PublishStand s(publish_queue_of(c.items, {{"refuse", c.refuse}}));
        testing::internal::CaptureStderr();
        // The wait is 1 s even when nothing was claimed, since the queue did have an item.
        EXPECT_EQ(s.pass(), 1s) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged) << c.name;
        EXPECT_EQ(s.posted("r-1", "ack").size(), c.claims) << c.name;
        EXPECT_TRUE(s.export_runs().empty()) << c.name;
        EXPECT_TRUE(s.t->jobs_state().stored.lock()->empty()) << c.name;
    }

    // An item without an id is named once, not at every pass, and is not held back either.
    PublishStand s(publish_queue_of({queued_publish_item(""), queued_publish_item("r-1")},
                                    {{"refuse", {{"r-1", {{"ack", 409}}}}}}));
    // Three passes share one capture: two try to claim r-1, and the third finds someone in
    // Lightroom. The item without an id must appear in the log once for all of them.
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.pass(), 1s);
    EXPECT_EQ(s.pass(), 1s);
    s.someone_in_lightroom(1ms);
    EXPECT_EQ(s.pass(), 10s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), passed_over);
    EXPECT_EQ(s.posted("r-1", "ack").size(), 2U);
    // The one item with an id was put on hold, and the log above shows no failed report for the
    // other.
    EXPECT_EQ(s.posted("r-1", "hold").size(), 1U);
}

TEST(PublishWorker, AReplyOfManyItemsWithoutAnIdIsOneLineOfTheLog)
{
    // The usable item comes last, behind 3,000 without an id, so the worker has to get past all of
    // them to claim it.
    util::Json items = util::Json::array();
    for (int i = 0; i < 3000; ++i) {
        items.push_back(queued_publish_item("", {{"collection", fmt::format("{} Oak St", i)}}));
    }
    items.push_back(queued_publish_item("r-1"));
    PublishStand s(publish_queue_of(items, {{"refuse", {{"r-1", {{"ack", 409}}}}}}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.pass(), 1s);
    // The second pass reads the same reply and adds nothing to the log.
    EXPECT_EQ(s.pass(), 1s);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "[publish] the queue's reply: passed over 3000 items that have no id (the first: collection \"0 "
        "Oak St\", phase publish)\n");
    EXPECT_EQ(s.posted("r-1", "ack").size(), 2U);
}

TEST(PublishWorker, NothingIsClaimedUntilLightroomsPlugInAnswers)
{
    PublishStand s(publish_queue_of({queued_publish_item("r-1")}));
    // Overwrites the constructor's fresh heartbeat with one an hour old, which no longer counts as
    // an answer.
    testing_support::write_plugin_file(s.t, "lr_heartbeat.txt", std::chrono::hours(1));
    EXPECT_EQ(s.pass(), 10s);
    // The pass doesn't just wait: it calls on the launcher once, so that a later pass can find the
    // plug-in running.
    EXPECT_EQ(s.desktop.launcher.calls().size(), 1U);
    EXPECT_TRUE(s.posted("r-1", "ack").empty());
}

TEST(PublishWorker, TheThreadWaitsFirstThenBetweenPassesAndEndsWithTheApplication)
{
    PublishStand s(util::Json{{"mode", "missing"}});
    // Replaces the stand's wait of zero, so that the first wait can be told from those between
    // passes.
    s.hooks.first_wait = 20s;
    std::vector<std::chrono::milliseconds> waits;
    // Returning false at the third wait is what ends the worker, as the application's end would.
    s.hooks.sleep = [&waits](std::chrono::milliseconds wait) {
        waits.push_back(wait);
        return waits.size() < 3;
    };
    // Runs on the test's own thread and returns once the hook says stop; a hook that kept
    // returning true would hang the test here.
    services::publish_queue::publish_worker(*s.t, s.hooks);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{20s, 900s, 900s}));
    // A pass follows the first and the second wait. The third was cut short, so no pass came after
    // it.
    EXPECT_EQ(s.queue_reads(), 2U);
}

} // namespace
