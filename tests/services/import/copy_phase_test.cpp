/*
 * Runs the copy step of an import on real temporary folders and checks everything it leaves
 * behind: files, progress events, jobs, the summary and the records written beside the photos. The
 * `Card` fixture fills the app's state as a finished scan would and builds a matching request; a
 * test then changes the scan, the folders or the attached phone before it calls `run_import`. Some
 * tests import twice on the same fixture, since the second run depends on what the first recorded.
 * The opening tests cover the sort order and the texts without any import.
 */
#include "services/app/app_state.hpp"
#include "services/import/copy_phase.hpp"
#include "services/import/copy_record.hpp"
#include "services/import/routing_record.hpp"
#include "services/jobs/jobs.hpp"
#include "support/child_program.hpp"
#include "support/held_scan.hpp"
#include "support/iphone_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/own_temp.hpp"
#include "util/time.hpp"

#include <fmt/core.h>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace services;
using namespace services::import;
using testing_support::booked;
using testing_support::card_file;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_text;

// The category decides first, then the time, then the name. `/c/ext` leads although its time, 9,
// is the latest, and `/c/clip` comes last with time 0. Among the interiors `/c/int2` has time 1,
// and the two files at time 5 are settled by name.
TEST(CopyOrder, ExteriorsThenInteriorsThenAerialsThenClipsEachByTimeThenName)
{
    std::map<std::string, Category> table = {
        {"/c/ext", Category::exterior}, {"/c/int", Category::interior}, {"/c/air", Category::aerial}};
    std::vector<ScannedPhoto> files = {card_file("/c/clip", 0, true), card_file("/c/air", 0),
                                       card_file("/c/int", 5),        card_file("/c/none", 5),
                                       card_file("/c/ext", 9),        card_file("/c/int2", 1)};
    files[3].name = "a"; // no entry: an interior, named before "int"
    std::stable_sort(files.begin(), files.end(),
                     [&](const auto& a, const auto& b) { return copy_order(table, a, b); });
    std::vector<std::string> order;
    for (const auto& f : files) {
        order.push_back(f.path);
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"/c/ext", "/c/int2", "/c/none", "/c/int", "/c/air", "/c/clip"}));
    // 1 is the rank of an interior, which a file without an entry gets. A clip ranks 255 whatever
    // the table says about its path, which keeps it behind every category.
    EXPECT_EQ(file_category({}, card_file("/c/x", 0)), 1);
    EXPECT_EQ(file_category(table, card_file("/c/air", 0, true)), 255);
}

TEST(CopyPhaseTexts, SummariesAndMiscDays)
{
    struct Summary {
        std::size_t photos, clips;
        std::string text;
    };
    // Clips are named only when there are some, whereas photos are named even when there are none.
    for (const auto& c : std::vector<Summary>{{1, 0, "1 photo"},
                                              {0, 0, "0 photos"},
                                              {12, 3, "12 photos, 3 clips"},
                                              {2, 1, "2 photos, 1 clip"}}) {
        EXPECT_EQ(shoot_summary(c.photos, c.clips), c.text);
    }
    struct Day {
        std::int64_t ms;
        std::string day;
    };
    // Days are counted in UTC. One millisecond before the epoch belongs to 1969-12-31, so the
    // division has to round down and not towards zero. The last value lies more than 12,000 years
    // after 1970 and gives a fixed word in place of a date.
    for (const auto& c : std::vector<Day>{// 23:30 in New York is already the next day in UTC.
                                          {util::parse_datetime("2024-05-06T23:30:00-04:00"), "2024-05-07"},
                                          {util::parse_datetime("2024-05-06T00:00:00Z"), "2024-05-06"},
                                          {-1, "1969-12-31"},
                                          {std::int64_t{400'000'000'000'000}, "unknown"}}) {
        EXPECT_EQ(misc_day(c.ms), c.day) << c.ms;
    }
}

