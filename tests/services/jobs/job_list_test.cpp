/*
 * Checks how one job list is put together from several sources: stored jobs, QC runs, shoots
 * waiting for QC, the local in-house queue, the mirror of the service's queue, and routing records
 * looked up by folder. Most tests fill a JobListSources and pass it through a local wrapper that
 * fixes the clock and serves records from a map, then look at ids, order, captions and queue
 * places. The last test goes through the app's own state instead, to show that the same sources
 * are read from there.
 */
#include "services/app/app.hpp"
#include "services/jobs/job_list.hpp"
#include "services/lightroom/automation_device.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace jobs = services::jobs;
namespace routes = services::routes;
using services::InHouseMirrorEntry;
using services::Job;
using services::JobKind;
using services::JobStatus;
using services::QcRun;
using services::QcRunStatus;

namespace {

// 2024-05-01T12:00:00Z.
constexpr std::int64_t k_now_ms = 1'714'564'800'000;

// The shoot name is derived from the id, so jobs with different ids don't hide one another by
// shoot name unless a test sets the same name on purpose.
Job job(std::string id, JobStatus status, std::optional<std::string> started = std::nullopt,
        std::optional<std::string> finished = std::nullopt)
{
    Job j;
    j.id = id;
    j.shoot = "shoot of " + id;
    j.status = status;
    j.started_at = std::move(started);
    j.finished_at = std::move(finished);
    return j;
}

QcRun run(std::string id, QcRunStatus status)
{
    QcRun r;
    r.id = id;
    r.shoot = "run shoot " + id;
    r.folder = "/f/" + id;
    r.status = status;
    r.started_at = "2024-05-01T09:00:00+01:00";
    r.log_path = "/logs/" + id + ".log";
    return r;
}

// Booking, priority and queue time are left at their defaults. Entries made this way tie with each
// other and take their turns in list order.
InHouseMirrorEntry mirror(std::string id, InHouseMirrorEntry::State state, std::string shoot)
{
    InHouseMirrorEntry e;
    e.job_id = std::move(id);
    e.shoot = std::move(shoot);
    e.state = state;
    return e;
}

// Stands in for the app: time is fixed at k_now_ms and a folder's routing record comes from the
// map. A folder absent from the map has no record. The lookup captures the map by reference, which
// is enough because it is used during this call.
std::vector<Job> assemble(const jobs::JobListSources& sources,
                          std::map<std::string, routes::RoutesManifest> records = {})
{
    return jobs::assemble_job_list(sources, k_now_ms, [&records](const fs::path& folder) {
        auto it = records.find(folder.string());
        return it == records.end() ? std::nullopt : std::optional(it->second);
    });
}

std::vector<std::string> ids(const std::vector<Job>& list)
{
    std::vector<std::string> out;
    for (const auto& j : list) {
        out.push_back(j.id);
    }
    return out;
}

// Returns a reference into the list, so the list must outlive it and must not be reassigned while
// the result is in use.
const Job& find(const std::vector<Job>& list, const std::string& id)
{
    auto it = std::find_if(list.begin(), list.end(), [&id](const Job& j) { return j.id == id; });
    EXPECT_NE(it, list.end()) << id;
    return *it;
}

using Ids = std::vector<std::string>;

TEST(JobList, SortsByStatusRankThenStartThenFinishKeepingTheStepOrderOtherwise)
{
    jobs::JobListSources sources;
    sources.stored = {
        job("done-late", JobStatus::done, "2024-05-01T10:00:00+01:00"),
        job("failed-late", JobStatus::failed, "2024-05-01T10:00:00+01:00"),
        job("waiting-bare", JobStatus::waiting),
        job("waiting-finished", JobStatus::waiting, std::nullopt, "2024-05-01T08:00:00Z"),
        job("running-old", JobStatus::running, "2024-04-01T10:00:00+01:00"),
        // Later as a time, but its text sorts lower: start times are compared as text.
        job("running-offset", JobStatus::running, "2024-05-01T09:30:00+00:00"),
        job("running-new", JobStatus::running, "2024-05-01T10:00:00+01:00"),
    };
    // A waiting shoot without a booking takes its id from its name, giving "waiting-Queued shoot".
    sources.waiting = {{"Queued shoot", std::nullopt}};
    // The ranks run running, waiting, failed, done, so failed-late precedes done-late despite
    // equal start times. Within a rank the later start comes first. With no start, a job that has
    // a finish time precedes one without, and full ties keep source order: the stored waiting-bare
    // stays ahead of the QC waiting shoot.
    EXPECT_EQ(ids(assemble(sources)),
              (Ids{"running-new", "running-offset", "running-old", "waiting-finished", "waiting-bare",
                   "waiting-Queued shoot", "failed-late", "done-late"}));
}

TEST(JobList, QcRunsBecomeJobsWithTheirSummaries)
{
    struct Case {
        std::optional<std::uint32_t> photos, corrected, reverted;
        QcRunStatus status;
        std::optional<std::string> summary;
    };
    // Without a photo count, or while the run is still going, there is no summary. A missing
    // corrected count reads like zero. The put-back part needs both counts above zero: 4 corrected
    // and 2 reverted show it, while 3 reverted with nothing corrected do not.
    const Case cases[] = {
        {1, 1, std::nullopt, QcRunStatus::done, "1 photo, 1 straightened"},
        {12, 0, std::nullopt, QcRunStatus::done, "12 photos, nothing needed straightening"},
        {12, std::nullopt, 3, QcRunStatus::failed, "12 photos, nothing needed straightening"},
        {12, 4, 2, QcRunStatus::done, "12 photos, 4 straightened, 2 put back"},
        {12, 4, 0, QcRunStatus::done, "12 photos, 4 straightened"},
        {std::nullopt, 4, 0, QcRunStatus::done, std::nullopt},
        {12, 4, 0, QcRunStatus::running, std::nullopt},
    };
    for (const auto& c : cases) {
        QcRun r = run("r", c.status);
        r.photos = c.photos;
        r.corrected = c.corrected;
        r.reverted = c.reverted;
        jobs::JobListSources sources;
        sources.runs = {r};
        auto list = assemble(sources);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].summary, c.summary) << c.summary.value_or("none");
        EXPECT_EQ(list[0].kind, JobKind::straightening);
    }
    // An in-house run's corrected photos are brackets it fused.
    const Case fused[] = {
        {2, 2, std::nullopt, QcRunStatus::done, "2 photos to review, 2 fused from brackets"},
        {1, 0, std::nullopt, QcRunStatus::done, "1 photo to review"},
        {2, 2, std::nullopt, QcRunStatus::running, std::nullopt},
    };
    for (const auto& c : fused) {
        // The kind set below, not the id, turns the run into an editing job with the other summary
        // wording.
        QcRun r = run("ih-sum", c.status);
        r.kind = "in_house";
        r.photos = c.photos;
        r.corrected = c.corrected;
        jobs::JobListSources sources;
        sources.runs = {r};
        auto list = assemble(sources);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].summary, c.summary) << c.summary.value_or("none");
        EXPECT_EQ(list[0].kind, JobKind::editing);
    }

    // With no caption of its own, a run shows its last line. This failed run may be retried, while
    // the failed dry run below may not.
    QcRun in_house = run("ih", QcRunStatus::failed);
    in_house.kind = "in_house";
    in_house.last_line = "last words";
    QcRun dry = run("dry", QcRunStatus::failed);
    dry.dry_run = true;
    QcRun captioned = run("cap", QcRunStatus::running);
    // A caption wins over the last line when both are set.
    captioned.caption = "Straightening 3 of 9";
    captioned.last_line = "ignored";
    captioned.progress = 0.25f;
    jobs::JobListSources sources;
    sources.runs = {in_house, dry, captioned};
    auto list = assemble(sources);
    EXPECT_EQ(find(list, "ih").kind, JobKind::editing);
    EXPECT_EQ(find(list, "ih").caption, "last words");
    EXPECT_TRUE(find(list, "ih").retryable);
    EXPECT_FALSE(find(list, "dry").retryable);
    EXPECT_EQ(find(list, "cap").caption, "Straightening 3 of 9");
    EXPECT_EQ(find(list, "cap").progress, 0.25f);
    EXPECT_EQ(find(list, "cap").log_path, "/logs/cap.log");
}

