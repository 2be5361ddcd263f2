// What the scan does after the match, from hand-made match outcomes against the fake service.
#include "platform/browser_shell.hpp"
#include "services/app/app_state.hpp"
#include "services/app/config_store.hpp"
#include "services/scan/scan_completion.hpp"
#include "services/scan/scan_progress.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_process_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace scan = services::scan;
using services::BookingCandidate;
using services::ScannedPhoto;
using services::shoot_folder::ShootLayout;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::TestApp;

namespace {

constexpr const char* k_completion_routes = "/api/desktop/routes";
constexpr const char* k_completion_where = "/api/external/where";

std::int64_t ms(const char* rfc3339)
{
    return util::parse_datetime(rfc3339);
}

// Each booking lasts one hour, since 3'600'000 is that many milliseconds. A booking without a
// parent stands for its own shoot; one with a parent is a return visit to the parent's shoot,
// whether or not the parent is among the candidates. The address and client are built from the id
// so that no two bookings share them.
BookingCandidate candidate(const std::string& id, const char* start,
                           std::optional<std::string> parent = std::nullopt, std::string folder = {})
{
    BookingCandidate c;
    c.id = id;
    c.address = "Address of " + id;
    c.client_name = "Client of " + id;
    c.start_ms = ms(start);
    c.end_ms = c.start_ms + 3'600'000;
    c.parent_booking_id = std::move(parent);
    c.dropbox_folder_path = std::move(folder);
    return c;
}

// The path is made from the name alone, so two photos with the same name would count as the same
// file. The clip flag comes from the exact suffix ".MOV"; a lower-case name would make a photo
// here.
ScannedPhoto photo(const std::string& name, const char* at,
                   std::optional<services::GeoPoint> gps = std::nullopt)
{
    ScannedPhoto p;
    p.path = "/card/DCIM/100CANON/" + name;
    p.name = name;
    p.captured_ms = ms(at);
    p.gps = gps;
    p.is_video = name.ends_with(".MOV");
    return p;
}

// The groups hold pointers to bookings, so the tests compare ids, which also read well when a
// check fails.
std::vector<std::string> ids_of(const std::vector<const BookingCandidate*>& group)
{
    std::vector<std::string> out;
    for (const auto* c : group) {
        out.push_back(c->id);
    }
    return out;
}

TEST(VisitGroups, KeepEachShootsEarliestVisitFirst)
{
    // Groups come in the order in which their first member was fetched, not by start: "solo"
    // starts before all the others but was fetched last, so its group is last. Only the visits
    // inside a group are ordered by time.
    const std::vector<BookingCandidate> candidates = {
        candidate("b1", "2024-05-06T14:00:00Z"),
        // A return visit booked before its parent's start comes first in their group.
        candidate("b1-early", "2024-05-06T09:00:00Z", "b1"),
        candidate("b1-late", "2024-05-08T14:00:00Z", "b1"),
        // Two visits of a parent outside the window, with equal starts: fetch order holds.
        candidate("r2", "2024-05-07T10:00:00Z", "gone"),
        candidate("r1", "2024-05-07T10:00:00Z", "gone"),
        candidate("solo", "2024-05-05T10:00:00Z"),
    };
    auto visits = scan::group_visits(candidates);
    ASSERT_EQ(visits.groups.size(), 3u);
    EXPECT_EQ(ids_of(visits.groups[0]), (std::vector<std::string>{"b1-early", "b1", "b1-late"}));
    EXPECT_EQ(ids_of(visits.groups[1]), (std::vector<std::string>{"r2", "r1"}));
    EXPECT_EQ(ids_of(visits.groups[2]), (std::vector<std::string>{"solo"}));
    // A late visit leads to its whole group, so the lookup works from any member and not just from
    // the first.
    EXPECT_EQ(ids_of(visits.group_of(candidates[2])), ids_of(visits.groups[0]));
    for (const char* id : {"b1-early", "r2", "solo"}) {
        EXPECT_TRUE(visits.is_first_visit(id)) << id;
    }
    // "gone" is named as a parent but is no candidate itself. It must not pass for a first visit,
    // although it ties r2 and r1 together.
    for (const char* id : {"b1", "b1-late", "r1", "gone"}) {
        EXPECT_FALSE(visits.is_first_visit(id)) << id;
    }
}

// `dropbox` plays the destination root. `elsewhere` is a separate folder beside it that holds
// matching files, to show that a booking's folder cannot lead out of the root.
class ExistingNames : public ::testing::Test {
  protected:
    testing_support::TempDir dropbox;
    testing_support::TempDir elsewhere;

    void touch(const fs::path& path) { testing_support::write_text(path, "x"); }

