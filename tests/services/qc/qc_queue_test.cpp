// The service's QC queue: the client's requests and replies, and the poller's passes against the
// fake service with the stand-in run-qc.py.
#include "platform/notifications.hpp"
#include "services/account/auth.hpp"
#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/jobs/jobs.hpp"
#include "services/qc/qc_queue.hpp"
#include "services/qc/qc_run.hpp"
#include "services/queues/qc_queue_poller.hpp"
#include "support/desktop_stand_ins.hpp"
#include "support/editing_tools_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/fake_qc_queue.hpp"
#include "support/lightroom_fixtures.hpp"
#include "support/qc_run_fixtures.hpp"
#include "util/paths.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <stdexcept>

namespace fs = std::filesystem;
namespace qc = services::photo_qc;
using services::QcRunStatus;
using testing_support::eventually;
using testing_support::FakeAnswer;
using testing_support::write_text;

namespace {

TEST(QcQueueReply, IsReadStrictly)
{
    // Keys the reader does not know ("extra", "page") are passed over, and a null delivery_id
    // reads the same as one left out.
    auto read = qc::read_queue_response(
        R"({"shoots": [{"booking_id": "b1", "dropbox_folder_path": "/Shoots/A", "delivery_id": null, "extra": 1},
                       {"booking_id": "b2", "delivery_id": "d2", "dropbox_folder_path": "B", "collection_name": "B c"}],
            "page": 1})");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->shoots.size(), 2u);
    EXPECT_EQ(read->shoots[0], (qc::QueuedShoot{"b1", std::nullopt, "/Shoots/A", std::nullopt}));
    EXPECT_EQ(read->shoots[1], (qc::QueuedShoot{"b2", "d2", "B", "B c"}));
    EXPECT_TRUE(qc::read_queue_response(R"({"shoots": []})")->shoots.empty());
    // Each of these fails the reply as a whole; a shoot with a missing or mistyped field is not
    // skipped in favour of the others. A key given twice is refused too, rather than letting one
    // of the two lists win.
    for (const char* bad :
         {R"({})", R"({"shoots": {}})", R"({"shoots": [{"dropbox_folder_path": "A"}]})",
          R"({"shoots": [{"booking_id": 7, "dropbox_folder_path": "A"}]})",
          R"({"shoots": [{"booking_id": "b", "dropbox_folder_path": "A", "collection_name": 3}]})",
          R"({"shoots": [], "shoots": []})", "[]", "not json"}) {
        EXPECT_FALSE(qc::read_queue_response(bad)) << bad;
    }
}

TEST(QcQueueReply, NamesAShootByItsCollectionElseItsFolder)
{
    struct Case {
        std::optional<std::string> collection;
        std::string folder;
        std::string name;
    };
    // A collection name with anything but blanks in it is used exactly as it came, outer blanks
    // included. Otherwise the last part of the folder path that is not empty is taken, so trailing
    // and doubled slashes do not matter, and a path without such a part falls back to "A
    // delivery".
    const std::vector<Case> cases = {
        {"  12 Elm Road - Client  ", "/x/y", "  12 Elm Road - Client  "},
        {"   ", "/Shoots/4 Oak Lane/", "4 Oak Lane"},
        {std::nullopt, "Shoots//5 Ash Way", "5 Ash Way"},
        {std::nullopt, "/", "A delivery"},
        {std::nullopt, "", "A delivery"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qc::queued_shoot_name({"b", std::nullopt, c.folder, c.collection}), c.name) << c.folder;
    }
}