TEST(JobList, LocalQueueEntriesHideBehindRunningWorkAndKeepTheirNumbers)
{
    jobs::JobListSources sources;
    Job editing = job("import-x", JobStatus::running);
    // The running job has no booking, so the queue entry can be matched to it by shoot name alone.
    editing.shoot = "Busy shoot";
    sources.stored = {editing};
    auto entry = [](std::string shoot, std::string folder) {
        services::photo_qc::InHouseJob e;
        e.shoot = std::move(shoot);
        e.raw_folder = std::move(folder);
        e.collection = "coll";
        e.booking_id = "bk";
        return e;
    };
    sources.local_queue = {entry("First", "/a/RAW"), entry("Busy shoot", "/b/RAW"), entry("Third", "/c/RAW")};
    auto list = assemble(sources);
    // The number in the id is the entry's zero-based position in the whole queue, counted before
    // hiding. The third entry therefore stays in-house-2 while the second is hidden, and its id
    // doesn't change when the second one returns.
    EXPECT_EQ(ids(list), (Ids{"import-x", "in-house-0-/a/RAW", "in-house-2-/c/RAW"}));
    EXPECT_EQ(find(list, "in-house-2-/c/RAW").folder, "/c/RAW");
    EXPECT_EQ(find(list, "in-house-2-/c/RAW").kind, JobKind::editing);
    EXPECT_EQ(find(list, "in-house-0-/a/RAW").collection, "coll");
    // Places are turns in the queue's order; the shoot hidden behind its running work keeps
    // its turn, so the one after it is third, now and once that work has ended.
    EXPECT_EQ(find(list, "in-house-0-/a/RAW").queue_place, 1u);
    EXPECT_EQ(find(list, "in-house-2-/c/RAW").queue_place, 3u);
    // With the running job gone, the hidden entry appears with the place it held all along.
    sources.stored.clear();
    list = assemble(sources);
    EXPECT_EQ(find(list, "in-house-1-/b/RAW").queue_place, 2u);
    EXPECT_EQ(find(list, "in-house-2-/c/RAW").queue_place, 3u);
}

