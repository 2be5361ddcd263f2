#include "services/app/app_state.hpp"
#include "services/app/config_store.hpp"
#include "services/dropbox/dropbox.hpp"
#include "services/import/hand_offs.hpp"
#include "services/import/import_run.hpp"
#include "services/jobs/job_list.hpp"
#include "services/jobs/jobs.hpp"
#include "services/qc/in_house_queue.hpp"
#include "support/dropbox_stand_in.hpp"
#include "support/fake_service.hpp"
#include "support/held_scan.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/time.hpp"

#include <atomic>
#include <fmt/core.h>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace services;
using testing_support::booked;
using testing_support::card_file;
using testing_support::DropboxStandIn;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::TestApp;
using testing_support::write_text;

// Only the interiors are sent away. Categories left alone keep the default route, which the routes
// request further down spells as "here".
routes::Routes editor_interiors(const std::string& editor)
{
    routes::Routes r;
    r[Category::interior].kind = routes::Route::Kind::editor;
    r[Category::interior].editor_id = editor;
    return r;
}

// Sends the exteriors to AutoEnhance, which makes a run reserve before the hand-offs and trigger
// afterwards. It also moves a run with an import root back into the Dropbox folder.
routes::Routes enhanced_exteriors()
{
    routes::Routes r;
    r[Category::exterior].kind = routes::Route::Kind::autoenhance;
    return r;
}

// A signed-in application over a fake service with a held scan of two shoots, and the
// stand-in Dropbox client watching "~/Dropbox".
struct Import {
    // The order of these members matters: the application needs the service's origin, and the
    // paths and the client need the application's temporary home. Destruction goes the other way,
    // so the client ends before the home it watches is gone.
    FakeService service;
    TestApp t{service.origin()};
    fs::path root = t.home / "Dropbox";
    fs::path card = t.root / "card";
    std::unique_ptr<DropboxStandIn> dropbox;

    Import()
    {
        dropbox = std::make_unique<DropboxStandIn>(t.home, 100ms);
        config_store::set_api_key(*t, "key-1");
        config_store::set_value(*t, "dropboxRoot", root.string());
        std::int64_t t0 = util::parse_datetime("2024-05-06T14:00:00Z");
        auto& s = t->app_state();
        BookingCandidate b1;
        b1.id = "b1";
        b1.address = "1 Main St";
        // One folder path ends in a slash and the other does not; both must lead to a single
        // "/RAW" below the folder.
        b1.dropbox_folder_path = "/Shoots/1 Main St/";
        // The first candidate starts 10 ms after the second, so a list sorted by start has to put
        // b2 before b1 and cannot pass by keeping the given order.
        b1.start_ms = t0 + 10;
        BookingCandidate b2 = b1;
        b2.id = "b2";
        b2.address = "2/4 Oak Ave";
        b2.dropbox_folder_path = "/Shoots/2 Oak Ave";
        b2.start_ms = t0;
        s.booking_candidates.lock()->assign({b1, b2});
        for (const char* name : {"IMG_1.CR3", "IMG_2.CR3", "IMG_3.CR3"}) {
            write_text(card / name, std::string("bytes of ") + name);
        }
        (*s.booking_files.lock())["b1"] = {card_file(card / "IMG_1.CR3", t0),
                                           card_file(card / "IMG_2.CR3", t0 + 1)};
        (*s.booking_files.lock())["b2"] = {card_file(card / "IMG_3.CR3", t0)};
        *s.file_categories.lock() = {{(card / "IMG_1.CR3").string(), Category::exterior}};
        // Answers for a run in which every hand-off succeeds. A test that needs a failure or a
        // delay sets its own answer for the same path afterwards, and that one then counts.
        service.answer("POST", "/api/desktop/in-house-queue", FakeAnswer::json(200, {{"ok", true}}));
        service.answer("POST", "/api/desktop/routes", FakeAnswer::json(200, {{"ok", true}}));
        service.answer("POST", "/api/bookings/b1/autoenhance/reserve", FakeAnswer::json(200, {}));
        service.answer("POST", "/api/bookings/b1/autoenhance", FakeAnswer::json(200, {}));
    }