// A card of two shoots and a Misc group held as a finished scan leaves it.
struct Card {
    TestApp t;
    TempDir dir;
    // `root` and `card` are built from `t` and `dir`, and members are initialised in the order
    // they are declared, so those two must stay above them.
    fs::path root = t.home / "Dropbox";
    fs::path card = dir / "card";
    CopyRequest request;

    Card()
    {
        // The state is written directly, without a scan. Each `lock()` here lasts for one
        // statement, so no list is still locked when `run_import` needs it.
        auto& s = t->app_state();
        write_text(card / "100/IMG_0001.CR3", "exterior one");
        write_text(card / "100/IMG_0002.CR3", "interior two");
        write_text(card / "101/IMG_0001.CR3", "interior, same name"); // a second camera's
        write_text(card / "100/MVI_0003.MOV", "clip");
        write_text(card / "100/IMG_0004.CR3", "b2 photo");
        write_text(card / "100/IMG_0005.CR3", "misc photo");
        std::int64_t t0 = util::parse_datetime("2024-05-06T14:00:00Z");
        // The files of the first shoot are listed out of copy order, so the order seen afterwards
        // is the import's own work. The two files called `IMG_0001.CR3` make category and time
        // disagree: the exterior is the later one, at `t0 + 5`, and must still go first. The Misc
        // group refers to file 99, which was never scanned, next to file 7, which was.
        s.booking_candidates.lock()->assign({booked("b1", "1 Main St", "/Shoots/1 Main St", t0),
                                             booked("b2", "2 Oak Ave", "/Shoots/2 Oak Ave")});
        (*s.booking_files.lock())["b1"] = {
            card_file(card / "100/IMG_0002.CR3", t0 + 2), card_file(card / "100/MVI_0003.MOV", t0 + 3, true),
            card_file(card / "101/IMG_0001.CR3", t0 + 1), card_file(card / "100/IMG_0001.CR3", t0 + 5)};
        (*s.booking_files.lock())["b2"] = {card_file(card / "100/IMG_0004.CR3", t0)};
        (*s.scanned_files.lock())[7] =
            card_file(card / "100/IMG_0005.CR3", util::parse_datetime("2024-05-06T23:30:00-04:00"));
        (*s.unmatched_clusters.lock())["unmatched-0"] = {7, 99};
        *s.file_categories.lock() = {{(card / "100/IMG_0001.CR3").string(), Category::exterior},
                                     {(card / "100/IMG_0002.CR3").string(), Category::interior},
                                     {(card / "101/IMG_0001.CR3").string(), Category::interior}};
        // Only `b1` has routes: its interiors go to the editor and its exterior to AutoEnhance.
        // `b2` has none, which shows what a shoot gets without them.
        routes::Routes r;
        r[Category::interior].kind = routes::Route::Kind::editor;
        r[Category::interior].editor_id = "e1";
        r[Category::exterior].kind = routes::Route::Kind::autoenhance;
        // The reverse of the candidates' order. The import follows the candidates, so `b1` is
        // still copied first.
        request.selected_ids = {"b2", "b1"};
        request.destination_root = root.string();
        request.selected_routes = {{"b1", r}};
        request.editors = {{"e1", "Ana", "Send/Ana", ""}};
        request.editor_send_folders = {{"e1", (root / "Send/Ana").string()}};
        request.dropbox_root = root.string();
        // The second id matches no group and has to be passed over without failing the import.
        request.misc_cluster_ids = std::vector<std::string>{"unmatched-0", "unknown-group"};
    }

    // Turns each progress event into "booking: file", in the order they were sent. It reads all
    // events since the last `clear_events`, so a second import adds to the first one's unless they
    // are cleared.
    std::vector<std::string> progress_files()
    {
        std::vector<std::string> names;
        for (const auto& e : t.shell.events_named("import:progress")) {
            names.push_back(e.payload["booking"].get<std::string>() + ": " +
                            e.payload["currentFile"].get<std::string>());
        }
        return names;
    }

    // Job ids are "import-" followed by the booking's id. The job is returned as a copy taken at
    // that moment, so ask again after another import.
    std::optional<Job> job(const std::string& id)
    {
        for (const auto& j : t->jobs_state().stored.snapshot()) {
            if (j.id == id) {
                return j;
            }
        }
        return std::nullopt;
    }