TEST(QcQueueClient, ReadsTheQueueAndPostsActionsUnderCleanedIds)
{
    testing_support::FakeService service;
    testing_support::TestApp t(service.origin());
    struct Case {
        const char* mode;
        // Empty together with an empty failure means the service has no QC queue. That is a
        // successful answer without a value, kept apart from an answer that could not be read.
        std::optional<std::size_t> shoots;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"normal", 1, ""},
        {"missing", std::nullopt, ""},
        {"broken", std::nullopt, "queue returned 500 Internal Server Error"},
        {"garbled", std::nullopt, "missing field `shoots`"},
    };
    for (const auto& c : cases) {
        testing_support::keep_qc_queue(
            service,
            {{"mode", c.mode}, {"shoots", {{{"booking_id", "b/1 x"}, {"dropbox_folder_path", "A"}}}}});
        auto fetched = qc::fetch_qc_queue(*t, "key-9");
        // The failure is looked for within the sentence, since the sentence may say more than the
        // part that matters here.
        if (!c.failure.empty()) {
            ASSERT_FALSE(fetched) << c.mode;
            EXPECT_NE(fetched.error().sentence().find(c.failure), std::string::npos)
                << fetched.error().sentence();
        } else {
            ASSERT_TRUE(fetched) << c.mode << ": " << fetched.error().sentence();
            // Two layers are told apart: the result says whether the service answered usefully,
            // and the optional inside it whether there is a queue at all.
            EXPECT_EQ(fetched->has_value(), c.shoots.has_value()) << c.mode;
            if (*fetched) {
                EXPECT_EQ((*fetched)->shoots.size(), *c.shoots);
            }
        }
    }
    EXPECT_EQ(service.requests_to("GET", "/api/desktop/qc-queue").at(0).header("x-api-key"), "key-9");

    // Only letters, digits and "-" of an id go into the path.
    ASSERT_TRUE(qc::post_qc_queue_action(*t, "key-9", "b/1 x", "ack", util::Json::object()));
    auto acks = service.requests_to("POST", "/api/desktop/qc-queue/b1x/ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].body, "{}");
    // From here on the fake service refuses the claim of b1x, so that the status line of a refusal
    // can be seen in the sentence.
    testing_support::keep_qc_queue(
        service,
        {{"ack_refused", {"b1x"}}, {"shoots", {{{"booking_id", "b1x"}, {"dropbox_folder_path", "A"}}}}});
    EXPECT_EQ(qc::post_qc_queue_action(*t, "key-9", "b1x", "ack", util::Json::object()).error().sentence(),
              "ack returned 409 Conflict");
    // Nothing of "../" is left after cleaning. The call is refused before any request is made, as
    // a path with an empty id would otherwise be posted to; the check below looks for just that
    // path.
    EXPECT_EQ(qc::post_qc_queue_action(*t, "key-9", "../", "done", util::Json::object()).error().sentence(),
              "That queue entry has no id the service can take.");
    EXPECT_TRUE(service.requests_to("POST", "/api/desktop/qc-queue//done").empty());
}

TEST(QcQueueFolder, IsAShootFolderInsideDropboxNeverDropboxItself)
{
    testing_support::TempDir home;
    fs::path dropbox = home / "Dropbox";
    fs::create_directories(dropbox / "Shoots" / "A");
    fs::create_directories(home / "Elsewhere");
    // By its name this link lies inside Dropbox, but what it leads to does not.
    fs::create_directory_symlink(home / "Elsewhere", dropbox / "Link");
    // A link that leads nowhere yet could later be made to lead anywhere; one that leads to
    // itself cannot be followed at all.
    fs::create_symlink(home / "nowhere", dropbox / "Dangling");
    fs::create_symlink(dropbox / "Loop", dropbox / "Loop");
    const std::string root = dropbox.string();
    EXPECT_EQ(qc::queued_shoot_folder(root, "/Shoots/A").value(), dropbox / "Shoots" / "A");
    // Cleaning takes ".." out of the text, so "..A" becomes "A" and the path ends at the same
    // folder as the line before.
    EXPECT_EQ(qc::queued_shoot_folder(root, "Shoots/..A").value(), dropbox / "Shoots" / "A");
    // Cleaned, each of these is Dropbox itself ("../x" cleaned is "/x", outside it).
    for (const char* whole : {"", "/", "..", "../..", "./", "../Shoots/A"}) {
        auto refused = qc::queued_shoot_folder(root, whole);
        ASSERT_FALSE(refused) << whole;
        EXPECT_EQ(refused.error(),
                  fmt::format("The queued folder \"{}\" isn't a shoot folder inside Dropbox", whole))
            << whole;
    }
    // Links are followed before a path is judged, also when the part after the link does not
    // exist. A link that cannot be followed to an end counts as leading out.
    for (const char* out : {"Link/x", "Dangling", "Dangling/x", "Loop/x"}) {
        auto refused = qc::queued_shoot_folder(root, out);
        // An accepted folder has no error to read, so it is turned into a word that makes the
        // comparison fail with a readable message.
        EXPECT_EQ(refused ? std::string("accepted") : refused.error(),
                  fmt::format("The queued folder \"{}\" leads out of the Dropbox folder", out));
    }
    // A shoot folder not made yet is still a folder inside Dropbox.
    EXPECT_EQ(qc::queued_shoot_folder(root, "Shoots/B/Photos").value(), dropbox / "Shoots" / "B" / "Photos");
    // An empty root stands for a Dropbox folder that was not found, and it is refused before the
    // queued path matters.
    EXPECT_EQ(qc::queued_shoot_folder("", "Shoots/A").error(),
              "Couldn't find the Dropbox folder on this computer");
    // Doubled slashes, a trailing slash and "." make no difference to the comparison, but a folder
    // inside the other is a different folder. A run on a Photos folder is for that reason not a
    // run on its shoot folder.
    EXPECT_TRUE(util::same_folder("/a//b/", "/a/./b"));
    EXPECT_FALSE(util::same_folder("/a/b", "/a/b/Photos"));
}

