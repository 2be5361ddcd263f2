/*
 * Runs a scan from a list of sources through the match with a booking service and checks what a
 * caller can see: progress and error events, the returned match, the requests sent and the
 * diagnostics file. The fixture owns a fake service, a test app pointed at it and a made-up card.
 * A test arranges the card and the service's answers first, then starts the scan either through
 * the scan_start command or by calling the pipeline directly. Events pile up in the app's shell,
 * so a test that scans more than once clears them in between.
 */
#include "commands/registry.hpp"
#include "commands/scan.hpp"
#include "services/app/config_store.hpp"
#include "services/scan/exif_reader.hpp"
#include "services/scan/scan_pipeline.hpp"
#include "support/command_call.hpp"
#include "support/fake_service.hpp"
#include "support/iphone_stand_in.hpp"
#include "support/media_fixtures.hpp"
#include "support/scoped_process_state.hpp"
#include "support/test_app.hpp"
#include "util/json.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using testing_support::CaptureTags;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::TestApp;

namespace {

constexpr const char* k_pipeline_bookings = "/api/external/bookings";
constexpr const char* k_match = "/api/ve-zedovi/match";
constexpr const char* k_pipeline_udid = "00008110-000A1B2C3D4E5F6A";
// The same point serves the booking's address and the tags of IMG_0001.CR3, so that photo lies
// exactly at the booked place.
constexpr double k_lat = 40.7127764;
constexpr double k_lng = -74.0059728;

// "phase current/total message" of each progress event, in order.
std::vector<std::string> progress_of(const TestApp& t)
{
    std::vector<std::string> out;
    for (const auto& e : t.shell.events_named("scan:progress")) {
        // A payload with phase "reading-exif", current 3 and total 4 becomes "reading-exif 3/4
        // Reading timestamps... (3/4)". One string per event lets a test compare text and order at
        // once.
        out.push_back(fmt::format("{} {}/{} {}", e.payload["phase"].get<std::string>(),
                                  e.payload["current"].get<int>(), e.payload["total"].get<int>(),
                                  e.payload["message"].get<std::string>()));
    }
    return out;
}

// Returns the messages of the scan:error events in order. Comparing the whole list also proves
// that a failure was told once; at() throws on an event without a message, which fails the test.
std::vector<std::string> errors_of(const TestApp& t)
{
    std::vector<std::string> out;
    for (const auto& e : t.shell.events_named("scan:error")) {
        out.push_back(e.payload.at("message").get<std::string>());
    }
    return out;
}

// Builds one booking in the shape the service replies with. Start and end are UTC times ending in
// Z, while the photos' tags hold local wall time.
util::Json booking(const std::string& id, const std::string& start, const std::string& end)
{
    return {
        {"id", id},
        {"status", "confirmed"},
        {"address",
         {{"line1", "1 Main St"}, {"city", "Springfield"}, {"state", "NY"}, {"lat", k_lat}, {"lng", k_lng}}},
        {"start_time", start},
        {"end_time", end},
        {"client", {{"name", "Jo Smith"}}}};
}

// A card with two photos and a clip of one morning at a booked address, and a photo of another
// day that only the service could place; the service knows one booking that morning.
class ScanPipeline : public ::testing::Test {
  public:
    // Member order matters: the app's initializer needs the address of the running fake service,
    // and the card's path needs the app's root. Destruction goes the other way, so the app is gone
    // before the service it talks to.
    FakeService fake;
    TestApp t{fake.origin()};
    fs::path card = t.root / "media" / "user" / "EOS_DIGITAL";

    // The photos' tags carry no offset, so their meaning depends on the process's zone. In New
    // York in May, UTC-4, the booking from 14:00Z to 15:00Z runs from 10:00 to 11:00, which takes
    // in the photos of 10:05 and 10:06. In another zone they would miss it.
    testing_support::ScopedTimeZone time_zone{"America/New_York"};

    // Signs in and sets the default answers. The table test below calls this again after each case
    // to undo its changes, so it must stay repeatable and leave the card alone.
    void SetUp() override
    {
        services::config_store::set_api_key(*t, "key-1");
        answer_bookings(util::Json::array({booking("b1", "2024-05-06T14:00:00Z", "2024-05-06T15:00:00Z")}));
        // An empty list of assignments means the service places nothing, so whatever the scan
        // sends it stays unmatched.
        fake.answer("POST", k_match, FakeAnswer::json(200, {{"assignments", util::Json::array()}}));
    }