    // An empty optional means that nothing of the shoot was found, which the tests keep apart from
    // a set of names. The flag chooses between the booking's full folder path and its last name
    // under "Source".
    std::optional<scan::NameSet> names(const std::string& folder, bool under_source = false)
    {
        return scan::existing_names(candidate("b1", "2024-05-06T14:00:00Z", std::nullopt, folder),
                                    dropbox.path().string(),
                                    under_source ? ShootLayout::in_source : ShootLayout::full_path);
    }
};

// The names of both subfolders go into one set, so IMG_1.CR2, present in RAW and in Clips, counts
// once. A folder such as "Selects" counts like a file, while hidden names and the "Edited" folder
// add nothing.
TEST_F(ExistingNames, CountsEveryVisibleEntryOfRawAndClipsOnce)
{
    fs::path shoot = dropbox / "Clients" / "Smith House";
    touch(shoot / "RAW" / "IMG_1.CR2");
    touch(shoot / "RAW" / "IMG_2.CR2");
    fs::create_directories(shoot / "RAW" / "Selects");
    touch(shoot / "Clips" / ".DS_Store");
    touch(shoot / "Clips" / "IMG_1.CR2");
    touch(shoot / "Edited" / "IMG_3.CR2");
    EXPECT_EQ(names("/Clients/Smith House"), (scan::NameSet{"IMG_1.CR2", "IMG_2.CR2", "Selects"}));

    // Imports under "Source" keep only the folder's last name.
    touch(dropbox / "Source" / "Smith House" / "Clips" / "MVI_1.MOV");
    // The files under "Clients" from above are still there and must not appear: each layout looks
    // in its own place only.
    EXPECT_EQ(names("/Clients/Smith House", true), (scan::NameSet{"MVI_1.MOV"}));
}

TEST_F(ExistingNames, AFolderWithNothingOfTheShootRecordsNothing)
{
    // Files lying in the shared folders at the root, or outside the root, are no shoot's own.
    touch(dropbox / "RAW" / "IMG_1.CR2");
    // With an empty booking folder under "Source" the shoot's path would shrink to "Source"
    // itself, and this file would then be taken for the shoot's own.
    touch(dropbox / "Source" / "RAW" / "IMG_1.CR2");
    touch(elsewhere / "RAW" / "IMG_1.CR2");
    fs::create_directories(dropbox / "Clients" / "Empty" / "RAW");
    touch(dropbox / "Clients" / "Hidden" / "RAW" / ".DS_Store");
    struct Case {
        std::string folder;
        bool under_source;
    };
    // The first three rows are folders that are empty, hold only a hidden file, or do not exist.
    // The rest would resolve to the root, to "Source" or to a place outside the root, where a RAW
    // folder with a file may be lying.
    const Case cases[] = {
        {"/Clients/Empty", false},
        {"/Clients/Hidden", false},
        {"/Clients/Missing", false},
        {"", false},
        {"", true},
        {"/..", false},
        {"..//" + elsewhere.path().string(), false},
    };
    for (const auto& c : cases) {
        // All these cases must give no value, not an empty set, so a caller has a single form of
        // "nothing imported" to deal with.
        EXPECT_EQ(names(c.folder, c.under_source), std::nullopt) << c.folder << " " << c.under_source;
    }
    // Without a destination root there is no shoot folder to look into.
    EXPECT_EQ(scan::existing_names(candidate("b1", "2024-05-06T14:00:00Z", std::nullopt, "/Clients/Empty"),
                                   "", ShootLayout::full_path),
              std::nullopt);
}

TEST(SortInput, TakesThePhotosOfShootsNotYetImportedAndThoseOfNoShoot)
{
    services::Assignments assigned;
    // IMG_1 is already in the folder but is still sorted, because a shoot is left out only as a
    // whole. The clip is left out whatever its shoot's state.
    assigned["a"] = {photo("IMG_1.CR3", "2024-05-06T14:00:00Z"), photo("MVI_2.MOV", "2024-05-06T14:01:00Z"),
                     photo("IMG_3.CR3", "2024-05-06T14:02:00Z")};
    assigned["b"] = {photo("IMG_4.CR3", "2024-05-06T15:00:00Z"), photo("IMG_5.CR3", "2024-05-06T15:01:00Z")};
    assigned["c"] = {photo("IMG_6.CR3", "2024-05-06T16:00:00Z"), photo("IMG_7.CR3", "2024-05-06T16:01:00Z")};
    // A shoot with an empty list must neither add a path nor upset the order of the others.
    assigned["d"] = {};
    scan::ExistingNames existing;
    existing["a"] = {"IMG_1.CR3"};                           // partly imported: sorted
    existing["b"] = {"IMG_4.CR3", "IMG_5.CR3", "OTHER.CR3"}; // wholly imported: left out
    // Photos of no shoot are sorted as well, so that a shoot booked for them has its lanes.
    std::vector<services::ScannedPhoto> unmatched = {photo("IMG_8.CR3", "2024-05-07T09:00:00Z"),
                                                     photo("MVI_9.MOV", "2024-05-07T09:01:00Z")};
    // The paths follow the shoots in id order and then the photos of no shoot. Shoot "b" is
    // missing as a whole, and the clips MVI_2 and MVI_9 one by one.
    EXPECT_EQ(scan::sort_input(assigned, existing, unmatched),
              (std::vector<std::string>{"/card/DCIM/100CANON/IMG_1.CR3", "/card/DCIM/100CANON/IMG_3.CR3",
                                        "/card/DCIM/100CANON/IMG_6.CR3", "/card/DCIM/100CANON/IMG_7.CR3",
                                        "/card/DCIM/100CANON/IMG_8.CR3"}));
    // Every file of "b" is among the existing names, and the extra OTHER.CR3 does no harm. "a"
    // lacks two of its three names. A null pointer stands for a shoot with no record of existing
    // names, which is never already imported here.
    EXPECT_TRUE(scan::already_imported(assigned["b"], &existing["b"]));
    EXPECT_FALSE(scan::already_imported(assigned["a"], &existing["a"]));
    EXPECT_FALSE(scan::already_imported(assigned["c"], nullptr));
}

// The gap is measured between neighbours in time, not from the start of the group. In the first
// row both gaps are 299,999 ms, so the three files stay together although they span almost ten
// minutes.
TEST(UnmatchedGroups, CutWhereFilesLieFiveMinutesOrMoreApart)
{
    struct Case {
        const char* what;
        std::vector<const char*> times;
        std::vector<std::size_t> sizes;
    };
    // In the second row the last gap is 300,000 ms exactly, and that already cuts. The row out of
    // order becomes 10:00, 10:01, 10:30 and 10:31 once sorted, which gives two groups of two;
    // cutting in the given order would give other sizes.
    const Case cases[] = {
        {"just under five minutes each", {"10:00:00.000", "10:04:59.999", "10:09:59.998"}, {3}},
        {"exactly five minutes", {"10:00:00.000", "10:04:59.999", "10:09:59.999"}, {2, 1}},
        {"past five minutes", {"10:00:00.000", "10:04:59.999", "10:10:00.000"}, {2, 1}},
        {"out of order", {"10:30:00.000", "10:00:00.000", "10:01:00.000", "10:31:00.000"}, {2, 2}},
        {"one file", {"10:00:00.000"}, {1}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<ScannedPhoto> files;
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            std::string at = std::string("2024-05-06T") + c.times[i] + "Z";
            files.push_back(photo("IMG_" + std::to_string(i) + ".CR3", at.c_str()));
        }
        auto groups = scan::unmatched_groups(files);
        std::vector<std::size_t> sizes;
        // This is not reset between groups, so the loop below checks both that each group is in
        // time order and that no group starts before the one ahead of it ends.
        std::int64_t last = std::numeric_limits<std::int64_t>::min();
        for (const auto& g : groups) {
            sizes.push_back(g.size());
            for (const auto& f : g) {
                EXPECT_GE(f.captured_ms, last) << c.what;
                last = f.captured_ms;
            }
        }
        EXPECT_EQ(sizes, c.sizes) << c.what;
    }
    // Equal times keep the match's order.
    auto same = scan::unmatched_groups(
        {photo("B.CR3", "2024-05-06T10:00:00Z"), photo("A.CR3", "2024-05-06T10:00:00Z")});
    ASSERT_EQ(same.size(), 1u);
    // Ordering by name would put A.CR3 first, so the names are chosen to show that a tie is left
    // alone.
    EXPECT_EQ(same[0][0].name, "B.CR3");
}

// A scan's completion over a match made by hand, against the fake service. The photos' paths
// lie on no card, so the scene sort finds nothing to read unless a test says otherwise.
class Completion : public ::testing::Test {
  protected:
    // Members are built in the order they are declared: the app needs the fake's origin, and the
    // Dropbox path needs the app's root. They are taken down in reverse, so the service outlives
    // the app that talks to it.
    FakeService fake;
    TestApp t{fake.origin()};
    fs::path dropbox = t.root / "Dropbox";
    scan::MatchedScan matched;