    // No temporary or partial file anywhere under the root.
    bool only_final_names()
    {
        // The iterator throws when the root does not exist, so call this only after something has
        // been written there.
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            std::string name = e.path().filename().string();
            if (name.ends_with(".part") || name.ends_with(".tmp")) {
                return false;
            }
        }
        return true;
    }
};

TEST(CopyPhase, CopiesEachShootInOrderAndNeverOverwritesASameNamedFile)
{
    Card c;
    auto result = run_import(*c.t, c.request);
    ASSERT_TRUE(result) << result.error();
    fs::path raw1 = c.root / "Shoots/1 Main St/RAW";
    // The exterior comes first and keeps its name; the other camera's file gets a numbered one.
    EXPECT_EQ(read_text(raw1 / "IMG_0001.CR3"), "exterior one");
    // The second camera's interior is the earlier photo, but the exterior was copied first and
    // holds the plain name. The suffix goes before the extension.
    EXPECT_EQ(read_text(raw1 / "IMG_0001 (2).CR3"), "interior, same name");
    EXPECT_EQ(read_text(raw1 / "IMG_0002.CR3"), "interior two");
    EXPECT_EQ(read_text(c.root / "Shoots/1 Main St/Clips/MVI_0003.MOV"), "clip");
    EXPECT_EQ(read_text(c.root / "Shoots/2 Oak Ave/RAW/IMG_0004.CR3"), "b2 photo");
    // A folder for clips is made only for a shoot that has some.
    EXPECT_FALSE(fs::exists(c.root / "Shoots/2 Oak Ave/Clips"));
    EXPECT_EQ(read_text(c.root / "Misc/2024-05-07/IMG_0005.CR3"), "misc photo");
    // The interiors went to the editor's send folder, under the shoot's folder name.
    EXPECT_EQ(read_text(c.root / "Send/Ana/1 Main St/IMG_0001 (2).CR3"), "interior, same name");
    EXPECT_EQ(read_text(c.root / "Send/Ana/1 Main St/IMG_0002.CR3"), "interior two");
    EXPECT_TRUE(c.only_final_names());

    // Shoots in the scan's order; in a shoot exteriors first, then interiors by time, clips last.
    EXPECT_EQ(c.progress_files(),
              (std::vector<std::string>{"1 Main St: IMG_0001.CR3", "1 Main St: IMG_0001 (2).CR3",
                                        "1 Main St: IMG_0002.CR3", "1 Main St: MVI_0003.MOV",
                                        "1 Main St (Ana): IMG_0001 (2).CR3", "1 Main St (Ana): IMG_0002.CR3",
                                        "2 Oak Ave: IMG_0004.CR3", "Misc: IMG_0005.CR3"}));
    // `shootTotal` is 4 for the three photos and one clip of this shoot; its two copies for the
    // editor are not part of it.
    auto first = c.t.shell.events_named("import:progress").front().payload;
    EXPECT_EQ(
        first.dump(),
        R"({"current":1,"total":7,"shootDone":1,"shootTotal":4,"currentFile":"IMG_0001.CR3","booking":"1 Main St"})");

    const auto& s = result->summary;
    // Five is the four files of `b1` plus the one of `b2`. Copies for the editor and Misc files
    // have counters of their own and are not included.
    EXPECT_EQ(s.total_copied, 5u);
    EXPECT_EQ(s.total_skipped, 0u);
    EXPECT_EQ(s.total_editor_copied, 2u);
    EXPECT_EQ(s.total_misc_copied, 1u);
    EXPECT_EQ(s.clips_dirs, std::vector<std::string>{(c.root / "Shoots/1 Main St/Clips").string()});
    EXPECT_EQ(s.photos_dirs.size(), 2u);
    EXPECT_EQ(result->imported_bookings, (std::vector<std::string>{"b1", "b2"}));
    ASSERT_EQ(result->autoenhance.size(), 1u);
    // Names the file as it is called in the RAW folder and lists the exterior alone, the one
    // category routed there.
    EXPECT_EQ(result->autoenhance[0], (AutoEnhanceHandOff{"b1", {"IMG_0001.CR3"}}));
    // Each shoot gives its files in copy order followed by its routing record, and Misc comes
    // last. The copies in the send folder are not listed. `b2` has a routing record even though no
    // routes were chosen for it.
    EXPECT_EQ(
        result->upload_list,
        (std::vector<std::string>{
            (raw1 / "IMG_0001.CR3").string(), (raw1 / "IMG_0001 (2).CR3").string(),
            (raw1 / "IMG_0002.CR3").string(), (c.root / "Shoots/1 Main St/Clips/MVI_0003.MOV").string(),
            (raw1 / ".palomex-routes.json").string(), (c.root / "Shoots/2 Oak Ave/RAW/IMG_0004.CR3").string(),
            (c.root / "Shoots/2 Oak Ave/RAW/.palomex-routes.json").string(),
            (c.root / "Misc/2024-05-07/IMG_0005.CR3").string()}));

    auto record = routes::read_routing_record(raw1);
    ASSERT_TRUE(record);
    // Keyed by the names in the RAW folder, not those on the card, so the two photos that shared a
    // name stay apart. The clip has no entry.
    EXPECT_EQ(record->categories, (std::map<std::string, std::string>{{"IMG_0001 (2).CR3", "interior"},
                                                                      {"IMG_0001.CR3", "exterior"},
                                                                      {"IMG_0002.CR3", "interior"}}));
    auto job = c.job("import-b1");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, JobStatus::done);
    EXPECT_EQ(job->summary, "3 photos, 1 clip");
    EXPECT_EQ(job->folder, raw1.string());
    EXPECT_EQ(c.job("import-b2")->summary, "1 photo");
}