    // Returns when the whole run is over, so events can be checked right after it. Success here
    // does not mean that files were copied: a failed check or copy is told through "scan:error",
    // while a second import during a running one comes back as an error.
    util::Status run(import::ImportArgs args) { return import::import_start_body(*t, std::move(args)); }

    // The names of the run's events in order, with repeats folded into one: three
    // "import:progress" in a row count once. Job list updates and thumbnails are left out before
    // the comparison, so one that falls between two progress events does not split them.
    std::vector<std::string> event_names()
    {
        std::vector<std::string> names;
        for (const auto& e : t.shell.events()) {
            if (e.name != "jobs:update" && e.name != "import:thumb") {
                if (names.empty() || names.back() != e.name) {
                    names.push_back(e.name);
                }
            }
        }
        return names;
    }
};

import::ImportArgs both(std::map<std::string, routes::Routes> routes = {}){import::ImportArgs args;
// b1 is picked twice on purpose. A run must still import it once, which the total of three copied
// files confirms.
args.selected_ids = {"b1", "b2", "b1"};
args.routes = std::move(routes);
return args;
} // namespace

TEST(ImportRun, ChecksComeFirstAndStopTheRunWithOneSentence)
{
    struct Case {
        std::string name;
        std::function<void(Import&)> set_up;
        std::string message;
    };
    auto settings = [](int status, util::Json body) {
        // Status and body are captured by value because the returned function runs later, when the
        // arguments of this call are gone.
        return [status, body](Import& i) {
            i.service.answer("GET", "/api/desktop/settings", FakeAnswer::json(status, body));
        };
    };
    std::vector<Case> cases = {
        {"no confirmed Dropbox folder", [](Import& i) { config_store::set_value(*i.t, "dropboxRoot", ""); },
         "Confirm your Dropbox folder in Preferences before importing."},
        {"another service without its folder",
         [](Import& i) { config_store::set_value(*i.t, "serviceId", "other"); },
         "Output folder not configured."},
        {"settings fail", settings(500, {}),
         "Couldn't load your editors from Palomex: settings returned 500 Internal Server Error"},
        {"no settings", settings(404, {}),
         "This version of Palomex can't tell the app where your editors' folders are. Update the web app, or "
         "edit these shoots here."},
        {"editor without a send folder",
         settings(200, {{"editors", {{{"id", "e1"}, {"name", "Ana"}, {"send_path", ""}}}}}),
         "Ana has no send folder set. Open Palomex's settings and choose where their work goes."},
        {"unknown editor",
         settings(200, {{"editors", {{{"id", "e2"}, {"name", "Bo"}, {"send_path", "Bo"}}}}}),
         "One of the editors you picked has no send folder set. Open Palomex's settings and choose where "
         "their "
         "work goes."},
    };
    for (const auto& c : cases) {
        Import i;
        c.set_up(i);
        // Every case routes b1's interiors to editor e1, so the run needs that editor's send
        // folder. An editor listed with an empty folder is named in the message; one missing from
        // the settings can only be called "one of the editors you picked".
        ASSERT_TRUE(i.run(both({{"b1", editor_interiors("e1")}}))) << c.name;
        auto errors = i.t.shell.events_named("scan:error");
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_EQ(errors[0].payload, (util::Json{{"message", c.message}})) << c.name;
        EXPECT_EQ(i.event_names(), std::vector<std::string>{"scan:error"}) << c.name;
        // A stopped check must leave no trace: no pause to undo, no job in the list, and the count
        // of running imports back at zero so that the next import is accepted.
        EXPECT_FALSE(fs::exists(*dropbox::places(*i.t).pause_record)) << c.name;
        EXPECT_TRUE(i.t->jobs_state().stored.snapshot().empty()) << c.name;
        EXPECT_EQ(import::imports_running().load(), 0) << c.name;
    }
}