    // The zone is fixed so that the expected times, written with +00:00, do not depend on the
    // machine that runs the tests.
    testing_support::ScopedTimeZone time_zone{"UTC"};

    // The key lets the completion ask for remembered routing, and the stored root tells it where
    // to look for shoots that were imported earlier. Tests that need to be signed out overwrite
    // the key with an empty one.
    void SetUp() override
    {
        fs::create_directories(dropbox);
        services::config_store::set_api_key(*t, "key-1");
        services::config_store::set_value(*t, "dropboxRoot", dropbox.string());
    }

    // Runs the completion; answers the one "scan:complete" payload and what went to stderr.
    util::Json complete(std::string* log = nullptr)
    {
        // Tests fill only the match outcome; the flat photo list and the file count are derived
        // from it here. Clearing first matters to tests that call this in a loop, because their
        // earlier photos would otherwise add up.
        matched.photos.clear();
        for (const auto& [id, files] : matched.outcome.assigned) {
            matched.photos.insert(matched.photos.end(), files.begin(), files.end());
        }
        matched.photos.insert(matched.photos.end(), matched.outcome.unmatched.begin(),
                              matched.outcome.unmatched.end());
        matched.files_found = matched.photos.size();
        // The capture covers just the completion, so log checks see nothing from the set-up. It is
        // ended before any check that could leave the function.
        testing::internal::CaptureStderr();
        scan::complete_scan(*t, matched);
        std::string err = testing::internal::GetCapturedStderr();
        if (log != nullptr) {
            *log = err;
        }
        // Events gather in the shell across calls, so a test that completes more than once must
        // clear them in between or this count is wrong.
        auto completed = t.shell.events_named("scan:complete");
        EXPECT_EQ(completed.size(), 1u);
        // EXPECT_EQ does not stop the function, so an empty list has to be handled here before the
        // last event is read.
        return completed.empty() ? util::Json() : completed.back().payload;
    }