TEST(JobList, PlacesAreTheTurnsTheRunnerTakesAcrossBothQueuesAndStayAsOtherWorkComesAndGoes)
{
    using State = InHouseMirrorEntry::State;
    auto local = [](std::string shoot, std::int16_t priority, std::string queued_at) {
        services::photo_qc::InHouseJob e;
        e.shoot = shoot;
        e.raw_folder = "/" + shoot + "/RAW";
        e.priority = priority;
        e.queued_at = std::move(queued_at);
        return e;
    };
    // Each service entry gets its own shoot and booking, so none hides another and the places
    // depend on priority and time alone.
    auto service = [](std::string id, std::int16_t priority, std::optional<std::string> queued_at) {
        auto e = mirror(id, State::waiting, "shoot " + id);
        e.booking_id = "bk-" + id;
        e.priority = priority;
        e.queued_at = std::move(queued_at);
        return e;
    };
    auto failed = service("failed", 0, "2024-05-01T08:00:00Z");
    // The entry is still in the waiting state. Not being offered is what takes it out of the
    // turns; with its 08:00 time it would otherwise come second, right after Rush.
    failed.offered = false;
    jobs::JobListSources sources;
    // Rush leads on priority 5. The rest share priority 0 and interleave by time across the two
    // queues: early at 09:00, Late at 10:00, later at 10:30, which gives places 2, 3 and 4.
    sources.local_queue = {local("Rush", 5, "2024-05-01T11:00:00Z"),
                           local("Late", 0, "2024-05-01T10:00:00Z")};
    sources.mirror = {failed, service("early", 0, "2024-05-01T09:00:00Z"),
                      service("later", 0, "2024-05-01T10:30:00Z")};
    struct Want {
        const char* id;
        std::uint64_t place;
    };
    auto expect_places = [](const std::vector<Job>& list, std::initializer_list<Want> wanted) {
        for (const auto& w : wanted) {
            EXPECT_EQ(find(list, w.id).queue_place, w.place) << w.id;
        }
    };
    auto list = assemble(sources);
    // One turn each, as the runner picks between the heads: priority, then the earlier time.
    expect_places(list, {{"in-house-0-/Rush/RAW", 1},
                         {"in-house-early", 2},
                         {"in-house-1-/Late/RAW", 3},
                         {"in-house-later", 4}});
    // A failed entry the service holds waits for no turn and is not shown as waiting.
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const Job& j) { return j.id == "in-house-failed"; }),
              0);

    // While other work of the early shoot runs, its entry is hidden and keeps its turn: the
    // places of the others do not move.
    Job publishing = job("publish-early", JobStatus::running);
    // Booking and shoot both match the early entry, so the running job hides it.
    publishing.booking_id = "bk-early";
    publishing.shoot = "shoot early";
    sources.stored = {publishing};
    list = assemble(sources);
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const Job& j) { return j.id == "in-house-early"; }),
              0);
    // Place 2 is missing from the visible list on purpose. Numbering just the visible entries
    // would move Late to 2 and later to 3 whenever such work started.
    expect_places(list, {{"in-house-0-/Rush/RAW", 1}, {"in-house-1-/Late/RAW", 3}, {"in-house-later", 4}});
}