class QcQueuePass : public testing::Test, protected testing_support::QcRunFixture {
  protected:
    // Without this setting a pass stops before it asks for the queue, so every test of this class
    // would see an idle poller.
    QcQueuePass() { services::config_store::set_value(*t, "qcEnabled", true); }

    // Sets what the fake service lists. The second argument adds its behaviour, such as "mode",
    // "ack_refused" or "done_refused"; a "shoots" key in it would be overwritten by the first
    // argument.
    void queue(util::Json shoots, util::Json more = util::Json::object())
    {
        more["shoots"] = std::move(shoots);
        testing_support::keep_qc_queue(service, more);
    }

    std::vector<std::string> waiting_names()
    {
        std::vector<std::string> names;
        for (const auto& waiting : t->jobs_state().waiting.snapshot()) {
            names.push_back(waiting.name);
        }
        return names;
    }

    // Counts the claims made under any id, including those the service refused.
    std::size_t acks() const
    {
        std::size_t count = 0;
        for (const auto& r : service.requests()) {
            count += r.path.ends_with("/ack") ? 1 : 0;
        }
        return count;
    }

    // The run of a started shoot, finished.
    services::QcRun only_run()
    {
        auto runs = qc::qc_runs_snapshot(*t);
        EXPECT_EQ(runs.size(), 1u);
        return runs.empty() ? services::QcRun{} : finished(runs[0].id);
    }
};

TEST_F(QcQueuePass, AShootThatCannotStartIsReportedAndTheNextOneStarts)
{
    fs::create_directories(dropbox / "Empty Shoot");
    // The first folder exists but holds no JPEG, so its start fails after the claim. The second
    // shoot has to start within the same pass.
    queue({{{"booking_id", "bk-1"}, {"delivery_id", "dl-1"}, {"dropbox_folder_path", "/Empty Shoot"}},
           {{"booking_id", "bk-2"},
            {"delivery_id", "dl-2"},
            {"dropbox_folder_path", "/12 Elm Road"},
            {"collection_name", "12 Elm Road, Hove - Client 7"}}});
    EXPECT_EQ(qc::qc_queue_tick(*t), qc::k_queue_next);
    EXPECT_EQ(t->qc_state().queue_available.snapshot(), services::QueueAvailability::yes);
    // Both stay in the waiting list, the failed one included. The first has no collection name and
    // goes by its folder.
    EXPECT_EQ(waiting_names(), (std::vector<std::string>{"Empty Shoot", "12 Elm Road, Hove - Client 7"}));

    // Claimed and reported under their delivery ids, in order.
    std::vector<std::string> posted;
    // Claims and reports are read from one list of requests, because their order matters: a shoot
    // is claimed before its start is tried, and the failed one is reported before the next is
    // claimed.
    for (const auto& r : service.requests()) {
        if (r.method == "POST") {
            posted.push_back(r.path);
        }
    }
    EXPECT_EQ(posted,
              (std::vector<std::string>{"/api/desktop/qc-queue/dl-1/ack", "/api/desktop/qc-queue/dl-1/done",
                                        "/api/desktop/qc-queue/dl-2/ack"}));
    std::string no_jpegs = "No JPEGs in " + (dropbox / "Empty Shoot").string();
    // A start that fails is reported like a run's end, with ok false, both counts at zero and the
    // start's own sentence as the error. The text is built with dump_json so that the path in it
    // is escaped as in the real body.
    EXPECT_EQ(service.requests_to("POST", "/api/desktop/qc-queue/dl-1/done")[0].body,
              util::dump_json({{"corrected", 0}, {"error", no_jpegs}, {"ok", false}, {"reverted", 0}}));
    auto run = only_run();
    EXPECT_EQ(run.booking_id, "bk-2");
    EXPECT_EQ(run.shoot, "12 Elm Road, Hove - Client 7");
    EXPECT_FALSE(run.dry_run);
    std::vector<std::string> argv = testing_support::recorded_runs(record).at(0)["argv"];
    // "--collection" stands second to last, so its value ends the command line and no "--dry-run"
    // follows: a queued shoot is run for real.
    EXPECT_EQ(argv.at(argv.size() - 2), "--collection");
    EXPECT_EQ(notices().at(0),
              (std::pair<std::string, std::string>{"Photo QC needs attention", "Empty Shoot: " + no_jpegs}));
    // The notice cuts the name at its first comma, while the record above keeps "12 Elm Road, Hove
    // - Client 7" in full.
    EXPECT_EQ(notices().at(1),
              (std::pair<std::string, std::string>{"Straightening with the editing tools", "12 Elm Road"}));
    // The run's end goes to the queue under the booking id.
    ASSERT_TRUE(
        service.wait_for_requests("POST", "/api/desktop/qc-queue/bk-2/done", std::chrono::seconds(10)));
}