    // The `total` of the first "sorting" event: how many paths went to the scene sort.
    std::uint64_t sorted_count()
    {
        // The completion reports this phase even when there is nothing to sort: the case with only
        // clips expects a total of 0. A missing event is therefore a failure of its own and not
        // the same as zero.
        for (const auto& e : t.shell.events_named("scan:progress")) {
            if (e.payload["phase"] == "sorting") {
                return e.payload["total"].get<std::uint64_t>();
            }
        }
        ADD_FAILURE() << "no sorting progress";
        return 0;
    }
};

std::vector<std::string> booking_ids(const util::Json& list)
{
    std::vector<std::string> out;
    for (const auto& b : list) {
        out.push_back(b["id"].get<std::string>());
    }
    return out;
}

std::vector<std::string> file_names(const util::Json& files)
{
    std::vector<std::string> out;
    for (const auto& f : files) {
        out.push_back(f["fileName"].get<std::string>());
    }
    return out;
}

TEST_F(Completion, OffersEachShootOnceByItsFirstVisit)
{
    // Both shoots with files have a first visit that was not fetched first: "b1-return" starts
    // five hours before its parent, and "r2" two hours before "r1". Taking the parent or the fetch
    // order for the first visit would offer the wrong booking.
    matched.candidates = {
        candidate("b1", "2024-05-06T14:00:00Z"),
        candidate("b1-return", "2024-05-06T09:00:00Z", "b1"),
        candidate("b1-late", "2024-05-09T14:00:00Z", "b1"),
        candidate("r1", "2024-05-07T12:00:00Z", "outside-the-window"),
        candidate("r2", "2024-05-07T10:00:00Z", "outside-the-window"),
        candidate("lone", "2024-05-05T10:00:00Z"),
    };
    // Files lie on both the first and a later visit of each shoot, so that the checks below can
    // tell offered files from merely held ones. "b1-late" and "lone" get none.
    matched.outcome.assigned["b1"] = {photo("IMG_1.CR3", "2024-05-06T14:05:00Z")};
    matched.outcome.assigned["b1-return"] = {photo("IMG_2.CR3", "2024-05-06T09:05:00Z")};
    matched.outcome.assigned["r1"] = {photo("IMG_3.CR3", "2024-05-07T12:05:00Z")};
    matched.outcome.assigned["r2"] = {photo("IMG_4.CR3", "2024-05-07T10:05:00Z")};
    auto result = complete();

    // Only first visits are offered, sorted by their start; the later visits' files stay held.
    EXPECT_EQ(booking_ids(result["bookings"]), (std::vector<std::string>{"b1-return", "r2"}));
    // The full list has one entry for each shoot, with or without files, which is why "lone"
    // appears only here. It comes last although it starts first.
    EXPECT_EQ(booking_ids(result["allBookings"]), (std::vector<std::string>{"b1-return", "r2", "lone"}));
    const auto& b1 = result["bookings"][0];
    EXPECT_EQ(file_names(b1["files"]), (std::vector<std::string>{"IMG_2.CR3"}));
    // All visits of the shoot are listed in time order, including "b1-late", which has no files.
    // The counts are zero for each visit, also for the two that were given a file.
    EXPECT_EQ(
        util::dump_json(b1["appointments"]),
        R"([{"startTime":"2024-05-06T09:00:00+00:00","endTime":"2024-05-06T10:00:00+00:00","fileCount":0},)"
        R"({"startTime":"2024-05-06T14:00:00+00:00","endTime":"2024-05-06T15:00:00+00:00","fileCount":0},)"
        R"({"startTime":"2024-05-09T14:00:00+00:00","endTime":"2024-05-09T15:00:00+00:00","fileCount":0}])");
    EXPECT_EQ(result["bookings"][1]["appointments"].size(), 2u);
    auto held = t->app_state().booking_files.snapshot();
    // All four assigned lists are held, later visits included, so the files that are not offered
    // can still be reached by booking id.
    EXPECT_EQ(held, matched.outcome.assigned);
    EXPECT_EQ(t->app_state().booking_candidates.snapshot(), matched.candidates);
    // Only the offered shoots' files are numbered.
    EXPECT_EQ(t->app_state().scanned_files.snapshot().size(), 2u);
}

TEST_F(Completion, ShootsAlreadyInTheirFoldersAreMarkedAndNotSorted)
{
    testing_support::write_text(dropbox / "Done" / "RAW" / "IMG_1.CR3", "x");
    testing_support::write_text(dropbox / "Done" / "Clips" / "MVI_2.MOV", "x");
    // This name is not on the card. It makes the folder hold three names against the shoot's two
    // files, which shows that the reported count is of the folder and that extra names do not stop
    // a shoot from being wholly imported.
    testing_support::write_text(dropbox / "Done" / "RAW" / "IMG_9.CR3", "x");
    testing_support::write_text(dropbox / "Half" / "RAW" / "IMG_3.CR3", "x");
    matched.candidates = {candidate("done", "2024-05-06T14:00:00Z", std::nullopt, "/Done"),
                          candidate("half", "2024-05-06T16:00:00Z", std::nullopt, "/Half"),
                          candidate("new", "2024-05-06T18:00:00Z", std::nullopt, "/New")};
    matched.outcome.assigned["done"] = {photo("IMG_1.CR3", "2024-05-06T14:05:00Z"),
                                        photo("MVI_2.MOV", "2024-05-06T14:06:00Z")};
    matched.outcome.assigned["half"] = {photo("IMG_3.CR3", "2024-05-06T16:05:00Z"),
                                        photo("IMG_4.CR3", "2024-05-06T16:06:00Z")};
    matched.outcome.assigned["new"] = {photo("IMG_5.CR3", "2024-05-06T18:05:00Z")};
    auto result = complete();
    ASSERT_EQ(result["bookings"].size(), 3u);
    struct Expected {
        bool ingested;
        int existing;
    };
    // The rows follow the bookings' start times: done, half, new. "New" has no folder at all and
    // reports 0, not null.
    const Expected expected[] = {{true, 3}, {false, 1}, {false, 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(result["bookings"][i]["alreadyIngested"], expected[i].ingested) << i;
        EXPECT_EQ(result["bookings"][i]["existingFileCount"], expected[i].existing) << i;
    }
    // The half-imported shoot's two photos and the new one's go to the sort.
    EXPECT_EQ(sorted_count(), 3u);
}

TEST_F(Completion, RemembersRoutingAndShootCategoriesOfTheShootsWithFiles)
{
    // The reply mixes the cases: "b1" has a category and routes, "b2" a null entry, and "b3" a
    // category but no route. The extra members "checklist" and "also" test whether settings beyond
    // the kind survive the way through to the page.
    fake.answer(
        "GET", k_completion_routes,
        FakeAnswer::json(200, {{"categories", {{"b1", "luxury"}, {"b3", "rental"}}},
                               {"defaults",
                                {{"b1",
                                  {{"aerial", {{"kind", "here"}}},
                                   {"interior", {{"kind", "editor"}, {"editor_id", "e1"}, {"checklist", 2}}},
                                   {"exterior", {{"kind", "autoenhance"}, {"also", {{"kind", "here"}}}}}}},
                                 {"b2", nullptr}}}}));
    matched.candidates = {candidate("b2", "2024-05-06T10:00:00Z"), candidate("b1", "2024-05-06T14:00:00Z"),
                          candidate("b3", "2024-05-06T18:00:00Z")};
    matched.outcome.assigned["b2"] = {photo("IMG_1.CR3", "2024-05-06T10:05:00Z")};
    matched.outcome.assigned["b1"] = {photo("IMG_2.CR3", "2024-05-06T14:05:00Z")};
    // The shoot has an entry in the match but no files, so its id must not be asked about.
    matched.outcome.assigned["b3"] = {};
    std::string log;
    auto result = complete(&log);
    EXPECT_EQ(log.find("remembered routing"), std::string::npos) << log;

    auto asked = fake.requests_to("GET", k_completion_routes);
    ASSERT_EQ(asked.size(), 1u);
    // The ids are sent in id order, while the offered bookings below are in order of start, where
    // "b2" comes first.
    EXPECT_EQ(asked[0].query_pairs, (testing_support::TextPairs{{"bookings", "b1,b2"}}));
    EXPECT_EQ(asked[0].header("x-api-key"), "key-1");

    ASSERT_EQ(booking_ids(result["bookings"]), (std::vector<std::string>{"b2", "b1"}));
    // The text is compared whole so that the order of the categories and the extra members are
    // checked as well, not just the kinds.
    EXPECT_EQ(util::dump_json(result["bookings"][1]["routes"]),
              R"({"aerial":{"kind":"here"},"interior":{"kind":"editor","editor_id":"e1","checklist":2},)"
              R"("exterior":{"kind":"autoenhance","also":{"kind":"here"}}})");
    // With nothing remembered, each of the three categories is written out as "here", so the page
    // always receives a full set.
    EXPECT_EQ(util::dump_json(result["bookings"][0]["routes"]),
              R"({"aerial":{"kind":"here"},"interior":{"kind":"here"},"exterior":{"kind":"here"}})");
    // "b3" was not asked about, yet its category is kept because the table takes what the reply
    // holds.
    EXPECT_EQ(t->app_state().shoot_categories.snapshot(),
              (std::map<std::string, std::string>{{"b1", "luxury"}, {"b3", "rental"}}));
}

TEST_F(Completion, RoutingThatCannotBeReadLeavesTheDefaultsAndSaysWhyOnlyInTheLog)
{
    // A row without an answer sets none on the fake, and its empty key keeps the fetch from
    // getting that far.
    struct Case {
        const char* what;
        std::optional<FakeAnswer> answer;
        const char* key;
        // None: nothing logged.
        std::optional<std::string> logged;
    };
    // A 404 counts as nothing remembered and leaves no log line. The "not JSON" row has an empty
    // text, so it requires the log prefix but leaves the parser's wording open.
    const Case cases[] = {
        {"404", FakeAnswer::text(404, "missing"), "key-1", std::nullopt},
        {"500", FakeAnswer::text(500, "boom"), "key-1", "routes returned 500 Internal Server Error"},
        {"not JSON", FakeAnswer::text(200, "<html>"), "key-1", ""},
        {"wrong shape", FakeAnswer::json(200, {{"defaults", {{"b1", {{"aerial", 1}}}}}}), "key-1",
         "defaults: b1"},
        {"signed out", std::nullopt, "", "not signed in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        t.shell.clear_events();
        services::config_store::set_api_key(*t, c.key);
        if (c.answer) {
            fake.answer("GET", k_completion_routes, *c.answer);
        }
        // Seeded anew for every row, because the table must be emptied even when the fetch fails.
        // Entries left from the scan before would otherwise pass for answers to this one.
        t->app_state().shoot_categories.replace({{"old", "kept from before"}});
        matched.candidates = {candidate("b1", "2024-05-06T14:00:00Z")};
        matched.outcome.assigned["b1"] = {photo("IMG_1.CR3", "2024-05-06T14:05:00Z")};
        std::string log;
        auto result = complete(&log);
        ASSERT_EQ(result["bookings"].size(), 1u);
        EXPECT_EQ(util::dump_json(result["bookings"][0]["routes"]),
                  R"({"aerial":{"kind":"here"},"interior":{"kind":"here"},"exterior":{"kind":"here"}})");
        EXPECT_TRUE(t->app_state().shoot_categories.snapshot().empty());
        if (c.logged) {
            EXPECT_NE(log.find("[scan] could not read remembered routing: " + *c.logged), std::string::npos)
                << log;
        } else {
            EXPECT_EQ(log.find("remembered routing"), std::string::npos) << log;
        }
    }
    // Signed out, the service was not asked.
    EXPECT_EQ(fake.requests_to("GET", k_completion_routes).size(), 4u);
}

// Numbering starts with the one offered file at 0. The unmatched files then take 1 to 4 in the
// match's order, and the same four take 5 to 8 in the order of their groups.
TEST_F(Completion, UnmatchedFilesAreGroupedPlacedAndNumberedTwice)
{
    fake.answer("GET", k_completion_where,
                FakeAnswer::json(200, {{"address", "9 Elm St"},
                                       {"city", "Albany"},
                                       {"state", "NY"},
                                       {"postal_code", "12207"},
                                       {"country", "US"}}));
    matched.candidates = {candidate("b1", "2024-05-06T14:00:00Z")};
    matched.outcome.assigned["b1"] = {photo("IMG_1.CR3", "2024-05-06T14:05:00Z")};
    // The match's order is not time order; the second group has a position, the first none.
    matched.outcome.unmatched = {photo("IMG_7.CR3", "2024-05-09T18:00:00Z", services::GeoPoint{42.0, -73.0}),
                                 photo("IMG_5.CR3", "2024-05-08T09:00:00Z"),
                                 photo("IMG_8.CR3", "2024-05-09T18:01:00Z", services::GeoPoint{42.5, -73.5}),
                                 photo("MVI_6.MOV", "2024-05-08T09:01:00Z")};
    auto result = complete();

    auto asked = fake.requests_to("GET", k_completion_where);
    // Only the second group has positions, so there is one request. It asks for the mean of the
    // two photos: 42.0 and 42.5 give 42.25, and -73.0 and -73.5 give -73.25.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query, "lat=42.25&lng=-73.25");
    EXPECT_EQ(asked[0].header("x-api-key"), "key-1");

    EXPECT_EQ(
        util::dump_json(result["unmatched"]),
        R"({"count":4,"files":[)"
        R"({"fileName":"IMG_7.CR3","timestamp":"2024-05-09T18:00:00+00:00","index":1,"isVideo":false},)"
        R"({"fileName":"IMG_5.CR3","timestamp":"2024-05-08T09:00:00+00:00","index":2,"isVideo":false},)"
        R"({"fileName":"IMG_8.CR3","timestamp":"2024-05-09T18:01:00+00:00","index":3,"isVideo":false},)"
        R"({"fileName":"MVI_6.MOV","timestamp":"2024-05-08T09:01:00+00:00","index":4,"isVideo":true}]})");
    ASSERT_EQ(result["unmatchedClusters"].size(), 2u);
    // A group without a position still carries every place member, each as null, so the page need
    // not test whether they exist.
    EXPECT_EQ(util::dump_json(result["unmatchedClusters"][0]),
              R"({"id":"unmatched-0","fileCount":2,"firstTime":"2024-05-08T09:00:00+00:00",)"
              R"("lastTime":"2024-05-08T09:01:00+00:00","files":[)"
              R"({"fileName":"IMG_5.CR3","timestamp":"2024-05-08T09:00:00+00:00","index":5,"isVideo":false},)"
              R"({"fileName":"MVI_6.MOV","timestamp":"2024-05-08T09:01:00+00:00","index":6,"isVideo":true}],)"
              R"("lat":null,"lng":null,"place":null,"city":null,"state":null,"postalCode":null})");
    EXPECT_EQ(
        util::dump_json(result["unmatchedClusters"][1]),
        R"({"id":"unmatched-1","fileCount":2,"firstTime":"2024-05-09T18:00:00+00:00",)"
        R"("lastTime":"2024-05-09T18:01:00+00:00","files":[)"
        R"({"fileName":"IMG_7.CR3","timestamp":"2024-05-09T18:00:00+00:00","index":7,"isVideo":false},)"
        R"({"fileName":"IMG_8.CR3","timestamp":"2024-05-09T18:01:00+00:00","index":8,"isVideo":false}],)"
        R"("lat":42.25,"lng":-73.25,"place":"9 Elm St","city":"Albany","state":"NY","postalCode":"12207"})");

    auto clusters = t->app_state().unmatched_clusters.snapshot();
    // The held groups use the second numbering. Looking up a group's index in the scanned files
    // must therefore give the same file as its index in the flat list.
    EXPECT_EQ(clusters, (std::map<std::string, std::vector<std::uint64_t>>{{"unmatched-0", {5, 6}},
                                                                           {"unmatched-1", {7, 8}}}));
    auto files = t->app_state().scanned_files.snapshot();
    // Nine entries stand for five files: one offered and four unmatched ones counted twice. Index
    // 1 and index 7 are both IMG_7, and index 6 is the clip that also has index 4.
    ASSERT_EQ(files.size(), 9u);
    EXPECT_EQ(files.at(0).name, "IMG_1.CR3");
    EXPECT_EQ(files.at(1), matched.outcome.unmatched[0]);
    EXPECT_EQ(files.at(7), matched.outcome.unmatched[0]);
    EXPECT_EQ(files.at(6), matched.outcome.unmatched[3]);
}

TEST_F(Completion, APlaceThatCannotBeHadLeavesTheGroupUnnamedAndIsAskedForSignedOut)
{
    FakeAnswer cut = FakeAnswer::json(200, {{"address", "x"}});
    cut.drop_body = true;
    // The answers fail in different ways: by status, by not being JSON, by a member of the wrong
    // type, by a repeated key, and by a body that breaks off. The first one has a readable body,
    // so the status alone must be enough to refuse it.
    const FakeAnswer answers[] = {FakeAnswer::text(500, "{}"), FakeAnswer::text(200, "not json"),
                                  FakeAnswer::json(200, {{"city", 12}}),
                                  FakeAnswer::text(200, R"({"city":"a","city":"b"})"), cut};
    services::config_store::set_api_key(*t, "");
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.body);
        t.shell.clear_events();
        fake.answer("GET", k_completion_where, answer);
        matched.outcome.unmatched = {
            photo("IMG_1.CR3", "2024-05-09T18:00:00Z", services::GeoPoint{40.0, -74.0})};
        std::string log;
        auto result = complete(&log);
        ASSERT_EQ(result["unmatchedClusters"].size(), 1u);
        const auto& cluster = result["unmatchedClusters"][0];
        // The group's position comes from its photo and not from the reply, so it is kept when the
        // place is missing.
        EXPECT_EQ(cluster["lat"], 40.0);
        for (const char* key : {"place", "city", "state", "postalCode"}) {
            EXPECT_TRUE(cluster[key].is_null()) << key;
        }
        // A failed place lookup is silent, unlike a failed routing fetch, which leaves a line in
        // the log.
        EXPECT_EQ(log.find("where"), std::string::npos) << log;
    }
    // Signed out, each group with a position is still asked about (the fake cannot show the
    // empty key header itself; the HTTP client's own test does).
    EXPECT_EQ(fake.requests_to("GET", k_completion_where).size(), std::size(answers));
}

TEST_F(Completion, CountsClipsAndCategoriesWhateverTheCardHeld)
{
    // `video_count` is the expected total for the whole card, where null stands for no clips at
    // all.
    struct Case {
        const char* what;
        std::vector<ScannedPhoto> files;
        util::Json video_count;
    };
    const Case cases[] = {
        {"no clips",
         {photo("IMG_1.CR3", "2024-05-06T14:05:00Z"), photo("IMG_2.CR3", "2024-05-06T14:06:00Z")},
         nullptr},
        {"only clips",
         {photo("MVI_1.MOV", "2024-05-06T14:05:00Z"), photo("MVI_2.MOV", "2024-05-06T14:06:00Z")},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        t.shell.clear_events();
        matched.candidates = {candidate("b1", "2024-05-06T14:00:00Z")};
        matched.outcome.assigned = {{"b1", c.files}};
        auto result = complete();
        // The two counts treat "none" differently: the total is null when the card has no clips,
        // while the booking's own count below is 0.
        EXPECT_EQ(result["totalVideoCount"], c.video_count);
        EXPECT_EQ(result["totalFilesOnCard"], 2);
        EXPECT_EQ(result["categoriesFromExposureOnly"], false);
        ASSERT_EQ(result["bookings"].size(), 1u);
        const auto& b = result["bookings"][0];
        EXPECT_EQ(b["videoCount"], c.video_count.is_null() ? 0 : 2);
        // The made-up paths cannot be read, so no photo gets a category. The counts are still
        // there as zeros, and a file without a category leaves the member out instead of holding
        // null.
        EXPECT_EQ(util::dump_json(b["categoryCounts"]), R"({"aerial":0,"interior":0,"exterior":0})");
        for (const auto& f : b["files"]) {
            EXPECT_FALSE(f.contains("category")) << f;
        }
        // Clips never go to the scene sort: two photos give a total of 2 and two clips a total of
        // 0.
        EXPECT_EQ(sorted_count(), c.video_count.is_null() ? 2u : 0u);
    }
}

TEST_F(Completion, ReplacesTheScanTablesAndLeavesTheShootListsOwn)
{
    auto& state = t->app_state();
    // Each table gets an old entry first, since an empty table could not show whether the
    // completion replaced it or left it alone. The two for booking folders and server thumbnails
    // must keep theirs.
    state.preview_cache.replace({{3, std::nullopt}});
    state.file_categories.replace({{"/old/IMG_1.CR3", services::Category::exterior}});
    state.booking_folders.replace({{"b9", {"/B9", ""}}});
    state.server_thumbs.replace({{"b9", {"data:image/png;base64,", {}}}});
    state.unmatched_clusters.replace({{"unmatched-7", {1}}});
    state.scanned_files.replace({{99, photo("OLD.CR3", "2024-01-01T00:00:00Z")}});
    matched.candidates = {candidate("b1", "2024-05-06T14:00:00Z")};
    matched.outcome.assigned["b1"] = {photo("IMG_1.CR3", "2024-05-06T14:05:00Z")};
    complete();
    EXPECT_TRUE(state.preview_cache.snapshot().empty());
    EXPECT_TRUE(state.file_categories.snapshot().empty());
    EXPECT_TRUE(state.unmatched_clusters.snapshot().empty());
    auto files = state.scanned_files.snapshot();
    // The old entry had index 99. Numbering begins at 0 again with each completion, so an index
    // from an earlier scan does not carry over.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.at(0).name, "IMG_1.CR3");
    EXPECT_EQ(state.booking_folders.snapshot().size(), 1u);
    EXPECT_EQ(state.server_thumbs.snapshot().size(), 1u);
}

TEST_F(Completion, AScanWithoutBookingsStillCompletes)
{
    matched.outcome.unmatched = {photo("IMG_1.CR3", "2024-05-09T18:00:00Z")};
    std::string log;
    auto result = complete(&log);
    // With no bookings the lists are empty arrays, not null or missing, so the page can loop over
    // them as usual.
    EXPECT_EQ(result["bookings"], util::Json::array());
    EXPECT_EQ(result["allBookings"], util::Json::array());
    EXPECT_EQ(result["unmatched"]["count"], 1);
    EXPECT_EQ(result["warnings"], util::Json::array());
    // The photo of no shoot is sorted, for a shoot that may be booked for it; no booking is
    // not worth asking about.
    EXPECT_EQ(sorted_count(), 1u);
    EXPECT_TRUE(fake.requests_to("GET", k_completion_routes).empty());
    // The members are collected in the order they come, so this checks the full set and its order;
    // a new member has to be added to the list below.
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"bookings", "allBookings", "unmatched", "unmatchedClusters",
                                              "warnings", "totalFilesOnCard", "totalVideoCount",
                                              "categoriesFromExposureOnly"}));
}