TEST(CopyPhase, AReImportFindsEverythingInPlace)
{
    Card c;
    ASSERT_TRUE(run_import(*c.t, c.request));
    // Without this the count of progress events below would include the first run's eight.
    c.t.shell.clear_events();
    auto again = run_import(*c.t, c.request);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->summary.total_copied, 0u);
    EXPECT_EQ(again->summary.total_skipped, 5u);
    EXPECT_EQ(again->summary.total_editor_copied, 0u);
    EXPECT_EQ(again->summary.total_misc_copied, 0u);
    // A shoot counts as imported only when something of it was copied, so a run that finds
    // everything in place names none.
    EXPECT_TRUE(again->imported_bookings.empty());
    // The upload list and the AutoEnhance hand-off are complete again although nothing was copied,
    // so a repeated import can still pass on files from the first.
    EXPECT_EQ(again->upload_list.size(), 8u);
    EXPECT_EQ(again->autoenhance[0].files, std::vector<std::string>{"IMG_0001.CR3"});
    EXPECT_EQ(c.progress_files().size(), 8u);
    EXPECT_EQ(c.job("import-b1")->status, JobStatus::done);
    // Beside the photos: the routing record, and this machine's record of its copies.
    EXPECT_EQ(testing_support::files_in(c.root / "Shoots/1 Main St/RAW"),
              (std::vector<std::string>{copies_record_name(), ".palomex-routes.json", "IMG_0001 (2).CR3",
                                        "IMG_0001.CR3", "IMG_0002.CR3"}));
    // Names in this record are relative to the RAW folder. Three steps up from `Shoots/1 Main
    // St/RAW` reach the root, which is how the editor's copies appear; the clip is one step up.
    // This lets a later run recognise a copy that had to take a numbered name.
    auto copies = CopiesRecord::load(c.root / "Shoots/1 Main St/RAW").copies();
    std::vector<std::string> known;
    for (const auto& [name, copy] : copies) {
        known.push_back(name);
    }
    EXPECT_EQ(known,
              (std::vector<std::string>{"../../../Send/Ana/1 Main St/IMG_0001 (2).CR3",
                                        "../../../Send/Ana/1 Main St/IMG_0002.CR3", "../Clips/MVI_0003.MOV",
                                        "IMG_0001 (2).CR3", "IMG_0001.CR3", "IMG_0002.CR3"}));
}