    // A later answer for the same method and path takes the place of the earlier one, so a test
    // can call this after SetUp to change the bookings.
    void answer_bookings(const util::Json& bookings)
    {
        fake.answer("GET", k_pipeline_bookings, FakeAnswer::json(200, {{"bookings", bookings}}));
    }

    // Writes four files: one photo with time and place, one with a time alone, a clip timed in UTC
    // (14:07Z is 10:07 local) and a photo three days later. The counts of 4, 3 and 1 in the tests
    // come from here.
    void make_card()
    {
        fs::path dcim = card / "DCIM" / "100CANON";
        testing_support::make_photo(dcim / "IMG_0001.CR3",
                                    CaptureTags::dated("2024:05:06 10:05:00", {}, k_lat, k_lng));
        testing_support::make_photo(dcim / "IMG_0002.CR3", CaptureTags::dated("2024:05:06 10:06:00"));
        testing_support::make_clip(dcim / "MVI_0003.MOV", "2024-05-06T14:07:00Z");
        testing_support::make_photo(dcim / "IMG_0004.CR3", CaptureTags::dated("2024:05:09 18:00:00"));
    }

    // Goes through the command registry as the app's front end would, so argument checks are
    // covered too. The scan() helper below skips that layer and gives access to the match itself.
    util::Result<util::Json> scan_start(const util::Json& args)
    {
        commands::Registry registry;
        commands::register_scan_commands(registry);
        return testing_support::call_command(registry, *t, "scan_start", args);
    }

    // The answer has two layers: the outer Result tells whether the call itself failed, and the
    // optional is empty when the scan ended early and told the user by a scan:error event. Tests
    // must check both before they dereference twice.
    util::Result<std::optional<services::scan::MatchedScan>> scan(std::vector<std::string> volumes,
                                                                  bool full_scan = false)
    {
        return services::scan::scan_through_match(
            *t, volumes, full_scan ? services::scan::ScanDepth::full : services::scan::ScanDepth::quick);
    }