// A scan that a newer one replaced while it ran (its card taken out and put back) neither
// replaces the newer scan's tables nor tells the page of its result.
TEST_F(Completion, AScanReplacedByANewerOneKeepsItsResultToItself)
{
    // This test fills the photo list and the count itself, because the fixture's helper expects
    // exactly one completion event and here there must be none.
    matched.outcome.unmatched = {photo("IMG_1.CR3", "2024-05-09T18:00:00Z")};
    matched.photos = matched.outcome.unmatched;
    matched.files_found = 1;
    t->app_state().scanned_files.replace({{0, photo("NEWER.CR3", "2024-05-09T19:00:00Z")}});
    scan::ScanTurn older(*t);
    // The newer turn begins and ends on its thread before the completion runs. The older scan must
    // stay replaced even though the newer turn is already over.
    std::thread([this] { scan::ScanTurn newer(*t); }).join();
    scan::complete_scan(*t, matched);
    EXPECT_TRUE(t.shell.events_named("scan:complete").empty());
    auto scanned = t->app_state().scanned_files.snapshot();
    ASSERT_EQ(scanned.size(), 1u);
    EXPECT_EQ(scanned.begin()->second.name, "NEWER.CR3");
}

TEST_F(Completion, PhotosThatCouldNotBeSortedAreSaidSoInTheLog)
{
    matched.candidates = {candidate("b1", "2024-05-06T14:00:00Z")};
    // No such files exist under these paths, so both fail to be read and the log line must name 2
    // photos. The completion still sends its result.
    matched.outcome.assigned["b1"] = {photo("IMG_1.CR3", "2024-05-06T14:05:00Z"),
                                      photo("IMG_2.CR3", "2024-05-06T14:06:00Z")};
    std::string log;
    auto result = complete(&log);
    EXPECT_NE(log.find("[scan] nothing could be sorted out of 2 photos; every shoot will offer one category"),
              std::string::npos)
        << log;
    EXPECT_EQ(result["categoriesFromExposureOnly"], false);
}