TEST(ImportRun, ImportsWithDropboxPausedThenWaitsForTheUploadAndHandsTheShootsOn)
{
    Import i;
    // Samples the client's state with the number of progress events so far, during the run.
    std::atomic<bool> done{false};
    // Only the monitor thread writes the samples, and they are read after it has been joined, so
    // they need no lock.
    std::vector<std::pair<std::size_t, char>> samples;
    std::thread monitor([&] {
        while (!done) {
            std::size_t progress = i.t.shell.events_named("import:progress").size();
            bool complete = !i.t.shell.events_named("import:complete").empty();
            char state = testing_support::process_state(i.dropbox->pid());
            // Keeps only samples from between the first copied file and the end of copying. With
            // three files, a count of 1 or 2 means a file is still to come and the client must be
            // stopped; at 3 it may already be running again.
            if (progress > 0 && !complete) {
                samples.emplace_back(progress, state);
            }
            std::this_thread::sleep_for(200us);
        }
    });
    auto routes = std::map<std::string, routes::Routes>{{"b1", enhanced_exteriors()}};
    auto args = both(routes);
    // Shows up as "priority":1 in both entries of the in-house request below.
    args.edit_first = true;
    ASSERT_TRUE(i.run(args));
    done = true;
    monitor.join();

    EXPECT_EQ(i.event_names(), (std::vector<std::string>{"import:progress", "import:complete",
                                                         "dropbox:waited", "import:settled"}));
    // Stopped while files were still to come; the samples after the last file may fall after
    // the resume, and at least one of them before it.
    ASSERT_FALSE(samples.empty());
    std::size_t stopped = 0;
    for (const auto& [progress, state] : samples) {
        stopped += state == 'T' ? 1 : 0;
        if (progress < 3) {
            EXPECT_EQ(state, 'T') << "after " << progress << " files";
        }
    }
    EXPECT_GT(stopped, 0u);
    EXPECT_NE(testing_support::process_state(i.dropbox->pid()), 'T');
    EXPECT_FALSE(fs::exists(*dropbox::places(*i.t).pause_record));

    auto settled = i.t.shell.events_named("import:settled").at(0).payload;
    EXPECT_EQ(settled["totalCopied"], 3);
    EXPECT_EQ(settled["uploadConfirmed"], true);
    // The same field is null in "import:complete", since at that point the wait has not given an
    // answer yet; "import:settled" carries the result.
    EXPECT_EQ(i.t.shell.events_named("import:complete").at(0).payload["uploadConfirmed"], nullptr);
    EXPECT_TRUE(fs::exists(i.root / "Shoots/1 Main St/RAW/IMG_1.CR3"));
    EXPECT_TRUE(fs::exists(i.root / "Shoots/2 Oak Ave/RAW/IMG_3.CR3"));

    // The service, in order: the reservation, the in-house queue (and the queue as it now
    // stands, for the job list), the trigger, the routes.
    std::vector<std::string> asked;
    for (const auto& r : i.service.requests()) {
        asked.push_back(r.method + " " + r.path);
        EXPECT_EQ(r.header("x-api-key"), "key-1") << r.path;
    }
    // b2 has no route to AutoEnhance, so only b1 is reserved and triggered. The routes come last,
    // after each queue has been told.
    EXPECT_EQ(asked,
              (std::vector<std::string>{"POST /api/bookings/b1/autoenhance/reserve",
                                        "POST /api/desktop/in-house-queue", "GET /api/desktop/in-house-queue",
                                        "POST /api/bookings/b1/autoenhance", "POST /api/desktop/routes"}));
    // The body is compared as text, so the order of keys counts too. The collection name replaces
    // the slash of "2/4 Oak Ave" with a blank, and the raw paths start at the Dropbox folder, not
    // at this machine's root.
    auto in_house = i.service.requests_to("POST", "/api/desktop/in-house-queue").at(0).body;
    // Earliest start first; b1's exteriors are auto-enhanced, so only the others are edited here.
    EXPECT_EQ(
        in_house,
        R"({"jobs":[{"booking_id":"b2","categories":["aerial","interior","exterior"],"collection":"2 4 Oak Ave",)"
        R"("priority":1,"raw_path":"/Shoots/2 Oak Ave/RAW","shoot":"2/4 Oak Ave"},)"
        R"({"booking_id":"b1","categories":["aerial","interior"],"collection":"1 Main St","priority":1,)"
        R"("raw_path":"/Shoots/1 Main St/RAW","shoot":"1 Main St"}]})");
    EXPECT_EQ(i.service.requests_to("POST", "/api/bookings/b1/autoenhance").at(0).body,
              R"({"files":["IMG_1.CR3"]})");
    // IMG_1 was marked as an exterior. IMG_2 has no category and is counted as an interior, which
    // gives one of each. b2 is absent because no routes were chosen for it.
    EXPECT_EQ(
        i.service.requests_to("POST", "/api/desktop/routes").at(0).body,
        R"({"counts":{"b1":{"aerial":0,"clip":0,"exterior":1,"interior":1}},)"
        R"("routes":{"b1":{"aerial":{"kind":"here"},"exterior":{"kind":"autoenhance"},"interior":{"kind":"here"}}}})");
    EXPECT_EQ(import::imports_running().load(), 0);
}