TEST(JobList, ServiceQueueEntriesTakePlacesCaptionsAndFreshness)
{
    using State = InHouseMirrorEntry::State;
    jobs::JobListSources sources;
    Job running = job("run-1", JobStatus::running);
    running.shoot = "Shown already";
    running.booking_id = "bk-shown";
    Job editing = job("edit-1", JobStatus::done);
    // A finished editing job for a shoot hides the service's done entry for that same shoot, so
    // the work isn't listed twice.
    editing.kind = JobKind::editing;
    editing.shoot = "Edited here";
    sources.stored = {running, editing};
    services::photo_qc::InHouseJob local;
    local.shoot = "Local shoot";
    local.raw_folder = "/l/RAW";
    sources.local_queue = {local};

    auto hidden_by_booking = mirror("h1", State::waiting, "Other name");
    // The shoot name differs from the running job's, so the booking alone must be enough to hide
    // this entry.
    hidden_by_booking.booking_id = "bk-shown";
    auto fresh = mirror("r1", State::running, "Fresh");
    // Exactly two minutes before the fixed noon clock, which still counts as fresh. The stale
    // entry below is one second older, at 121 seconds, and falls past the limit.
    fresh.progress_at = "2024-05-01T11:58:00Z";
    fresh.progress = 0.5f;
    auto stale = mirror("r2", State::running, "Stale");
    stale.progress_at = "2024-05-01T11:57:59Z";
    stale.progress = 0.5f;
    auto unreadable_time = mirror("r3", State::running, "Unreadable time");
    // A time that can't be read doesn't make the entry stale, so its own caption survives.
    unreadable_time.progress_at = "yesterday";
    unreadable_time.caption = "Editing 4 of 9";
    auto done = mirror("d1", State::done, "Done there");
    done.finished_at = "2024-05-01T11:00:00Z";
    done.collection = "Done there";
    sources.mirror = {
        hidden_by_booking,
        mirror("w1", State::waiting, "Shown already"),
        mirror("w2", State::waiting, "Local shoot"),
        mirror("w3", State::waiting, "First waiting"),
        fresh,
        stale,
        unreadable_time,
        mirror("d0", State::done, "Edited here"),
        done,
        mirror("w4", State::waiting, "Second waiting"),
    };
    auto list = assemble(sources);
    // Four different reasons to hide: the booking of running work, the shoot of running work, a
    // shoot already in the local queue, and a shoot already edited here.
    for (const char* gone : {"in-house-h1", "in-house-w1", "in-house-w2", "in-house-d0"}) {
        EXPECT_EQ(std::count_if(list.begin(), list.end(), [gone](const Job& j) { return j.id == gone; }), 0)
            << gone;
    }
    // The local shoot (no queue time) goes first; the hidden waiting entries keep their turns.
    EXPECT_EQ(find(list, "in-house-0-/l/RAW").queue_place, 1u);
    // The local shoot takes turn 1, then h1, w1 and w2 take 2 to 4 although hidden, so w3 is
    // fifth. The running and done entries between w3 and w4 take no turn, which makes w4 sixth.
    EXPECT_EQ(find(list, "in-house-w3").queue_place, 5u);
    EXPECT_EQ(find(list, "in-house-w4").queue_place, 6u);
    // While no holder name is known, a waiting entry gets no caption, and running ones speak of
    // another computer.
    EXPECT_FALSE(find(list, "in-house-w3").caption);
    EXPECT_EQ(find(list, "in-house-r1").caption, "Editing on another computer");
    EXPECT_EQ(find(list, "in-house-r1").progress, 0.5f);
    EXPECT_EQ(find(list, "in-house-r2").caption, "No word from the other computer recently");
    // The stale entry's 0.5 is withheld, since an old figure would look like current progress.
    EXPECT_FALSE(find(list, "in-house-r2").progress);
    EXPECT_EQ(find(list, "in-house-r3").caption, "Editing 4 of 9");
    EXPECT_EQ(find(list, "in-house-d1").finished_at, "2024-05-01T11:00:00Z");
    EXPECT_EQ(find(list, "in-house-d1").collection, "Done there");
    EXPECT_FALSE(find(list, "in-house-w3").collection);

    // A known holder name goes into all three captions, and waiting entries now get one too.
    sources.holder_name = "Studio iMac";
    list = assemble(sources);
    EXPECT_EQ(find(list, "in-house-w3").caption, "Waiting for Studio iMac");
    EXPECT_EQ(find(list, "in-house-r1").caption, "Editing on Studio iMac");
    EXPECT_EQ(find(list, "in-house-r2").caption, "No word from Studio iMac recently");
}