// The window shell runs review commands on its main thread, one at a time, and such a command
// may wait there for the tables that the publication holds until its event is sent.
TEST(ScanPublication, DoesNotWaitForABusyMainThread)
{
    testing_support::TempDir root;
    testing_support::write_text(root / "index.html", "<p>page</p>");
    platform::BrowserShell shell({root.path(), root.path(), 0});
    auto secrets = platform::make_memory_secret_store();
    // The app is given the shell, the secret store and the clock from outside, so they are
    // declared before it and are destroyed after it.
    testing_support::FakeClock clock;
    services::AppOptions options;
    options.paths = TestApp::default_paths(root.path());
    options.service_origin = "http://127.0.0.1:9";
    options.clock = &clock;
    options.task_threads = 2;
    services::App app(shell, *secrets, std::move(options));
    std::promise<void> loop_started;
    std::thread loop([&] { shell.run([&] { loop_started.set_value(); }); });
    // The loop must be running before work is handed to it, so the test waits for its start
    // callback.
    loop_started.get_future().wait();

    std::promise<void> command_running;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::size_t> files_seen;
    // Written by the publishing thread and read on the main thread, hence atomic. It is set after
    // publish_scan has returned, so a true value means the publication no longer needs the tables.
    std::atomic<bool> publication_done{false};
    shell.run_on_main([&] {
        command_running.set_value();
        // The wait has a limit so that a test which fails on the way does not keep the main thread
        // here for good.
        released.wait_for(std::chrono::seconds(20));
        // Waiting for the tables while a publication still holds them would never end here.
        files_seen.set_value(publication_done ? app.app_state().scanned_files.lock()->size() : 0);
    });
    // Publishing before the command has really started would find a free main thread and prove
    // nothing.
    command_running.get_future().wait();

    scan::MatchedScan matched;
    matched.candidates = {candidate("b1", "2024-05-06T14:00:00Z")};
    matched.outcome.assigned["b1"] = {photo("IMG_1.CR3", "2024-05-06T14:05:00Z"),
                                      photo("IMG_2.CR3", "2024-05-06T14:06:00Z")};
    auto published = std::async(std::launch::async, [&] {
        auto result = scan::publish_scan(app, matched, {});
        publication_done = true;
        return result;
    });
    // This limit of 10 seconds is shorter than the command's 20, so a publication that waits for
    // the main thread is caught here, before the command gives up and frees it.
    EXPECT_EQ(published.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.set_value();
    // The command then sees the whole new result.
    auto seen = files_seen.get_future();
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(seen.get(), 2u);
    EXPECT_EQ(published.get().bookings.size(), 1u);
    // The loop has to end and its thread be joined before the app and the shell go out of scope,
    // since that thread is still running inside the shell.
    shell.exit(0);
    loop.join();
}

} // namespace