TEST(ImportRun, AFailedCopyFailsTheRunningJobAndLetsDropboxGo)
{
    Import i;
    // The card file disappears after the scan. It belongs to b2, which is copied after b1, so the
    // failure comes when one shoot is already complete.
    fs::remove(i.card / "IMG_3.CR3");
    ASSERT_TRUE(i.run(both()));
    // No "import:complete" follows: the failed copy ends the run before the wait and the
    // hand-offs.
    EXPECT_EQ(i.event_names(), (std::vector<std::string>{"import:progress", "scan:error"}));
    EXPECT_EQ(i.t.shell.events_named("scan:error").at(0).payload["message"],
              fmt::format("Copy failed: {} into 2/4 Oak Ave: No such file or directory",
                          (i.card / "IMG_3.CR3").string()));
    std::map<std::string, JobStatus> statuses;
    for (const auto& j : i.t->jobs_state().stored.snapshot()) {
        statuses[j.id] = j.status;
    }
    // The finished shoot keeps its "done"; only the job that was running when the copy failed is
    // marked as failed.
    EXPECT_EQ(statuses, (std::map<std::string, JobStatus>{{"import-b1", JobStatus::done},
                                                          {"import-b2", JobStatus::failed}}));
    // The pause must end on this path as well, or the client would stay stopped after a failed
    // import.
    EXPECT_NE(testing_support::process_state(i.dropbox->pid()), 'T');
    EXPECT_FALSE(fs::exists(*dropbox::places(*i.t).pause_record));
    EXPECT_TRUE(i.service.requests_to("POST", "/api/desktop/routes").empty());
}

TEST(ImportRun, ASecondImportWhileOneRunsIsRefused)
{
    Import i;
    // Holding back the answer to the reservation parks the first run at a known point. The
    // AutoEnhance route is needed for this, as a run without one never asks for a reservation.
    testing_support::PendingAnswer held(FakeAnswer::json(200, {}));
    i.service.respond("POST", "/api/bookings/b1/autoenhance/reserve", held.responder());
    auto first = std::async(std::launch::async, [&] { return i.run(both({{"b1", enhanced_exteriors()}})); });
    // Waiting for the request proves that the first run is under way; otherwise the second could
    // get in before it and be the one accepted.
    ASSERT_TRUE(held.asked_within(10s));
    auto second = i.run(both());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), import::k_import_running);
    // Has to come before the first run's result is awaited, since that run cannot end while its
    // answer is held.
    held.let_go();
    EXPECT_TRUE(first.get());
    // One "import:settled" for two calls: the refused import did not run, and did not disturb the
    // one that did.
    EXPECT_EQ(i.t.shell.events_named("import:settled").size(), 1u);
}