TEST_F(QcQueuePass, AShootStaysListedUntilARealRunOnItsFolderIsDone)
{
    fs::path go = t.root / "go";
    // The script ends once "go" exists. The file is written before the test run, which therefore
    // ends by itself, and removed afterwards so that the real run stays open until the test lets
    // it go.
    script({{"wait_for", go.string()}});
    queue({{{"booking_id", "bk-2"}, {"dropbox_folder_path", "12 Elm Road"}}});
    // A test run of the folder does not count.
    write_text(go, "");
    auto test_run = qc::start_qc_run(*t, shoot.string(), std::nullopt, std::nullopt, true);
    ASSERT_TRUE(test_run) << test_run.error();
    finished(*test_run);
    fs::remove(go);

    // The clock is moved on by hand between starts, because a run's id is made from the time and
    // two starts in the same moment would share one.
    t.clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(qc::qc_queue_tick(*t), qc::k_queue_next);
    // The finished test run on the same folder did not keep the shoot from being claimed.
    EXPECT_EQ(acks(), 1u);
    // While its run goes on, the shoot stays listed and nothing more is claimed.
    t.clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(qc::qc_queue_tick(*t), qc::k_queue_next);
    EXPECT_EQ(acks(), 1u);
    EXPECT_EQ(waiting_names(), (std::vector<std::string>{"12 Elm Road"}));
    write_text(go, "");
    auto runs = qc::qc_runs_snapshot(*t);
    EXPECT_EQ(finished(runs.at(0).id).status, QcRunStatus::done);
    // The service has not taken it off its queue (its "done" is not answered): it is no longer
    // listed here all the same.
    service.answer("POST", "/api/desktop/qc-queue/bk-2/done", FakeAnswer::text(500, "later"));
    // The service still lists the shoot, yet a real run on its folder is done on this computer.
    // The pass therefore drops it from the waiting list and does not claim it a second time, which
    // the unchanged count of one shows.
    EXPECT_EQ(qc::qc_queue_tick(*t), qc::k_queue_next);
    EXPECT_TRUE(waiting_names().empty());
    EXPECT_EQ(acks(), 1u);
}

TEST_F(QcQueuePass, ARunOnThePhotosFolderLeavesTheShootListed)
{
    // With its JPEGs moved down into Photos, the shoot folder has none of its own, and the run
    // falls back to the Photos folder.
    fs::create_directories(shoot / "Photos");
    for (const auto& entry : fs::directory_iterator(shoot)) {
        if (entry.is_regular_file()) {
            fs::rename(entry.path(), shoot / "Photos" / entry.path().filename());
        }
    }
    // The service keeps listing it.
    queue({{{"booking_id", "bk-2"}, {"dropbox_folder_path", "12 Elm Road"}}}, {{"done_refused", {"bk-2"}}});
    EXPECT_EQ(qc::qc_queue_tick(*t), qc::k_queue_next);
    auto run = only_run();
    EXPECT_EQ(run.folder, (shoot / "Photos").string());
    EXPECT_EQ(run.status, QcRunStatus::done);
    t.clock.advance(std::chrono::seconds(1));
    qc::qc_queue_tick(*t);
    // The finished run is on record with .../12 Elm Road/Photos, which is not the folder the queue
    // names, so it does not count as the shoot's own run and the shoot stays listed.
    EXPECT_EQ(waiting_names(), (std::vector<std::string>{"12 Elm Road"}));
}