TEST(JobList, QcWaitingShootsHideBehindRunningWork)
{
    jobs::JobListSources sources;
    Job running = job("r", JobStatus::running);
    running.booking_id = "bk-1";
    sources.stored = {running};
    // Each pair is a shoot name and an optional booking. The first is hidden by its booking
    // although the name differs, the second by the name that job() gave the running job.
    sources.waiting = {{"By booking", "bk-1"},
                       {"shoot of r", std::nullopt},
                       {"Named only", std::nullopt},
                       {"With booking", "bk-2"}};
    auto list = assemble(sources);
    // The id uses the booking when there is one and the shoot name otherwise.
    EXPECT_EQ(ids(list), (Ids{"r", "waiting-Named only", "waiting-bk-2"}));
    EXPECT_EQ(find(list, "waiting-bk-2").kind, JobKind::straightening);
    EXPECT_EQ(find(list, "waiting-bk-2").shoot, "With booking");
}

TEST(JobList, RoutingRecordsAddRoutedEntriesOncePerFolder)
{
    routes::RoutesManifest record;
    record.collection = "12 Main St";
    // Three categories have a route: one goes to AutoEnhance and two go to editors. The editor id
    // "missing" has no name in the record, so the caption must fall back to "an editor".
    record.routes =
        routes::read_routes(
            std::string_view(
                R"({"aerial":{"kind":"autoenhance"},"interior":{"kind":"editor","editor_id":"missing"},"exterior":{"kind":"editor","editor_id":"e1"}})"))
            .value();
    record.editor_names = {{"e1", "Ann"}};
    // Maps each photo to its category, and the caption counts photos per routed category: 1
    // aerial, 3 interiors, 1 exterior. The photo in "other" has no route and isn't counted.
    record.categories = {{"a", "aerial"},    {"i1", "interior"}, {"i2", "interior"},
                         {"i3", "interior"}, {"x", "exterior"},  {"q", "other"}};
    // This record has categories but no routes, so its folder must not add a routed entry.
    routes::RoutesManifest here_only;
    here_only.categories = {{"i", "interior"}};

    jobs::JobListSources sources;
    Job first = job("import-1", JobStatus::done, "2024-05-01T10:00:00+01:00");
    first.kind = JobKind::import;
    first.folder = "/shoot/RAW";
    first.booking_id = "bk-1";
    // Two imports of the same folder must yield one routed entry between them.
    Job again = first;
    again.id = "import-2";
    Job plain = first;
    plain.id = "import-3";
    plain.folder = "/plain/RAW";
    sources.stored = {first, again, plain};
    auto list = assemble(sources, {{"/shoot/RAW", record}, {"/plain/RAW", here_only}});
    // Three stored imports plus one routed entry for the shared folder.
    ASSERT_EQ(list.size(), 4u);
    const Job& routed = find(list, "routed-/shoot/RAW");
    EXPECT_EQ(routed.caption, "1 aerial with AutoEnhance, 3 interiors with an editor, 1 exterior with Ann");
    EXPECT_EQ(routed.status, JobStatus::waiting);
    EXPECT_EQ(routed.kind, JobKind::editing);
    EXPECT_EQ(routed.collection, "12 Main St");
    EXPECT_EQ(routed.folder, "/shoot/RAW");
    EXPECT_EQ(routed.booking_id, "bk-1");
    // The routed entry is waiting, which ranks above the finished imports, so it comes first
    // although it was derived from them.
    EXPECT_EQ(list[0].id, "routed-/shoot/RAW");

    // Once all three routed categories are marked done, nothing is left to wait for and the three
    // imports remain alone.
    record.done = {{"interior", ""}, {"aerial", ""}, {"exterior", ""}};
    EXPECT_EQ(assemble(sources, {{"/shoot/RAW", record}}).size(), 3u);
}