// The page says it waits for Dropbox only while the import does: from "import:complete" of a
// run into the Dropbox folder until the wait is over, not during the hand-offs after it, and
// never for a run into the import root.
TEST(ImportRun, TheSummarySaysItWaitsForTheUploadOnlyUntilTheWaitIsOver)
{
    Import i;
    // The in-house queue is the first request after the wait for the upload. Holding its answer
    // freezes the run between "dropbox:waited" and "import:settled", so both sides of that moment
    // can be looked at.
    testing_support::PendingAnswer held(FakeAnswer::json(200, {{"ok", true}}));
    i.service.respond("POST", "/api/desktop/in-house-queue", held.responder());
    auto run = std::async(std::launch::async, [&] { return i.run(both()); });
    ASSERT_TRUE(held.asked_within(30s));
    auto complete = i.t.shell.events_named("import:complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].payload["uploadWait"], true);
    EXPECT_EQ(complete[0].payload["uploadConfirmed"], nullptr);
    // Handing the shoots on: the wait is over and said to be.
    auto waited = i.t.shell.events_named("dropbox:waited");
    ASSERT_EQ(waited.size(), 1u);
    EXPECT_EQ(waited[0].payload["uploadWait"], false);
    EXPECT_EQ(waited[0].payload["uploadConfirmed"], true);
    EXPECT_EQ(waited[0].payload["totalCopied"], 3);
    EXPECT_TRUE(i.t.shell.events_named("import:settled").empty());
    held.let_go();
    ASSERT_TRUE(run.get());
    EXPECT_EQ(i.t.shell.events_named("import:settled").at(0).payload["uploadWait"], false);

    // The same import with an import root set: nothing is waited for, so "uploadWait" is false
    // from the start and "dropbox:waited" is not sent at all.
    Import into_root;
    config_store::set_value(*into_root.t, "importRoot", (into_root.t.home / "Imports").string());
    ASSERT_TRUE(into_root.run(both()));
    EXPECT_EQ(into_root.t.shell.events_named("import:complete").at(0).payload["uploadWait"], false);
    EXPECT_EQ(into_root.event_names(),
              (std::vector<std::string>{"import:progress", "import:complete", "import:settled"}));
}

// A wait that finds none of the copies synced says why, so that the page never says they are
// on their way: no Dropbox client runs here, or one runs and its folder holds none of them.
TEST(ImportRun, TheSummarySaysWhyNoCopyIsUploading)
{
    struct Case {
        std::string name;
        std::function<void(Import&)> set_up;
        // Held as JSON so that a case can expect null. A null confirmation looks alike in the last
        // two cases; only the state tells whether the client is absent or is not syncing that
        // folder.
        util::Json upload_confirmed;
        util::Json dropbox_state;
    };
    std::vector<Case> cases = {
        {"the client uploads them", [](Import&) {}, true, nullptr},
        {"no client runs", [](Import& i) { i.dropbox.reset(); }, nullptr, "not-running"},
        {"the copies lie outside the client's folder",
         [](Import& i) { config_store::set_value(*i.t, "dropboxRoot", (i.t.home / "Elsewhere").string()); },
         nullptr, "not-syncing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Import i;
        c.set_up(i);
        ASSERT_TRUE(i.run(both()));
        auto waited = i.t.shell.events_named("dropbox:waited");
        ASSERT_EQ(waited.size(), 1u);
        EXPECT_EQ(waited[0].payload["uploadConfirmed"], c.upload_confirmed);
        EXPECT_EQ(waited[0].payload["dropboxState"], c.dropbox_state);
        // The reason is repeated in the final event, so a page that only looks at "import:settled"
        // still learns it.
        EXPECT_EQ(i.t.shell.events_named("import:settled").at(0).payload["dropboxState"], c.dropbox_state);
    }
}

TEST(InHouseEntries, NamesPrioritiesAndCategoriesOfTheShootsEditedHere)
{
    routes::Routes all_away;
    for (Category c : k_categories) {
        all_away[c].kind = routes::Route::Kind::autoenhance;
    }
    // The interiors go to an editor and are edited here as well, while the other two categories go
    // to AutoEnhance. Only "interior" is therefore left for this shoot's entry.
    routes::Routes also_here = editor_interiors("e1");
    routes::Route here;
    also_here[Category::interior].set_also(here);
    also_here[Category::aerial].kind = routes::Route::Kind::autoenhance;
    also_here[Category::exterior].kind = routes::Route::Kind::autoenhance;
    std::vector<BookingCandidate> candidates = {
        booked("away", "A", "/S/a", 1), booked("also", "  ", "/S/b//", 3),
        booked("plain", "C/D", "/S/c///", 2), booked("not imported", "E", "/S/e", 0)};
    // Of the five ids in play two give an entry. "away" has nothing left to edit here, "absent"
    // has no candidate, and "not imported" was not picked. "plain" has no routes at all, so all
    // its categories are edited here; with start 2 it comes before "also" with start 3.
    auto entries = import::in_house_entries(candidates, {"/root", false}, false,
                                            {{"away", all_away}, {"also", also_here}},
                                            {"away", "also", "plain", "absent"}, "2024-05-06T10:00:00-04:00");
    ASSERT_EQ(entries.local.size(), 2u);
    EXPECT_EQ(entries.local[0].shoot, "C/D");
    EXPECT_EQ(entries.local[0].collection, "C D");
    // The local entry holds the full path below the root, the one for the service only the path
    // inside Dropbox. All three slashes at the end of "/S/c///" are dropped before "/RAW" is
    // added.
    EXPECT_EQ(entries.local[0].raw_folder, "/root/S/c/RAW");
    EXPECT_EQ(entries.service[0].raw_path, "/S/c/RAW");
    EXPECT_EQ(entries.local[0].categories, (std::vector<std::string>{"aerial", "interior", "exterior"}));
    // A blank address: the folder's last name.
    EXPECT_EQ(entries.local[1].shoot, "b");
    EXPECT_EQ(entries.local[1].categories, std::vector<std::string>{"interior"});
    EXPECT_EQ(entries.local[1].priority, 0);
    EXPECT_EQ(entries.local[1].queued_at, "2024-05-06T10:00:00-04:00");
}

TEST(ImportRun, HandOffFailuresAreKeptOnThisMacAndNeverStopTheRun)
{
    struct Case {
        std::string name;
        int in_house_status;
        // How many shoots end up in the queue on this machine: none if the service took them, both
        // if it has no such queue or fails, so that no shoot is lost.
        std::size_t queued_here;
    };
    for (const auto& c :
         std::vector<Case>{{"accepted", 200, 0}, {"no queue there", 404, 2}, {"failed", 500, 2}}) {
        Import i;
        i.service.answer("POST", "/api/desktop/in-house-queue", FakeAnswer::json(c.in_house_status, {}));
        // These two hand-offs fail in every case, also in the one where the queue is accepted, so
        // each failure is shown not to hold up the others.
        i.service.answer("POST", "/api/bookings/b1/autoenhance", FakeAnswer::json(500, {}));
        i.service.answer("POST", "/api/desktop/routes", FakeAnswer::json(503, {}));
        auto args = both({{"b1", enhanced_exteriors()}});
        // A phone is never ejected; that is only logged. A card that can't be ejected is told.
        fs::create_directories(i.t.root / "media" / "EOS_DIGITAL");
        args.source_volumes =
            std::vector<std::string>{"iphone:0000", (i.t.root / "media" / "EOS_DIGITAL").string()};
        ASSERT_TRUE(i.run(args)) << c.name;
        // The same events as in a run without failures: a refused hand-off brings no "scan:error",
        // because the files are already copied.
        EXPECT_EQ(i.event_names(), (std::vector<std::string>{"import:progress", "import:complete",
                                                             "dropbox:waited", "import:settled"}))
            << c.name;
        auto settled = i.t.shell.events_named("import:settled").at(0).payload;
        EXPECT_EQ(settled["ejectedCount"], 0) << c.name;
        // Two volumes were given and one message is expected, so the phone must not appear among
        // the failures.
        EXPECT_EQ(settled["ejectFailures"],
                  util::Json::array({"EOS_DIGITAL wasn't ejected: That isn't a card this app can eject"}))
            << c.name;
        EXPECT_EQ(photo_qc::load_in_house_queue(*i.t).size(), c.queued_here) << c.name;
        // The auto-enhancement that did not start is the shoot's failed job, with the reason.
        auto stored = i.t->jobs_state().stored.snapshot();
        auto enhance =
            std::find_if(stored.begin(), stored.end(), [](const Job& j) { return j.id == "autoenhance-b1"; });
        // Stops here if the job is missing, as the lines below read through the iterator.
        ASSERT_NE(enhance, stored.end()) << c.name;
        EXPECT_EQ(enhance->status, JobStatus::failed);
        EXPECT_EQ(enhance->booking_id, "b1");
        EXPECT_EQ(enhance->error, "AutoEnhance didn't start: AutoEnhance returned 500 Internal Server Error");
        EXPECT_EQ(enhance->folder, (i.root / "Shoots" / "1 Main St" / "RAW").string()) << c.name;
        // The job list no longer shows the exteriors as waiting on AutoEnhance.
        auto last = i.t.shell.events_named("jobs:update").back().payload;
        for (const auto& job : last) {
            EXPECT_FALSE(job["id"].get<std::string>().starts_with("routed-")) << job;
        }
        // Triggered again once the service takes it, the failure goes.
        i.service.answer("POST", "/api/bookings/b1/autoenhance", FakeAnswer::json(200, {}));
        import::trigger_autoenhance(*i.t, {i.root.string(), false}, {{ "b1", { "IMG_1.CR3" } }});
        // Taken afresh because the earlier snapshot still holds the failed job from before the
        // retry.
        stored = i.t->jobs_state().stored.snapshot();
        EXPECT_TRUE(std::none_of(stored.begin(), stored.end(), [](const Job& j) {
            return j.id == "autoenhance-b1";
        })) << c.name;
    }
}

TEST(ImportRun, ShootsHandedToTheServiceQueueReachTheJobListAtOnce)
{
    Import i;
    // The fake service keeps a real queue here, empty at first, so that the shoots posted by the
    // run come back when the run asks for the queue. Their entries are ih-1 and ih-2, and the job
    // list puts "in-house-" before these ids.
    i.service.keep_in_house_queue(util::Json::array());
    ASSERT_TRUE(i.run(both()));
    // The last list the page was sent holds the shoots now waiting at the service, as the list
    // itself does.
    auto sent = i.t.shell.events_named("jobs:update");
    ASSERT_FALSE(sent.empty());
    // Compares the last list sent with one built now; a run that handed the shoots on without
    // sending a new list would differ here.
    EXPECT_EQ(sent.back().payload, jobs::jobs_json(jobs::build_job_list(*i.t)));
    std::vector<std::string> waiting;
    for (const auto& job : sent.back().payload) {
        if (job["kind"] == "editing" && job["status"] == "waiting") {
            waiting.push_back(job["id"].get<std::string>());
        }
    }
    // Sorted because only the presence of both jobs matters here, not their place in the list.
    std::sort(waiting.begin(), waiting.end());
    EXPECT_EQ(waiting, (std::vector<std::string>{"in-house-ih-1", "in-house-ih-2"}));
}

TEST(ImportRun, WithTheImportRootNothingIsWaitedForAndEditingHereDecidesTheQueue)
{
    // With an import root the service's queue is not asked in either case. The local queue gets
    // both shoots only when editing here is switched on, and stays empty otherwise.
    for (bool qc : {false, true}) {
        Import i;
        config_store::set_value(*i.t, "importRoot", (i.t.home / "Imports").string());
        config_store::set_value(*i.t, "qcEnabled", qc);
        ASSERT_TRUE(i.run(both()));
        auto settled = i.t.shell.events_named("import:settled").at(0).payload;
        EXPECT_EQ(settled["uploadConfirmed"], nullptr);
        // Below the import root the shoot lies under "Source", without the "Shoots" folder that it
        // has in Dropbox.
        EXPECT_TRUE(fs::exists(i.t.home / "Imports/Source/1 Main St/RAW/IMG_1.CR3"));
        EXPECT_TRUE(i.service.requests_to("POST", "/api/desktop/in-house-queue").empty());
        EXPECT_EQ(photo_qc::load_in_house_queue(*i.t).size(), qc ? 2u : 0u);
    }
    // Auto-enhancement needs the Dropbox folder, whatever the import root says.
    Import i;
    config_store::set_value(*i.t, "importRoot", (i.t.home / "Imports").string());
    // The only difference from the runs above is one AutoEnhance route. It is enough to bring back
    // the Dropbox folder, the wait for the upload and the service's queue, even though the import
    // root is still set.
    ASSERT_TRUE(i.run(both({{"b1", enhanced_exteriors()}})));
    EXPECT_TRUE(fs::exists(i.root / "Shoots/1 Main St/RAW/IMG_1.CR3"));
    EXPECT_EQ(i.t.shell.events_named("import:settled").at(0).payload["uploadConfirmed"], true);
    EXPECT_EQ(i.service.requests_to("POST", "/api/desktop/in-house-queue").size(), 1u);
}

} // namespace