TEST(CopyPhase, RefusesBeforeCopyingWhatCouldNotGoWhereItBelongs)
{
    struct Case {
        std::string name;
        std::string folder;
        std::string file_name;
        std::string error;
    };
    // Only `b2` is broken in these cases, and it is copied after `b1`. A folder path must end up
    // strictly below the root, so the root itself is refused as well.
    std::vector<Case> cases = {
        {"no folder", "", "IMG_0004.CR3",
         "Cannot import '2 Oak Ave' — no Dropbox folder set. Open this booking on the web and advance it to "
         "In Editing first."},
        {"leaves the root", "/../../elsewhere", "IMG_0004.CR3",
         "Cannot import '2 Oak Ave' — its Dropbox folder path isn't valid."},
        {"the root itself", "/", "IMG_0004.CR3",
         "Cannot import '2 Oak Ave' — its Dropbox folder path isn't valid."},
        {"a name with a path", "/Shoots/2 Oak Ave", "../IMG_0004.CR3",
         "Cannot import ../IMG_0004.CR3: its name is not a plain file name."},
    };
    for (const auto& k : cases) {
        Card c;
        auto& s = c.t->app_state();
        (*s.booking_candidates.lock())[1].dropbox_folder_path = k.folder;
        auto& file = (*s.booking_files.lock())["b2"][0];
        if (k.file_name != "IMG_0004.CR3") {
            // A phone's listing names its files itself.
            file.name = k.file_name;
            file.device_path = "/DCIM/100APPLE/IMG_0004.CR3";
            file.device_udid = "0000";
        }
        auto result = run_import(*c.t, c.request);
        ASSERT_FALSE(result) << k.name;
        EXPECT_EQ(result.error(), k.error) << k.name;
        // The root was never made, so not even the sound first shoot was started: the whole
        // selection is checked before the first copy.
        EXPECT_FALSE(fs::exists(c.root)) << k.name;
        EXPECT_TRUE(c.t.shell.events_named("import:progress").empty()) << k.name;
    }
}

// The scan's record of a clip on the phone 0000-1111, in its "/DCIM/100APPLE" folder.
ScannedPhoto phone_clip(const std::string& name)
{
    // The path is the same in both fields. `device_udid` names the phone to pull from, so it must
    // match the one a test attaches.
    ScannedPhoto video;
    video.path = "/DCIM/100APPLE/" + name;
    video.name = name;
    video.is_video = true;
    video.device_path = video.path;
    video.device_udid = "0000-1111";
    return video;
}

