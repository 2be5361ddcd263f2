// In-house editing through the real program on a machine without Lightroom: a shoot imported
// from a generated card of bracketed DNG frames, routed here, is fused by the shipped brackets.py
// with Debian's Python and enfuse, the editing tools found on their own; the program killed
// mid-run and started again resumes the shoot without fusing a bracket twice. And the
// fake-service program's in-house queue.
#include "services/qc/in_house_queue.hpp"
#include "support/event_listener.hpp"
#include "support/fake_in_house_queue.hpp"
#include "support/fake_service_process.hpp"
#include "support/palomex_process.hpp"
#include "support/qc_run_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

#include <algorithm>
#include <csignal>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <map>
#include <thread>

namespace fs = std::filesystem;
namespace qc = services::photo_qc;
using namespace std::chrono_literals;
using testing_support::endpoint;
using testing_support::eventually;
using testing_support::FakeServiceProcess;
using testing_support::PalomexProcess;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// The scripts and the fake service share this place, so the frames and the booking agree exactly.
// Longitude is negative for west; EXIF wants a positive number with a reference letter, so the
// card is written with -k_lng, 74.0059728, and 'W'.
constexpr double k_lat = 40.7127764, k_lng = -74.0059728;

// Two brackets of three 64×48 DNG frames, a second and two stops apart, the second bracket a
// minute after the first, taken at the booking's place.
void write_bracketed_card(const fs::path& folder)
{
    // The frames are made by a Python child process that borrows the repository's own fixtures
    // module. The folder must not exist yet, as os.makedirs raises on one that does and the helper
    // then fails.
    util::ProcessOptions run;
    run.program = "/usr/bin/python3";
    // With -c, sys.argv[0] is "-c" itself, so the arguments after the script count from 1: module
    // directory, folder, latitude, longitude. Frame numbers run on across brackets: b = 1, i = 0
    // gives IMG_0004, taken at 14:11:00. Exposure times follow the stops, 1/240, 1/60 and 1/15 of
    // a second.
    run.args = {"-c",
                "import os, sys\nsys.path.insert(0, sys.argv[1])\nimport fixtures\n"
                "folder = sys.argv[2]\nos.makedirs(folder)\nwrites = []\n"
                "for b, seed in enumerate((3, 5)):\n"
                "    light = fixtures.scene(width=64, height=48, seed=seed)\n"
                "    for i, stop in enumerate((-2, 0, 2)):\n"
                "        path = fixtures.write_dng(os.path.join(folder, 'IMG_%04d.DNG' % (b * 3 + i + 1)),\n"
                "                                  fixtures.exposed(light, stop, bits=16))\n"
                "        writes.append((path, {'DateTimeOriginal': '2024:05:06 14:%02d:%02d' % (10 + b, i),\n"
                "                              'ExposureTime': 2.0 ** stop / 60, 'FNumber': 8, 'ISO': 100,\n"
                "                              'GPSLatitude': sys.argv[3], 'GPSLatitudeRef': 'N',\n"
                "                              'GPSLongitude': sys.argv[4], 'GPSLongitudeRef': 'W'}))\n"
                "fixtures.exif(*writes)\n",
                (fs::path(PALOMEX_SOURCE_DIR) / "tests" / "scripts").string(),
                folder.string(),
                fmt::format("{}", k_lat),
                fmt::format("{}", -k_lng)};
    // Keeps Python from leaving a __pycache__ beside the fixtures in the source tree.
    run.env["PYTHONDONTWRITEBYTECODE"] = "1";
    run.timeout = 60s;
    auto ran = util::run_process(run);
    // A child that could not be run has only an error to show; one that ran and failed has its
    // stderr. A failed ASSERT returns from this helper alone, and the calling test goes on.
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
}