TEST_F(QcQueuePass, APassClaimsNothingWhenSomethingStandsInTheWay)
{
    testing_support::DesktopStandIns desktop{t};
    // One obstacle for a pass and what the pass must leave behind. Each case starts from a state
    // in which the shoot could be claimed, and arrange puts a single thing in the way.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        // How long the pass asks to wait before the next one; this differs with the obstacle.
        std::chrono::seconds wait;
        // The waiting list after the pass. "12 Elm Road" means that the list was kept or read
        // anew, and an empty list that the pass cleared it.
        std::vector<std::string> waiting;
        // Zero for an obstacle found before the queue is asked for, one for those found after it.
        std::size_t fetches;
        // The line the pass writes, and the claims it makes, when it gets that far.
        std::string said = "";
        std::size_t claims = 0;
        // Whether the page is told when the queue is read again, after a read that failed.
        bool retry = false;
    };
    const std::vector<std::string> listed = {"12 Elm Road"};
    fs::path probe_python = t.root / "probing-python3";
    // This Python answers the check for packages with "torch", as if that one were missing, and
    // hands every other call to the real python3. The tools are thus found but not complete.
    write_text(
        probe_python,
        "#!/bin/sh\ncase \"$1 $2 $3\" in\n  \"-I -c import importlib.util, sys\"*) echo torch; exit 0;;\n"
        "esac\nexec /usr/bin/python3 \"$@\"\n");
    fs::permissions(probe_python, fs::perms::owner_all);
    // The order counts in one respect: some cases move the clock forward, and it is not set back
    // for those after them.
    const std::vector<Case> cases = {
        {"editing off here",
         [&] { services::config_store::set_value(*t, "qcEnabled", false); },
         qc::k_queue_next,
         {},
         0},
        {"straightening off",
         [&] { services::config_store::set_value(*t, "lrQcEnabled", false); },
         qc::k_queue_next,
         {},
         0},
        {"signed out", [&] { services::config_store::set_api_key(*t, ""); }, qc::k_queue_next, listed, 0},
        {"the queue out of order",
         [&] {
             // A queue that cannot be read says nothing about the shoots, so the old list stands.
             // An empty list that was read properly, as in "nothing queued" below, clears it.
             queue(util::Json::array(), {{"mode", "broken"}});
         },
         qc::k_queue_next, listed, 1, "[qc] queue check failed: queue returned 500 Internal Server Error\n",
         0, true},
        {"no QC queue",
         [&] {
             // A service without a queue is no failure: nothing is logged, no retry time is shown,
             // and the pass asks for the longer wait.
             queue(util::Json::array(), {{"mode", "missing"}});
         },
         qc::k_queue_missing, listed, 1},
        {"nothing queued", [&] { queue(util::Json::array()); }, qc::k_queue_next, {}, 1},
        {"no run-qc.py", [&] { fs::remove(scripts / "run-qc.py"); }, qc::k_queue_next, listed, 1},
        {"the tools' Python without its packages",
         [&] { ::setenv("PALOMEX_QC_PYTHON", probe_python.c_str(), 1); }, qc::k_queue_next, listed, 1},
        {"Lightroom opening",
         [&] { testing_support::write_plugin_file(t, "lr_heartbeat.txt", std::chrono::seconds(600)); },
         qc::k_queue_soon, listed, 1},
        {"Lightroom failing to open",
         [&] {
             // Long enough after the last opening that Lightroom is opened again.
             t.clock.advance(std::chrono::minutes(30));
             // The plug-in's heartbeat has gone stale, so the pass tries to open Lightroom again.
             testing_support::write_plugin_file(t, "lr_heartbeat.txt", std::chrono::seconds(600));
             // The opening fails at once, so there is no Lightroom to look for again soon; the
             // pass asks for the ordinary wait, not the short one of the case before.
             desktop.launcher.failure = "xdg-open: no application for Lightroom";
         },
         qc::k_queue_next, listed, 1},
        {"the claim refused",
         [&] {
             // The claim is sent and counted, but its refusal ends the matter: no run starts, and
             // no "done" is posted for a shoot that was not won.
             queue({{{"booking_id", "bk-2"}, {"dropbox_folder_path", "12 Elm Road"}}},
                   {{"ack_refused", {"bk-2"}}});
         },
         qc::k_queue_next, listed, 1, "[qc] ack failed for bk-2: ack returned 409 Conflict\n", 1},
        {"another Mac's turn",
         [&] {
             // Past the last check's minute in the cache.
             t.clock.advance(std::chrono::seconds(61));
             // The clock has just moved 61 s, so the heartbeat is written afresh. Otherwise a
             // stale plug-in could be what stops the pass, and not the other computer's turn.
             testing_support::beat(t);
             service.answer(
                 "GET", "/api/desktop/automation-device",
                 FakeAnswer::json(200, {{"owner", {{"name", "Studio Mac"}}}, {"is_this_device", false}}));
         },
         qc::k_queue_next, listed, 1},
    };
    for (const auto& c : cases) {
        // A listed shoot left from the last readable reply, and a queue with the shoot.
        t->jobs_state().waiting.replace({{"12 Elm Road", "bk-2"}});
        queue({{{"booking_id", "bk-2"}, {"dropbox_folder_path", "12 Elm Road"}}});
        services::config_store::set_value(*t, "qcEnabled", true);
        services::config_store::set_value(*t, "lrQcEnabled", true);
        services::config_store::set_api_key(*t, "key-1");
        ::unsetenv("PALOMEX_QC_PYTHON");
        desktop.launcher.failure.reset();
        testing_support::beat(t);
        script(util::Json::object());
        // The fake service keeps its requests for the whole loop, so each round compares against
        // the counts taken before its pass.
        auto before = service.requests_to("GET", "/api/desktop/qc-queue").size();
        auto claims_before = acks();
        c.arrange();
        // Only the pass itself is captured, so a line written while a case is being arranged
        // cannot pass for its message.
        testing::internal::CaptureStderr();
        auto wait = qc::qc_queue_tick(*t);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(wait, c.wait) << c.what;
        EXPECT_EQ(waiting_names(), c.waiting) << c.what;
        EXPECT_EQ(service.requests_to("GET", "/api/desktop/qc-queue").size() - before, c.fetches) << c.what;
        EXPECT_EQ(acks() - claims_before, c.claims) << c.what;
        // An obstacle on this side is not reported as the shoot's failure. With no "done" sent,
        // the shoot stays on the service's queue for a later pass.
        EXPECT_TRUE(service.requests_to("POST", "/api/desktop/qc-queue/bk-2/done").empty()) << c.what;
        EXPECT_TRUE(qc::qc_runs_snapshot(*t).empty()) << c.what;
        EXPECT_TRUE(testing_support::recorded_runs(record).empty()) << c.what;
        if (!c.said.empty()) {
            EXPECT_NE(said.find(c.said), std::string::npos) << c.what << ": " << said;
        }
        auto retry = t->qc_state().queue_retry_ms.snapshot();
        // Only a failed read sets a retry time, 600,000 ms or ten minutes from now. The case after
        // it expects none, so the next pass that gets its answer also clears the old time.
        EXPECT_EQ(retry, c.retry ? std::optional<std::int64_t>(t.clock.now_ms() + 600'000) : std::nullopt)
            << c.what;
    }
    ::unsetenv("PALOMEX_QC_PYTHON");
    // One of the cases found no queue, but the readable replies after it set the availability back
    // to yes.
    EXPECT_EQ(t->qc_state().queue_available.snapshot(), services::QueueAvailability::yes);
}

TEST_F(QcQueuePass, AReportOfARunsEndThatTheQueueRefusesIsLogged)
{
    queue({{{"booking_id", "bk-2"}, {"dropbox_folder_path", "12 Elm Road"}}}, {{"done_refused", {"bk-2"}}});
    // The record is made by hand and reported directly, with no run behind it, so that the line on
    // standard error can only come from the report.
    services::QcRun run;
    run.id = "20260301-140509123";
    run.shoot = "12 Elm Road";
    run.folder = shoot.string();
    run.booking_id = "bk-2";
    run.status = QcRunStatus::done;
    run.corrected = 2;
    testing::internal::CaptureStderr();
    qc::report_to_queue(*t, run);
    std::string said = testing::internal::GetCapturedStderr();
    auto done = service.requests_to("POST", "/api/desktop/qc-queue/bk-2/done");
    // One request and no more: a refused report is logged and not sent again by this call.
    ASSERT_EQ(done.size(), 1u);
    // A run without an error sends the key with null; it is not left out.
    EXPECT_EQ(done[0].body, R"({"corrected":2,"error":null,"ok":true,"reverted":0})");
    EXPECT_NE(said.find("[qc] done report failed for bk-2: done returned 500 Internal Server Error\n"),
              std::string::npos)
        << said;
}

TEST_F(QcQueuePass, AQueuedFolderThatIsDropboxItselfIsRefused)
{
    queue({{{"booking_id", "bk-0"}, {"dropbox_folder_path", ".."}}});
    // Photos lie at Dropbox's top too: they are not run.
    write_text(dropbox / "loose.jpg", "jpeg");
    EXPECT_EQ(qc::qc_queue_tick(*t), qc::k_queue_next);
    // The shoot has no delivery id, so its report goes out under the booking id.
    auto done = service.requests_to("POST", "/api/desktop/qc-queue/bk-0/done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].json()["error"], "The queued folder \"..\" isn't a shoot folder inside Dropbox");
    EXPECT_EQ(done[0].json()["ok"], false);
    EXPECT_TRUE(qc::qc_runs_snapshot(*t).empty());
    EXPECT_TRUE(testing_support::recorded_runs(record).empty());
}

TEST_F(QcQueuePass, TheThreadWaitsTwentySecondsThenAsEachPassAsks)
{
    std::vector<std::chrono::seconds> waits;
    // The first hook stands in for the wait and ends the thread by returning false; the second,
    // left empty, keeps the ordinary pass. The thread waits before each pass, so three waits with
    // the last refused make two passes: wait 20 s, pass, wait 900 s, pass, wait 900 s, end.
    qc::qc_queue_thread(*t, {[&](std::chrono::seconds wait) {
                                 waits.push_back(wait);
                                 return waits.size() < 3;
                             },
                             {}});
    // No queue on the service: 900 s after each pass.
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{qc::k_queue_first_wait, qc::k_queue_missing,
                                                        qc::k_queue_missing}));
    EXPECT_EQ(t->qc_state().queue_available.snapshot(), services::QueueAvailability::no);
}