TEST(JobList, TheAppBuildsFromItsStateAndTheHolderCache)
{
    testing_support::TestApp t;
    t.clock.set_now_ms(k_now_ms);
    // One entry each goes into the stored jobs, the QC runs and the service mirror, with a
    // different status each, so the expected order proves that all three were read and then sorted
    // together.
    t->jobs_state().stored.replace({job("stored", JobStatus::done)});
    t->qc_state().runs.replace({run("run", QcRunStatus::failed)});
    t->jobs_state().in_house.replace({mirror("m", InHouseMirrorEntry::State::waiting, "M")});
    // The remembered name must reach the caption below through the app, since no sources are
    // passed by hand here.
    services::automation_device::remember_holder(
        *t, {services::automation_device::AutomationHolder::Kind::another_mac, "Studio iMac"});
    auto list = jobs::build_job_list(*t);
    EXPECT_EQ(ids(list), (Ids{"in-house-m", "run", "stored"}));
    EXPECT_EQ(find(list, "in-house-m").caption, "Waiting for Studio iMac");
    // Waiting, failed and done jobs don't count as running; the stored job put in next does.
    EXPECT_FALSE(jobs::any_job_running(*t));
    t->jobs_state().stored.replace({job("busy", JobStatus::running)});
    EXPECT_TRUE(jobs::any_job_running(*t));
}

} // namespace