// The lines of a file, none when it is missing.
std::vector<std::string> lines_of(const fs::path& file)
{
    std::vector<std::string> lines;
    std::string text = fs::exists(file) ? read_text(file) : std::string();
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        // A last line without a newline is still taken, since substr cuts an overlong count to
        // what is left. "a\n" gives one line, not a second empty one, so the size of the result
        // counts log entries.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The editing job of the shoot as jobs_list shows it, once it has the status.
util::Json editing_job(const PalomexProcess& palomex, const std::string& status, std::chrono::seconds limit)
{
    // Stays null when the limit passes without a match, so callers can tell a timeout from a job.
    // Each try asks the program afresh and takes the first match in the list's order.
    util::Json found;
    eventually(
        [&] {
            for (const auto& job : palomex.invoke("jobs_list").body) {
                if (job["kind"] == "editing" && job["status"] == status) {
                    found = job;
                    return true;
                }
            }
            std::this_thread::sleep_for(50ms);
            return false;
        },
        limit);
    return found;
}

// The wrapper around enfuse makes the moment of the kill certain: one bracket is finished and
// recorded while the other is held open. The second start gets the same home and environment, so
// whatever it resumes comes from files on disk. The wrapper's log, which outlives both processes,
// then shows how often each bracket was really fused.
TEST(InHouseProgram, AnImportedShootIsFusedHereAndAKilledRunResumesWithoutFusingABracketTwice)
{
    TempDir home;
    fs::path card = home / "card";
    write_bracketed_card(card / "DCIM" / "100TEST");
    fs::path dropbox = home / "Dropbox";
    write_text(home.path() / testing_support::k_home_data / "palomex-ingest.json",
               util::dump_json({{"qcEnabled", true},
                                {"dropboxRoot", dropbox.string()},
                                {"dropboxRootConfirmed", true},
                                {"lightroomStepSkipped", true}}));
    // enfuse, noting each bracket it fused; while the hold file is there, it waits at the second
    // bracket until the hold goes or brackets.py does.
    fs::path enfuse = home / "bin" / "enfuse";
    fs::path fused_log = home / "fused.txt";
    fs::path hold = home / "hold";
    fs::path held = home / "held";
    // IMG_0004 is the second bracket's first frame, so its name among the arguments picks that
    // bracket out. A held call touches the held file to announce itself and exits 1 even if the
    // hold goes, so it neither fuses nor logs. Other calls log the *_fused.tif argument only after
    // the real enfuse succeeds, so one line means one finished fusion.
    write_text(
        enfuse,
        fmt::format("#!/bin/sh\ncase \"$*\" in\n  *IMG_0004*) if [ -e '{0}' ]; then touch '{1}'\n"
                    "    while [ -e '{0}' ] && kill -0 $PPID 2>/dev/null; do sleep 0.05; done\n"
                    "    exit 1; fi;;\nesac\n"
                    "/usr/bin/enfuse \"$@\" || exit $?\n"
                    "for a in \"$@\"; do case \"$a\" in *_fused.tif) echo \"$a\" >> '{2}';; esac; done\n",
                    hold.string(), held.string(), fused_log.string()));
    fs::permissions(enfuse, fs::perms::owner_all);
    // Must be in place before the program starts, or the second bracket could be fused before the
    // kill.
    write_text(hold, "");
    util::Json booking = FakeServiceProcess::booking("b1", "2024-05-06T14:00:00Z", "2024-05-06T15:00:00Z",
                                                     "1 Main St", k_lat, k_lng);
    // Taken relative to the Dropbox root: "/Shoots/1 Main St" puts the photos in the raw folder
    // named below.
    booking["dropbox_folder_path"] = "/Shoots/1 Main St";
    // The service has no in-house queue (404): the shoot waits in this Mac's queue.
    FakeServiceProcess fake(
        home.path(),
        {{"endpoints",
          util::Json::array({
              endpoint("POST", "/api/desktop/login", 200,
                       {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", false}}),
              endpoint("GET", "/api/external/bookings", 200, {{"bookings", {booking}}}),
              endpoint("POST", "/api/ve-zedovi/match", 200, {{"assignments", util::Json::array()}}),
              endpoint("POST", "/api/desktop/routes", 200, {}),
          })}});
    // Both starts use this same map, so the resumed run meets the same service and the same
    // wrapper. The frames' EXIF times carry no zone; with TZ at UTC, 14:10 and 14:11 fall inside
    // the booking's 14:00 to 15:00.
    const std::map<std::string, std::string> env = {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                                    {"PALOMEX_ENFUSE", enfuse.string()},
                                                    {"PALOMEX_TEST_IN_HOUSE_WAIT_MS", "200"},
                                                    {"TZ", "UTC"}};
    fs::path raw = dropbox / "Shoots/1 Main St/RAW";
    {
        PalomexProcess palomex(home.path(), env);
        ASSERT_EQ(
            palomex.invoke("auth_login", {{"email", "a@example.com"}, {"password", "pw"}}).body["success"],
            true);
        testing_support::EventListener events(palomex);
        // Connected before the scan starts, so that its completion event cannot slip by unheard.
        ASSERT_TRUE(events.connected());
        ASSERT_EQ(palomex.invoke("scan_start", {{"volumes", {card.string()}}, {"fullScan", false}}).status,
                  200);
        ASSERT_EQ(testing_support::scan_completions(events, 120s).size(), 1u);
        util::Json here = {{"kind", "here"}};
        // All three categories are routed to this machine; the resumed run's record is checked for
        // the same three at the end.
        util::Json args = {{"selectedIds", {"b1"}},
                           {"routes", {{"b1", {{"aerial", here}, {"interior", here}, {"exterior", here}}}}},
                           {"miscClusterIds", util::Json::array()},
                           {"sourceVolumes", nullptr},
                           {"editFirst", false}};
        auto imported = palomex.invoke("import_start", args);
        ASSERT_EQ(imported.status, 200) << imported.body;
        // The six frames, with the routes record and the copies record beside them.
        ASSERT_EQ(testing_support::files_in(raw).size(), 8u) << palomex.stderr_text();

        // The first bracket fused and on the run's record, the second held (the two are fused side
        // by side): the program goes down hard.
        auto first_done = [&] {
            // The record may not be there yet, may not parse, or may hold no run; each counts as
            // "not yet" and the polling goes on. The last run is the current one, and exactly one
            // bracket must be done in it.
            if (!fs::exists(raw / ".palomex-run.json")) {
                return false;
            }
            auto record = util::parse_json_strict(read_text(raw / ".palomex-run.json"));
            return record && record->contains("runs") && !(*record)["runs"].empty() &&
                   (*record)["runs"].back()["done"].size() == 1;
        };
        // Both halves are needed. Killing on the held file alone could come before the first
        // bracket is recorded, leaving it to be fused again; killing on the record alone could
        // come before the second bracket has started.
        ASSERT_TRUE(eventually([&] { return fs::exists(held) && first_done(); }, 120s))
            << palomex.stderr_text();
        EXPECT_EQ(editing_job(palomex, "running", 10s)["folder"], raw.string());
        ::kill(palomex.pid(), SIGKILL);
        // SIGKILL cannot be caught, so the program gets no chance to tidy its records. The files
        // below are read only once it is gone.
        ASSERT_TRUE(palomex.wait_exit(20s));
    }
    EXPECT_EQ(lines_of(fused_log).size(), 1u);
    auto left =
        qc::parse_qc_runs_file(read_text(home.path() / testing_support::k_home_data / "qc-runs.json"));
    ASSERT_TRUE(left);
    ASSERT_EQ(left->records.size(), 1u);
    // Still "running" though no process is left: this stale status is what the next start finds.
    EXPECT_EQ(left->records[0].status, services::QcRunStatus::running);

    // Removed before the restart; otherwise the wrapper would hold the second bracket again, for
    // as long as its new parent lived.
    fs::remove(hold);
    // No login, scan or import is asked for this time. The job has to come back from what the home
    // folder holds.
    PalomexProcess palomex(home.path(), env);
    util::Json done = editing_job(palomex, "done", 120s);
    ASSERT_FALSE(done.is_null()) << palomex.stderr_text();
    EXPECT_EQ(done["folder"], raw.string());
    EXPECT_NE(palomex.stderr_text().find(
                  "[in-house] 1 Main St was interrupted (The app quit before this run finished); queueing it "
                  "again to resume"),
              std::string::npos)
        << palomex.stderr_text();

    // brackets.py ran twice, as its record beside the photos says, the second time to resume;
    // each bracket was fused once, into the shoot's folder.
    auto record = util::parse_json_strict(read_text(raw / ".palomex-run.json"));
    ASSERT_TRUE(record);
    const auto& runs = (*record)["runs"];
    ASSERT_EQ(runs.size(), 2u) << *record;
    EXPECT_FALSE(runs[1]["finished"].is_null()) << *record;
    EXPECT_EQ(runs[1]["categories"], util::Json({"aerial", "interior", "exterior"})) << *record;
    // Log order is fusing order: IMG_0001 before the kill, IMG_0004 after the restart. A first
    // bracket fused again on resuming would add a third line.
    auto fused = lines_of(fused_log);
    ASSERT_EQ(fused.size(), 2u);
    EXPECT_NE(fused[0].find("IMG_0001_fused"), std::string::npos) << fused[0];
    EXPECT_NE(fused[1].find("IMG_0004_fused"), std::string::npos) << fused[1];
    EXPECT_EQ(testing_support::files_in(dropbox / "Shoots/1 Main St/Fused"),
              (std::vector<std::string>{"IMG_0001_fused.tif", "IMG_0004_fused.tif"}));
    // Nothing waits in the queue, and the interrupted run is off the records.
    EXPECT_TRUE(
        util::parse_json_strict(read_text(home.path() / testing_support::k_home_data / "in-house-queue.json"))
            ->empty());
    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(10s), 0);
}

// Drives the client functions against the fake service with one job for each behaviour: ih_1 can
// be claimed, ih-2 is refused, and ih-3 breaks on both claim and completion.
TEST(FakeServiceProgram, ServesTheInHouseQueueWithItsClaimsAndFailures)
{
    TempDir folder;
    using testing_support::in_house_queued;
    FakeServiceProcess fake(
        folder.path(),
        {{"in_house_queue",
          {{"jobs", {in_house_queued("ih_1"), in_house_queued("ih-2"), in_house_queued("ih-3")}},
           {"ack_refused", {"ih-2"}},
           {"ack_broken", {"ih-3"}},
           {"done_broken", {"ih-3"}}}}});
    testing_support::TestApp t(fake.origin());
    const util::Json device = {{"device_id", "dev-1"}};
    EXPECT_EQ(qc::ack_in_house_job(*t, "key-1", "ih_1", device), qc::AckOutcome::claimed);
    // Claimed once; a second claim finds it taken.
    EXPECT_EQ(qc::ack_in_house_job(*t, "key-1", "ih_1", device), qc::AckOutcome::taken);
    // A refusal gives the same outcome as a lost race, though this job was not claimed here
    // before.
    EXPECT_EQ(qc::ack_in_house_job(*t, "key-1", "ih-2", device), qc::AckOutcome::taken);
    EXPECT_EQ(qc::ack_in_house_job(*t, "key-1", "ih-3", device).error().sentence(),
              "in-house ack returned 500 Internal Server Error");
    // Completion answers hand back the HTTP status even for 500 and 404, where a claim turns a 500
    // into an error.
    EXPECT_EQ(qc::post_in_house_done(*t, "key-1", "ih-3", {{"error", nullptr}, {"ok", true}})->status, 500);
    EXPECT_EQ(qc::post_in_house_done(*t, "key-1", "nobody", {{"ok", true}})->status, 404);
    auto status_of = [&](const std::string& id) {
        auto queue = qc::fetch_in_house_queue(*t, "key-1");
        EXPECT_TRUE(queue && *queue);
        // The result has two layers: the fetch may fail, and a fetch that worked may find no
        // queue. Either way the loop runs over an empty vector. The conditional yields a
        // temporary, which the range-for keeps alive until the loop ends.
        for (const auto& entry : queue&&* queue ? **queue : std::vector<qc::InHouseQueued>()) {
            if (entry.job_id == id) {
                return entry.status;
            }
        }
        // Spelled as std::string because the lambda's return type is deduced and must match
        // entry.status.
        return std::string("missing");
    };
    EXPECT_EQ(status_of("ih_1"), "running");
    EXPECT_EQ(qc::release_in_house_job(*t, "key-1", "ih_1", device)->status, 200);
    EXPECT_EQ(status_of("ih_1"), "ready");
    // The job was released just before, so the fake takes a completion without a standing claim;
    // "ok": false makes it failed.
    EXPECT_EQ(
        qc::post_in_house_done(*t, "key-1", "ih_1", {{"error", "enfuse failed"}, {"ok", false}})->status,
        200);
    EXPECT_EQ(status_of("ih_1"), "failed");
    auto acks = fake.requests_to("POST", "/api/desktop/in-house-queue/ih1/ack");
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0]["body"], R"({"device_id":"dev-1"})");

    // A service without the queue, and one that fails.
    for (const char* mode : {"missing", "broken"}) {
        FakeServiceProcess other(folder.path(), {{"in_house_queue", {{"mode", mode}}}});
        testing_support::TestApp u(other.origin());
        // A missing queue is a success holding nothing, so callers can fall back to a local queue;
        // a broken one is an error with a sentence to show.
        auto queue = qc::fetch_in_house_queue(*u, "key-1");
        if (std::string(mode) == "missing") {
            ASSERT_TRUE(queue);
            EXPECT_FALSE(*queue);
        } else {
            ASSERT_FALSE(queue);
            EXPECT_EQ(queue.error().sentence(), "in-house queue returned 500 Internal Server Error");
        }
    }
}

} // namespace