TEST(CopyPhase, AFailureMidImportLeavesEarlierShootsWholeAndNoPartialFile)
{
    struct Case {
        std::string name;
        std::function<void(Card&)> break_it;
        std::string error;
    };
    // Each case breaks only the second shoot, and in a way that shows up while copying, not in the
    // checks before it. `{card}` and `{root}` stand for temporary paths, which differ for each
    // fixture.
    std::vector<Case> cases = {
        {"the file vanished from the card", [](Card& c) { fs::remove(c.card / "100/IMG_0004.CR3"); },
         "Copy failed: {card}/100/IMG_0004.CR3 into 2 Oak Ave: No such file or directory"},
        // A file of the system's that reads longer than its size says, as a card file does that
        // grows while it is read.
        {"the file changed while it was read",
         [](Card& c) {
             (*c.t->app_state().booking_files.lock())["b2"][0] = card_file("/proc/self/status", 0);
         },
         "Copy failed: /proc/self/status changed on the card while it was being read, so nothing of it was "
         "kept in 2 Oak Ave. Check the card and import again."},
        {"the clip is no longer on the phone",
         [](Card& c) { (*c.t->app_state().booking_files.lock())["b2"][0] = phone_clip("IMG_0009.MOV"); },
         "Copy failed: IMG_0009.MOV into 2 Oak Ave: Failed to pull IMG_0009.MOV from iPhone"},
        // A folder that cannot be made (also for a user whom permissions would not stop).
        {"the RAW folder cannot be made",
         [](Card& c) { write_text(c.root / "Shoots/2 Oak Ave/RAW", "a file"); },
         "Couldn't make the folder {root}/Shoots/2 Oak Ave/RAW: a file has the name of the folder or of a "
         "folder it goes in"},
    };
    for (const auto& k : cases) {
        Card c;
        // The phone that the pulled clip was on, attached with nothing on it.
        testing_support::IPhoneStandIn phones(c.t);
        phones.attach("0000-1111", "Phone");
        // Has to come after the fixture has filled the state and before the import reads it.
        k.break_it(c);
        auto result = run_import(*c.t, c.request);
        ASSERT_FALSE(result) << k.name;
        std::string error = k.error;
        if (auto at = error.find("{card}"); at != std::string::npos) {
            error.replace(at, 6, c.card.string());
        }
        if (auto at = error.find("{root}"); at != std::string::npos) {
            error.replace(at, 6, c.root.string());
        }
        EXPECT_EQ(result.error(), error) << k.name;
        // The routing record of the first shoot is there, so it is written as each shoot is
        // finished and not at the end of the import.
        EXPECT_TRUE(routes::read_routing_record(c.root / "Shoots/1 Main St/RAW")) << k.name;
        EXPECT_EQ(c.job("import-b1")->status, JobStatus::done) << k.name;
        // The import returns its error and leaves the job of the failed shoot at running; it does
        // not mark it itself.
        EXPECT_EQ(c.job("import-b2")->status, JobStatus::running) << k.name;
        EXPECT_FALSE(fs::exists(c.root / "Shoots/2 Oak Ave/RAW/IMG_0004.CR3")) << k.name;
        // `status` is the name that the `/proc` file would have been given in the folder.
        EXPECT_FALSE(fs::exists(c.root / "Shoots/2 Oak Ave/RAW/status")) << k.name;
        // Misc is copied after the shoots, so a failure in one of them means that it is never
        // begun.
        EXPECT_FALSE(fs::exists(c.root / "Misc")) << k.name;
        EXPECT_TRUE(c.only_final_names()) << k.name;
    }
}

TEST(CopyPhase, PhoneFilesArePulledAndNeverReplaceAnotherOfTheirName)
{
    Card c;
    testing_support::IPhoneStandIn phones(c.t);
    phones.attach("0000-1111", "Phone");
    phones.add_file("0000-1111", "/DCIM/100APPLE/IMG_0001.MOV", 60, "phone clip");
    (*c.t->app_state().booking_files.lock())["b2"].push_back(phone_clip("IMG_0001.MOV"));
    // A clip of that name from somewhere else is in the folder already.
    write_text(c.root / "Shoots/2 Oak Ave/Clips/IMG_0001.MOV", "another clip");

    auto result = run_import(*c.t, c.request);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_text(c.root / "Shoots/2 Oak Ave/Clips/IMG_0001.MOV"), "another clip");
    // The clip already there was not put there by an import, so the pulled one must take the next
    // free name.
    EXPECT_EQ(read_text(c.root / "Shoots/2 Oak Ave/Clips/IMG_0001 (2).MOV"), "phone clip");
    EXPECT_TRUE(c.only_final_names());
    auto again = run_import(*c.t, c.request);
    ASSERT_TRUE(again) << again.error();
    // The second run has to match the phone's file with its numbered copy. If it compared only the
    // plain name, it would find another clip there and add a third file.
    EXPECT_EQ(again->summary.total_copied, 0u);
    EXPECT_EQ(
        std::distance(fs::directory_iterator(c.root / "Shoots/2 Oak Ave/Clips"), fs::directory_iterator()),
        2);
}