    fs::path diagnostics() { return t->paths().diagnostics_dir / "ve-zedovi-match-debug.json"; }
};

TEST_F(ScanPipeline, ScansACardThroughTheMatchAndLeavesThePrivateDiagnostics)
{
    make_card();
    auto answer = scan_start({{"volumes", {card.string()}}, {"fullScan", false}});
    ASSERT_TRUE(answer) << answer.error();
    // The command answers with null; what the scan found reaches the user as events.
    EXPECT_EQ(*answer, nullptr);
    // Up to the match every phase is reported once; the sort's own steps follow its first event.
    const std::vector<std::string> through_match = {
        "scanning 0/0 Scanning source for files...",
        "reading-exif 0/4 Reading timestamps...",
        "reading-exif 3/4 Reading timestamps... (3/4)",
        "reading-exif 4/4 Reading timestamps... (4/4)",
        "fetching-bookings 0/0 Fetching shoots...",
        "matching 0/0 Matching photos to shoots...",
        // The two photos of the shoot and the one that matched none.
        "sorting 0/3 Sorting interiors from exteriors...",
    };
    auto progress = progress_of(t);
    // This must be an ASSERT: with fewer events, begin() plus the expected size would run past the
    // end of the vector.
    ASSERT_GE(progress.size(), through_match.size());
    EXPECT_EQ(std::vector<std::string>(progress.begin(), progress.begin() + through_match.size()),
              through_match);
    for (auto it = progress.begin() + through_match.size(); it != progress.end(); ++it) {
        EXPECT_TRUE(it->starts_with("sorting ") && it->ends_with("%)")) << *it;
    }
    EXPECT_TRUE(errors_of(t).empty());
    EXPECT_EQ(t.shell.events_named("scan:complete").size(), 1u);

    // Only the photo of another day was left for the service.
    auto asked = fake.requests_to("POST", k_match);
    ASSERT_EQ(asked.size(), 1u);
    // The three files of the booked morning were matched without the service, leaving one cluster
    // with the photo of 9 May. Its tag 18:00:00 goes out as local time in words.
    EXPECT_EQ(asked[0].json()["clusters"].size(), 1u);
    EXPECT_EQ(asked[0].json()["clusters"][0]["firstTime"], "Thu, May 9 6:00 PM");

    auto text = testing_support::read_text(diagnostics());
    auto json = util::parse_json_strict(text);
    ASSERT_TRUE(json) << json.error();
    // Parsing and dumping again with an indent of 2 must give the same text, which pins the file's
    // layout as well as its content.
    EXPECT_EQ(text, util::dump_json(*json, 2));
    struct stat st {};
    ASSERT_EQ(::stat(diagnostics().c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be 0600: the owner may read and write,
    // the group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ((*json)["unmatched_count"], 1);
    ASSERT_EQ((*json)["bookings"].size(), 1u);
    // 14:00Z is written as New York wall time, four hours earlier.
    EXPECT_EQ((*json)["bookings"][0]["start"], "2024-05-06 10:00:00");
    // A map sorts by file name, so the check doesn't depend on the order of the files in the
    // diagnostics.
    std::map<std::string, std::string> assigned;
    for (const auto& f : (*json)["files"]) {
        assigned[f["name"].get<std::string>()] = f["assigned_to"].get<std::string>();
    }
    EXPECT_EQ(assigned, (std::map<std::string, std::string>{{"IMG_0001.CR3", "b1"},
                                                            {"IMG_0002.CR3", "b1"},
                                                            {"IMG_0004.CR3", "UNMATCHED"},
                                                            {"MVI_0003.MOV", "b1"}}));
}

TEST_F(ScanPipeline, HandsOnTheMatchWithTheFilesFound)
{
    make_card();
    auto scanned = scan({card.string()});
    ASSERT_TRUE(scanned) << scanned.error();
    ASSERT_TRUE(*scanned);
    const auto& m = **scanned;
    EXPECT_EQ(m.files_found, 4u);
    ASSERT_EQ(m.photos.size(), 4u);
    EXPECT_TRUE(m.photos.back().is_video); // photos first, then the clip
    ASSERT_EQ(m.candidates.size(), 1u);
    EXPECT_EQ(m.candidates[0].id, "b1");
    ASSERT_EQ(m.outcome.assigned.count("b1"), 1u);
    // The two photos and the clip of the morning; with the one unmatched photo they add up to the
    // four files found.
    EXPECT_EQ(m.outcome.assigned.at("b1").size(), 3u);
    ASSERT_EQ(m.outcome.unmatched.size(), 1u);
    EXPECT_EQ(m.outcome.unmatched[0].name, "IMG_0004.CR3");
}

TEST_F(ScanPipeline, WithoutBookingsEverythingIsUnmatchedAndTheServiceIsNotAsked)
{
    make_card();
    answer_bookings(util::Json::array());
    auto scanned = scan({card.string()});
    ASSERT_TRUE(scanned && *scanned);
    EXPECT_TRUE((**scanned).outcome.assigned.empty());
    EXPECT_EQ((**scanned).outcome.unmatched.size(), 4u);
    EXPECT_TRUE(fake.requests_to("POST", k_match).empty());
    auto json = util::parse_json_strict(testing_support::read_text(diagnostics()));
    ASSERT_TRUE(json);
    // The diagnostics are written even when there was nothing to match against, with an empty
    // array for the bookings.
    EXPECT_EQ((*json)["bookings"], util::Json::array());
    EXPECT_EQ((*json)["unmatched_count"], 4);
}

// Runs a table of early endings against one fixture. In each, the call succeeds with an empty
// optional, one error event is sent and no diagnostics file is left.
TEST_F(ScanPipeline, EndsWithOneSentenceWhenItCannotGoOn)
{
    make_card();
    fs::path empty_a = t.root / "media" / "user" / "EMPTY_A";
    fs::path empty_b = t.root / "media" / "user" / "EMPTY_B";
    fs::create_directories(empty_a);
    fs::create_directories(empty_b);
    const std::string bad_udid = "iphone:XYZ";
    struct Case {
        const char* what;
        std::vector<std::string> volumes;
        // Changes the fixture before the scan; null means the state from SetUp will do. It takes
        // the fixture as a parameter, so the lambdas need no capture.
        std::function<void(ScanPipeline&)> arrange;
        // Empty means that no progress event at all may appear, as when the list of volumes is
        // empty and the scan stops before its first phase.
        std::string first_progress;
        std::string error;
    };
    const Case cases[] = {
        {"no volumes", {}, nullptr, "", "No volumes selected."},
        {"one empty card",
         {empty_a.string()},
         nullptr,
         "Scanning source for files...",
         "No media files found."},
        {"two empty cards",
         {empty_a.string(), empty_b.string()},
         nullptr,
         "Scanning 2 sources for files...",
         "No media files found on any source."},
        {"a card, then an iPhone with a bad identifier",
         {card.string(), bad_udid},
         nullptr,
         "Scanning 2 sources for files...",
         "Invalid iPhone device identifier."},
        {"an iPhone identifier with nothing after the prefix",
         {"iphone:"},
         nullptr,
         "Scanning source for files...",
         "Invalid iPhone device identifier."},
        {"401 from the bookings",
         {card.string()},
         [](ScanPipeline& s) {
             // A 401 becomes a fixed sentence about signing in again, whereas the 500 from the
             // match further down keeps its status and body in the message.
             s.fake.answer("GET", k_pipeline_bookings, FakeAnswer::text(401, "Unauthorized"));
         },
         "Scanning source for files...",
         "Failed to fetch shoots: Authentication expired. Please log out and log back in."},
        {"not signed in",
         {card.string()},
         [](ScanPipeline& s) { services::config_store::set_api_key(*s.t, ""); },
         "Scanning source for files...",
         "Failed to fetch shoots: Not logged in"},
        {"the match fails",
         {card.string()},
         [](ScanPipeline& s) { s.fake.answer("POST", k_match, FakeAnswer::text(500, "boom")); },
         "Scanning source for files...",
         "Photo matching failed \u2014 check your internet connection and try again.\n\nAPI error 500: boom"},
    };
    for (const auto& c : cases) {
        // The cases share one app, so events of the case before would otherwise be counted here.
        t.shell.clear_events();
        if (c.arrange) {
            c.arrange(*this);
        }
        // Removing a file that isn't there is no error, so this also works for the first case. It
        // makes sure that a file found afterwards was written by this case.
        fs::remove(diagnostics());
        auto scanned = scan(c.volumes);
        ASSERT_TRUE(scanned) << c.what << ": " << scanned.error();
        EXPECT_FALSE(*scanned) << c.what;
        EXPECT_EQ(errors_of(t), std::vector<std::string>{c.error}) << c.what;
        auto progress = progress_of(t);
        if (c.first_progress.empty()) {
            EXPECT_TRUE(progress.empty()) << c.what;
        } else {
            ASSERT_FALSE(progress.empty()) << c.what;
            EXPECT_EQ(progress.front(), "scanning 0/0 " + c.first_progress) << c.what;
        }
        EXPECT_FALSE(fs::exists(diagnostics())) << c.what;
        // Puts back the API key and both answers, so a case that signed out or broke a reply
        // doesn't spoil the next one.
        SetUp();
    }
}

// Only the kind of the fetch's failure could say that the sign-in expired: a reply that cannot be
// read is told as one, although its explanation names entry 401.
TEST_F(ScanPipeline, AnUnreadableBookingsReplyIsNoExpiredSignIn)
{
    make_card();
    util::Json bookings = util::Json::array();
    // Fills indexes 0 to 400 with good bookings, so the one without an id lands at index 401. The
    // number then appears in the message, and code that looked for "401" in the text would take it
    // for an expired sign-in.
    for (int i = 0; i < 401; ++i) {
        bookings.push_back(booking(fmt::format("b{}", i), "2024-05-06T14:00:00Z", "2024-05-06T15:00:00Z"));
    }
    bookings.push_back({{"start_time", "2024-05-06T14:00:00Z"}});
    answer_bookings(bookings);
    auto scanned = scan({card.string()});
    ASSERT_TRUE(scanned) << scanned.error();
    EXPECT_FALSE(*scanned);
    EXPECT_EQ(errors_of(t), std::vector<std::string>{
                                "Failed to fetch shoots: Parse error: bookings[401]: missing field `id`"});
}

TEST_F(ScanPipeline, AQuickScanTakesOnlyFilesOfTheLastFourteenDays)
{
    make_card();
    // The fake clock stands at 2023-11-14; the card's files were changed two months before.
    for (const auto& entry : fs::recursive_directory_iterator(card)) {
        if (entry.is_regular_file()) {
            // This is 6 September 2023 in UTC, 69 days before the fake clock's date and so well
            // outside the fourteen days.
            testing_support::set_mtime(entry.path(), 1'694'000'000);
        }
    }
    auto quick = scan({card.string()});
    ASSERT_TRUE(quick);
    EXPECT_EQ(errors_of(t), std::vector<std::string>{"No media files found."});
    // Without this, front() below would still be the first event of the quick scan.
    t.shell.clear_events();
    auto full = scan({card.string()}, true);
    ASSERT_TRUE(full && *full);
    EXPECT_EQ((**full).files_found, 4u);
    EXPECT_EQ(progress_of(t).front(), "scanning 0/0 Full scan (source)...");
}

TEST_F(ScanPipeline, ListsAnIPhonesVideosAfterTheCards)
{
    make_card();
    testing_support::IPhoneStandIn phones{t};
    phones.attach(k_pipeline_udid, "Phone");
    phones.add_file(k_pipeline_udid, "/DCIM/100APPLE/IMG_0100.MOV", 3600);
    // The prefix "iphone:" marks a source as a device instead of a path; the rest is the
    // identifier, which the photo carries without the prefix.
    auto scanned = scan({card.string(), std::string("iphone:") + k_pipeline_udid});
    ASSERT_TRUE(scanned && *scanned) << (scanned ? "" : scanned.error());
    auto progress = progress_of(t);
    ASSERT_GE(progress.size(), 3u);
    // The 4 is the number of files already found on the card; the total is still 0 because the
    // listing isn't finished.
    EXPECT_EQ(progress[1], "scanning 4/0 Scanning iPhone for videos...");
    // The video's time comes with the listing: the capture-time task still counts four files.
    EXPECT_EQ(progress[2], "reading-exif 0/4 Reading timestamps...");
    const auto& m = **scanned;
    EXPECT_EQ(m.files_found, 5u);
    ASSERT_EQ(m.photos.size(), 5u);
    EXPECT_EQ(m.photos.back().name, "IMG_0100.MOV");
    EXPECT_EQ(m.photos.back().device_udid, std::string(k_pipeline_udid));
}

TEST_F(ScanPipeline, ArgumentsAreCheckedBeforeAnyWork)
{
    // The three argument sets lack fullScan, lack volumes, and give volumes as a string instead of
    // an array.
    for (const auto& args : {util::Json{{"volumes", {card.string()}}}, util::Json{{"fullScan", false}},
                             util::Json{{"volumes", card.string()}, {"fullScan", false}}}) {
        auto answer = scan_start(args);
        EXPECT_FALSE(answer) << args.dump();
    }
    // Not even a scan:error event is sent: bad arguments come back as the command's own error.
    EXPECT_TRUE(t.shell.events().empty());
}

// The ExifTool cell is set once per process, so this runs in a child.
TEST_F(ScanPipeline, WithoutExifToolTheUserIsToldToReinstall)
{
    // In this style the child starts the test program anew and runs this test from its beginning,
    // instead of going on from a fork of a process that may have threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    make_card();
    // Events recorded in the child's memory can't be seen by the parent, so the child compares
    // them itself and reports by exit code, 0 for the expected message. The path is cleared before
    // the scan, and the parent's own setting stays as it was for the other tests.
    EXPECT_EXIT(
        {
            services::exif_reader::store_exiftool_path(std::nullopt);
            auto scanned = scan({card.string()});
            bool told =
                scanned && !*scanned &&
                errors_of(t) == std::vector<std::string>{"Couldn't read photo timestamps \u2014 exiftool is "
                                                         "missing. Reinstall the app or contact support."};
            std::exit(told ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