// Started signed out, the thread would ask first after its 20 s and then wait ten minutes more:
// a sign-in has it ask at once.
TEST_F(QcQueuePass, ASignInHasTheThreadAskForTheQueueAtOnce)
{
    services::config_store::set_api_key(*t, "");
    queue(util::Json::array());
    // No hooks are given here, so the thread really is in its first wait when the account is
    // stored.
    t->start_thread([this] { qc::qc_queue_thread(*t); });
    services::auth::store_account(*t, "key-2", std::nullopt, false);
    // Three quarters of the first wait is 15 s. A request within that time cannot come from the 20
    // s running out, only from the sign-in waking the thread.
    EXPECT_TRUE(testing_support::eventually(
        [this] { return !service.requests_to("GET", "/api/desktop/qc-queue").empty(); },
        qc::k_queue_first_wait * 3 / 4));
}

TEST_F(QcQueuePass, APassThatThrowsIsLoggedAndTheQueueGoesOn)
{
    std::vector<std::chrono::seconds> waits;
    int passes = 0;
    testing::internal::CaptureStderr();
    // The fourth wait returns false, which leaves room for three passes: one that throws and two
    // that ask the service.
    qc::qc_queue_thread(*t, {[&](std::chrono::seconds wait) {
                                 waits.push_back(wait);
                                 return waits.size() < 4;
                             },
                             [&] {
                                 // Only the first pass throws. An exception that left the thread
                                 // would end the poller, so it has to be caught around each pass.
                                 if (++passes == 1) {
                                     throw std::runtime_error("the reply held something unforeseen");
                                 }
                                 return qc::qc_queue_tick(*t);
                             }});
    std::string said = testing::internal::GetCapturedStderr();
    // The pass after the one that threw still asked the service, which has no queue.
    EXPECT_EQ(passes, 3);
    // A pass that threw cannot say how long to wait, so the ordinary wait is used. The two passes
    // after it find no queue and ask for the longer one.
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{qc::k_queue_first_wait, qc::k_queue_next,
                                                        qc::k_queue_missing, qc::k_queue_missing}));
    EXPECT_NE(said.find("[qc] a queue pass ended with an error: the reply held something unforeseen\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(t->qc_state().queue_available.snapshot(), services::QueueAvailability::no);
}

} // namespace