// A temporary file's name carries the host tag and process id of its writer. It is removed only if
// the host is this one, the process has ended and it is a regular file. Each kept name fails
// exactly one of these: the first has another host, on which the process id says nothing here; the
// second belongs to the running test; the third is a symbolic link.
TEST(CopyPhase, ThisMachinesLeftoversOfEndedProcessesAreRemovedBeforeCopyingAndNoOtherFile)
{
    Card c;
    fs::path raw = c.root / "Shoots/1 Main St/RAW";
    pid_t gone = testing_support::ended_process_id();
    std::string host = util::host_tag();
    std::vector<std::string> removed = {fmt::format(".palomex-{}-{}-0.part", host, gone),
                                        fmt::format(".palomex-routes.json.{}-{}-3.tmp", host, gone)};
    std::vector<std::string> kept = {
        // Another Mac's, synced in; this process's own; and a name of ours that is no file.
        fmt::format(".palomex-othermac-{}-0.part", gone),
        fmt::format(".palomex-{}-{}-9.part", host, ::getpid()),
        fmt::format(".palomex-routes.json.{}-{}-4.tmp", host, gone)};
    for (const auto& name : removed) {
        write_text(raw / name, "left by a killed import");
    }
    write_text(raw / kept[0], "another Mac's");
    write_text(raw / kept[1], "in use");
    fs::create_symlink(c.dir / "elsewhere", raw / kept[2]);

    auto result = run_import(*c.t, c.request);
    ASSERT_TRUE(result) << result.error();
    for (const auto& name : removed) {
        EXPECT_FALSE(fs::exists(raw / name)) << name;
    }
    for (const auto& name : kept) {
        // The link points to a path that does not exist. `fs::exists` would follow it and answer
        // false although the link is still there, so the entry itself is looked at.
        EXPECT_TRUE(fs::symlink_status(raw / name).type() != fs::file_type::not_found) << name;
    }
}

TEST(CopyPhase, AFolderThatLeadsOutOfItsRootIsRefusedAndNothingLandsWhereItLeads)
{
    struct Case {
        std::string name;
        std::string linked;
        std::string error;
        // Whether the import stopped before its first copy.
        bool before_copying;
    };
    // The RAW, Clips and Misc folders are checked ahead of all copying, Misc too, although it is
    // filled last. A send folder is checked only when its copies begin, after the shoot's own
    // files are in place, so that case has already sent progress events.
    std::vector<Case> cases = {
        {"a RAW folder", "Shoots/1 Main St/RAW",
         "Cannot import '1 Main St' — {root}/Shoots/1 Main St/RAW leads "
         "outside {root}.",
         true},
        {"a Clips folder", "Shoots/1 Main St/Clips",
         "Cannot import '1 Main St' — {root}/Shoots/1 Main St/Clips leads outside {root}.", true},
        {"the Misc folder", "Misc", "Cannot import into Misc — {root}/Misc leads outside {root}.", true},
        {"a send folder", "Send/Ana/1 Main St",
         "Copy to Ana failed: {root}/Send/Ana/1 Main St leads outside {root}", false},
    };
    for (const auto& k : cases) {
        Card c;
        fs::path outside = c.dir / "outside";
        fs::create_directories(outside);
        fs::create_directories((c.root / k.linked).parent_path());
        // The parent is made first, as the link itself must be the last part of the path. The
        // import then finds an existing folder that can be written to, and only resolving the link
        // shows that it lies elsewhere.
        fs::create_directory_symlink(outside, c.root / k.linked);
        auto result = run_import(*c.t, c.request);
        ASSERT_FALSE(result) << k.name;
        std::string error = k.error;
        // Some messages name the root twice, so one replacement is not enough. The loop ends
        // because the path put in does not contain the placeholder.
        for (auto at = error.find("{root}"); at != std::string::npos; at = error.find("{root}")) {
            error.replace(at, 6, c.root.string());
        }
        EXPECT_EQ(result.error(), error) << k.name;
        // Holds for the send folder as well: there the import was under way, but nothing was
        // written through the link.
        EXPECT_TRUE(testing_support::files_in(outside).empty()) << k.name;
        EXPECT_EQ(c.t.shell.events_named("import:progress").empty(), k.before_copying) << k.name;
    }
}

} // namespace
