/*
 * Exercises the JSON record that an import leaves beside its raw photos: parsing and rendering its
 * text, merging an import into an earlier record, and writing the result to disk. The first tests
 * work on values in memory, built by the small helpers; the later ones go through real files and
 * read them back. A test that writes must set raw_folder itself after input_for, since the helper
 * leaves it alone. The file size limit and the notification sink belong to the whole process, so
 * the guards that change them undo it in their destructors, and their scope decides which calls
 * are affected.
 */
#include "platform/notifications.hpp"
#include "services/import/routing_record.hpp"
#include "support/golden.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace routes = services::routes;
using services::Category;
using testing_support::golden_text;
using testing_support::read_text;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

// Takes the value with no check of its own, so the text passed in has to be routes that parse.
// Each caller passes a literal.
routes::Routes routes_of(const char* text)
{
    return routes::read_routes(std::string_view(text)).value();
}

// Puts the photo under the same folder that input_for uses for its category keys. The two meet by
// path: photo("A.CR3") gets /card/DCIM/A.CR3, and so does the key for "A.CR3".
services::ScannedPhoto photo(std::string name, bool video = false)
{
    services::ScannedPhoto p;
    // The path is built before name is moved from; in the other order it would be made from a
    // moved-from string.
    p.path = "/card/DCIM/" + name;
    p.name = std::move(name);
    p.is_video = video;
    return p;
}

// Takes categories by bare file name and stores them by full path. A photo that is missing from
// the map stays without a category, which several tests use to reach the interior default. The
// booking has both an address and a folder, so the shoot is named by the address unless a test
// changes it.
routes::RoutingRecordInput input_for(std::vector<services::ScannedPhoto> files,
                                     std::map<std::string, Category> categories, const char* routes_text)
{
    routes::RoutingRecordInput input;
    input.booking.id = "bk-1";
    input.booking.address = "12 Main St, Hove";
    input.booking.dropbox_folder_path = "/Shoots/12 Main St";
    input.files = std::move(files);
    for (auto& [name, c] : categories) {
        // The prefix has to stay equal to the one in photo(), or the lookup by path finds no
        // category and the photo falls to the default.
        input.categories["/card/DCIM/" + name] = c;
    }
    input.routes = routes_of(routes_text);
    return input;
}

// Limits the size of the files this process writes while it lives; a write past it fails
// with EFBIG rather than ending the process.
class RoutingRecordFileSizeLimit {
  public:
    explicit RoutingRecordFileSizeLimit(rlim_t bytes)
    {
        // Ignored before the limit is lowered, because the default action of SIGXFSZ ends the
        // process. The handler it replaces is kept for the destructor.
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // Starts from the old values so that the hard limit stays as it is. A process without
        // privileges may raise its soft limit again only up to the hard one, and the destructor
        // depends on that.
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the steps in reverse: the limit is lifted first, so there is no moment with the low
    // limit in force and the signal's old action back.
    ~RoutingRecordFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_signal);
    }
    // A copy would restore the limit and the handler a second time, at a moment when something
    // else may have set them.
    RoutingRecordFileSizeLimit(const RoutingRecordFileSizeLimit&) = delete;
    RoutingRecordFileSizeLimit& operator=(const RoutingRecordFileSizeLimit&) = delete;

  private:
    // The soft and hard limits as they were before the guard.
    rlimit m_old{};
    void (*m_signal)(int) = nullptr;
};

// Reads the record on another thread; a read that waits (on a FIFO) is let go by opening the
// FIFO's other end, and counts as waiting.
struct RoutingRecordRead {
    // Set when ten seconds pass with the read still unfinished.
    bool waited = false;
    // Empty when the reader takes what it finds for no record. It is filled in after a wait too,
    // since the read is then let finish.
    std::optional<routes::RoutesManifest> record;
};
RoutingRecordRead read_routing_record_without_hanging(const fs::path& raw)
{
    // The async policy forces a separate thread. A deferred task would run only inside get(), and
    // wait_for would then answer "deferred" and never "ready".
    auto reading = std::async(std::launch::async, [raw] { return routes::read_routing_record(raw); });
    RoutingRecordRead out;
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        out.waited = true;
        // With O_NONBLOCK, opening a FIFO for writing fails at once if nobody has it open for
        // reading, where a plain open would wait. If the reader is stuck in its own open, this
        // completes it, and the close then gives the reader an end of file.
        int writer = ::open((raw / ".palomex-routes.json").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            ::close(writer);
        }
    }
    // Has to come after the FIFO is released, because get() waits for the thread without a time
    // limit.
    out.record = reading.get();
    return out;
}

// Records the notifications shown while it lives.
struct NotificationLog {
    // Title first, then body, in the order shown. Both are copied into strings because the sink
    // receives only views.
    std::vector<std::pair<std::string, std::string>> shown;
    NotificationLog()
    {
        // The sink holds a pointer to this object, so the log must stay where it was built until
        // its destructor runs.
        platform::set_notification_sink(
            [this](std::string_view title, std::string_view body) { shown.emplace_back(title, body); });
    }
    // An empty sink replaces the one that points here, so a later notification can't write into a
    // log that is gone.
    ~NotificationLog() { platform::set_notification_sink({}); }
};

// The golden text is parsed and rendered again, and the result must be the same byte for byte. A
// change in key order, spacing or escaping therefore fails here even if the values survive.
TEST(RoutingRecord, TheWrittenLayoutMatchesItsGoldenFileAndReadsBack)
{
    auto read = routes::parse_routing_record(golden_text("routing-record.json"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->shoot, "12 Main St/Unit 4, Hove");
    // Checks the second destination of a route, which has a kind of its own beside that of the
    // main one.
    EXPECT_EQ(read->routes[Category::aerial].also()->kind, routes::Route::Kind::here);
    EXPECT_EQ(read->categories.size(), 3u);
    EXPECT_EQ(routes::routing_record_text(*read), golden_text("routing-record.json"));

    // Without notes the key is left out; empty maps are written "{}".
    routes::RoutesManifest bare;
    bare.version = 1;
    std::string text = routes::routing_record_text(bare);
    EXPECT_EQ(text.find("notes"), std::string::npos);
    // Matching the closing brace of the record as well pins two things: an empty map is written on
    // one line, and done is the last key.
    EXPECT_NE(text.find("\"done\": {}\n}"), std::string::npos) << text;
    EXPECT_FALSE(text.ends_with("\n"));
}

// A missing key takes its default and an unknown key is passed over, but one bad value makes the
// whole text unreadable. That covers a repeated key, a null or a wrong type, a negative version, a
// kind in other letter case, and anything but white space after the object. Nothing of a refused
// record is handed on.
TEST(RoutingRecord, TheReaderTakesAWholeRecordOrNone)
{
    struct Case {
        const char* text;
        bool readable;
    };
    const Case cases[] = {
        {R"({})", true},
        {"{\"shoot\":\"a\"}\n\r\t ", true},
        {R"({"shoot":"a","future_key":{"x":[1,2]}})", true},
        {R"({"routes":{"interior":{"kind":"editor","editor_id":"e"}}})", true},
        {R"({"shoot":"a","shoot":"b"})", false},
        {R"({"notes":null})", false},
        {R"({"done":{"interior":null}})", false},
        {R"({"categories":{"a.CR3":1}})", false},
        {R"({"version":-1})", false},
        {R"({"version":"1"})", false},
        {R"({"routes":{"aerial":null}})", false},
        {R"({"routes":{"aerial":{"kind":"Here"}}})", false},
        {R"({"shoot":"a"} x)", false},
        {R"({"shoot":"a"}{})", false},
        {R"("a record")", false},
        {R"(12)", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(routes::parse_routing_record(c.text).has_value(), c.readable) << c.text;
    }
    // An empty object is a record with defaults. Its version is 0, which differs from the 1 that a
    // merge writes.
    auto routes_missing = routes::parse_routing_record("{}");
    EXPECT_EQ(routes_missing->routes, routes::Routes{});
    EXPECT_EQ(routes_missing->version, 0u);
}

TEST(RoutingRecord, AFileThatIsMissingOrNotUtf8ReadsAsNone)
{
    testing_support::TempDir dir;
    // The folder exists but holds no record yet.
    EXPECT_FALSE(routes::read_routing_record(dir.path()));
    // The single byte E9 is an accented e in Latin-1. In UTF-8 it opens a three-byte sequence, and
    // the quote that follows can't continue one.
    write_text(dir / ".palomex-routes.json", "{\"shoot\":\"caf\xE9\"}");
    EXPECT_FALSE(routes::read_routing_record(dir.path()));
    // The same letter in UTF-8 is the two bytes C3 A9, and they come back unchanged in shoot.
    write_text(dir / ".palomex-routes.json", "{\"shoot\":\"caf\xC3\xA9\"}");
    ASSERT_TRUE(routes::read_routing_record(dir.path()));
    EXPECT_EQ(routes::read_routing_record(dir.path())->shoot, "caf\xC3\xA9");
}

TEST(RoutingRecord, AFirstImportHoldsEveryKeyButNotes)
{
    // B.CR3 has no category and is recorded as interior. C.MOV is a video and gets no entry at
    // all.
    auto input =
        input_for({photo("A.CR3"), photo("B.CR3"), photo("C.MOV", true)}, {{"A.CR3", Category::exterior}},
                  R"({"interior":{"kind":"editor","editor_id":"e1"}})");
    // The id e1 comes twice, and the later name wins. Bo is listed although no route uses e2, so
    // the names come from the editors given, not from the routes.
    input.editors = {{"e1", "Ann", "", ""}, {"e2", "Bo", "", ""}, {"e1", "Ann Two", "", ""}};
    input.shoot_category = "standard";
    // The time is passed in and stored as the same text, offset included, so the test needs no
    // clock.
    auto record = routes::merge_routing_record(std::nullopt, input, "2024-05-01T10:00:00+01:00");
    EXPECT_EQ(record.version, 1u);
    EXPECT_EQ(record.shoot, "12 Main St, Hove");
    EXPECT_EQ(record.booking_id, "bk-1");
    EXPECT_EQ(record.imported_at, "2024-05-01T10:00:00+01:00");
    EXPECT_EQ(record.shoot_category, "standard");
    EXPECT_EQ(record.categories,
              (std::map<std::string, std::string>{{"A.CR3", "exterior"}, {"B.CR3", "interior"}}));
    EXPECT_EQ(record.editor_names, (std::map<std::string, std::string>{{"e1", "Ann Two"}, {"e2", "Bo"}}));
    EXPECT_TRUE(record.done.empty());
    EXPECT_TRUE(record.notes.empty());
}

// Shows which parts add up and which are replaced. Categories are joined by file name with the new
// import winning: A.CR3 turns from interior to exterior, OLD.CR3 stays aerial, and NEW.CR3 comes
// in as interior. Notes are carried over. Routes, editor names and the time are those of the new
// import.
TEST(RoutingRecord, ALaterImportAddsCategoriesAndKeepsNotes)
{
    routes::RoutesManifest previous;
    previous.shoot_category = "luxury";
    previous.categories = {{"A.CR3", "interior"}, {"OLD.CR3", "aerial"}};
    previous.editor_names = {{"gone", "Old Editor"}};
    previous.notes = {{"n", "keep"}};
    previous.routes = routes_of(R"({"aerial":{"kind":"autoenhance"}})");
    auto input = input_for({photo("A.CR3"), photo("NEW.CR3")}, {{"A.CR3", Category::exterior}}, "{}");
    auto record = routes::merge_routing_record(previous, input, "later");
    EXPECT_EQ(record.categories, (std::map<std::string, std::string>{
                                     {"A.CR3", "exterior"}, {"NEW.CR3", "interior"}, {"OLD.CR3", "aerial"}}));
    // The input gives no shoot category, so the earlier one is kept.
    EXPECT_EQ(record.shoot_category, "luxury");
    // The input has no editors, and the earlier name goes instead of being carried along.
    EXPECT_TRUE(record.editor_names.empty());
    EXPECT_EQ(record.notes, previous.notes);
    EXPECT_EQ(record.routes, routes::Routes{});
    EXPECT_EQ(record.imported_at, "later");
}

// A mark is keyed by its category, alone or with a suffix as in "interior+here", and both forms go
// together. They go when the category has a route that leads somewhere other than "here" alone and
// the import brings a photo of it. An import without photos clears nothing.
TEST(RoutingRecord, DoneMarksGoOnlyForRoutedCategoriesThatGotPhotosAgain)
{
    struct Case {
        const char* routes;
        std::vector<Category> imported;
        // Tells about the two interior marks only; the exterior mark is expected to stay in every
        // case.
        bool marks_stay;
    };
    const Case cases[] = {
        {R"({"interior":{"kind":"editor","editor_id":"e"}})", {Category::interior}, false},
        {R"({"interior":{"kind":"autoenhance","also":{"kind":"here"}}})", {Category::interior}, false},
        {R"({"interior":{"kind":"here"}})", {Category::interior}, true},
        {R"({"interior":{"kind":"editor","editor_id":"e"}})", {Category::exterior}, true},
        {R"({"interior":{"kind":"editor","editor_id":"e"}})", {}, true},
    };
    for (const auto& c : cases) {
        routes::RoutesManifest previous;
        previous.done = {{"interior", "x"}, {"interior+here", "y"}, {"exterior", "z"}};
        std::vector<services::ScannedPhoto> files;
        std::map<std::string, Category> categories;
        for (std::size_t i = 0; i < c.imported.size(); ++i) {
            std::string name = "P" + std::to_string(i) + ".CR3";
            files.push_back(photo(name));
            categories[name] = c.imported[i];
        }
        auto record = routes::merge_routing_record(previous, input_for(files, categories, c.routes), "t");
        EXPECT_EQ(record.done.contains("interior"), c.marks_stay) << c.routes;
        EXPECT_EQ(record.done.contains("interior+here"), c.marks_stay) << c.routes;
        // No case gives exterior a route, so its mark stays even in the fourth, where the imported
        // photo is an exterior one.
        EXPECT_TRUE(record.done.contains("exterior")) << c.routes;
    }
}

// An address with any visible character is taken as it is, outer spaces included. A blank one
// gives way to the last part of the folder path, where a slash at the end is ignored and ".."
// counts as no name. With neither, both names are empty.
TEST(RoutingRecord, TheShootIsNamedByTheAddressOrTheFolder)
{
    struct Case {
        const char* address;
        const char* folder;
        const char* shoot;
        // The shoot's name with a slash turned into a space: "4 Oak Lane/Flat 2" becomes "4 Oak
        // Lane Flat 2".
        const char* collection;
    };
    const Case cases[] = {
        {"4 Oak Lane/Flat 2", "/x/y", "4 Oak Lane/Flat 2", "4 Oak Lane Flat 2"},
        {"  12 Main St ", "/x", "  12 Main St ", "  12 Main St "},
        {" \t ", "/Shoots/2024/12 Main St", "12 Main St", "12 Main St"},
        {"", "/Shoots/12 Main St/", "12 Main St", "12 Main St"},
        {"", "/Shoots/..", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        auto input = input_for({}, {}, "{}");
        input.booking.address = c.address;
        input.booking.dropbox_folder_path = c.folder;
        auto record = routes::merge_routing_record(std::nullopt, input, "t");
        EXPECT_EQ(record.shoot, c.shoot) << c.address << c.folder;
        EXPECT_EQ(record.collection, c.collection) << c.address << c.folder;
    }
}

TEST(RoutingRecord, WritingMergesWithTheRecordAlreadyBesideTheRaws)
{
    TestApp t;
    // No step of the test creates RAW, so the write has to make it.
    fs::path raw = t.root / "Dropbox" / "12 Main St" / "RAW";
    auto first = input_for({photo("A.CR3")}, {}, R"({"interior":{"kind":"editor","editor_id":"e"}})");
    first.raw_folder = raw;
    routes::write_routing_record(*t, first);
    auto written = routes::read_routing_record(raw);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->categories.at("A.CR3"), "interior");
    EXPECT_FALSE(fs::exists(raw / ".palomex-routes.json.tmp"));

    auto second = input_for({photo("B.CR3")}, {{"B.CR3", Category::aerial}}, "{}");
    second.raw_folder = raw;
    // This import brings only B.CR3. Finding two categories afterwards proves that the record on
    // disk was read and merged, not overwritten.
    routes::write_routing_record(*t, second);
    auto merged = routes::read_routing_record(raw);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->categories.size(), 2u);
    EXPECT_EQ(merged->routes, routes::Routes{});
    // Rendering what was read gives the bytes on disk, so the reader drops nothing that the writer
    // puts there.
    EXPECT_EQ(read_text(raw / ".palomex-routes.json"), routes::routing_record_text(*merged));
}

TEST(RoutingRecord, AnUnreadableRecordIsKeptAsideBeforeAFreshOneIsWritten)
{
    TestApp t;
    NotificationLog notifications;
    fs::path raw = t.root / "RAW";
    // Well-formed JSON whose first keys are fine, but the null notes make the reader refuse all of
    // it.
    const std::string damaged = R"({"categories":{"OLD.CR3":"aerial"},"done":{"aerial":"x"},"notes":null})";
    write_text(raw / ".palomex-routes.json", damaged);
    auto input = input_for({photo("A.CR3")}, {}, "{}");
    input.raw_folder = raw;
    routes::write_routing_record(*t, input);

    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(raw)) {
        // Only the start of the name is compared, since the test doesn't settle what follows it.
        if (entry.path().filename().string().starts_with(".palomex-routes.json.bad-")) {
            kept.push_back(entry.path());
        }
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(kept[0]), damaged);
    auto fresh = routes::read_routing_record(raw);
    ASSERT_TRUE(fresh);
    // OLD.CR3 is absent: the fresh record takes nothing over from the refused one, whose content
    // lives on only in the kept copy.
    EXPECT_EQ(fresh->categories, (std::map<std::string, std::string>{{"A.CR3", "interior"}}));
    ASSERT_EQ(notifications.shown.size(), 1u);
    EXPECT_NE(notifications.shown[0].second.find("12 Main St, Hove"), std::string::npos);

    // The next import finds a readable record and keeps nothing more aside.
    routes::write_routing_record(*t, input);
    // The two entries are the record and the one kept copy. A third would be another copy or a
    // leftover temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(raw), fs::directory_iterator()), 2);
}

TEST(RoutingRecord, AFolderThatCannotBeWrittenIsReportedAndTheImportGoesOn)
{
    TestApp t;
    NotificationLog notifications;
    // With a plain file in the place of a parent folder, RAW can't be created under it, whatever
    // rights the process has.
    write_text(t.root / "blocker", "a file where the shoot folder should be");
    auto input = input_for({photo("A.CR3")}, {}, "{}");
    input.raw_folder = t.root / "blocker" / "RAW";
    routes::write_routing_record(*t, input);
    ASSERT_EQ(notifications.shown.size(), 1u);
    EXPECT_EQ(notifications.shown[0].first, "Routing not recorded");
    EXPECT_EQ(notifications.shown[0].second,
              "12 Main St, Hove: Couldn't make the folder " + (t.root / "blocker" / "RAW").string() +
                  ": a file has the name of the folder or of a folder it goes in");

    // A record that cannot be written whole (here: past the largest file this process may
    // write): the previous record stays as it was, and no temporary file is left.
    fs::path raw = t.root / "RAW";
    // The same input now goes to a folder that can be made, which puts a good record in place for
    // the next failure to threaten.
    input.raw_folder = raw;
    routes::write_routing_record(*t, input);
    std::string before = read_text(raw / ".palomex-routes.json");
    {
        // The record is longer than 16 bytes, so its write can't finish. The inner block ends the
        // limit before the checks below.
        RoutingRecordFileSizeLimit limit(16);
        routes::write_routing_record(*t, input);
    }
    EXPECT_EQ(testing_support::files_in(raw), std::vector<std::string>{".palomex-routes.json"});
    // Two in all, so the successful write in between showed none.
    ASSERT_EQ(notifications.shown.size(), 2u);
    // Only the start is compared, because the system's own reason follows it.
    EXPECT_TRUE(
        notifications.shown[1].second.starts_with("12 Main St, Hove: could not write .palomex-routes.json: "))
        << notifications.shown[1].second;
    EXPECT_EQ(read_text(raw / ".palomex-routes.json"), before);
}

TEST(RoutingRecord, APlantedTemporaryNameNeitherRedirectsNorBlocksTheWrite)
{
    TestApp t;
    fs::path raw = t.root / "Shoots/12 Main St/RAW";
    fs::create_directories(raw);
    // The name the record used to be written through, planted by someone sharing the folder: a
    // link to a file outside, and a folder beside it under another old form.
    fs::path victim = t.root / "outside.txt";
    // Opening the link for writing would change this file, so its text tells whether the write
    // followed the link.
    write_text(victim, "not the import's");
    fs::create_symlink(victim, raw / ".palomex-routes.json.tmp");
    fs::create_directories(raw / ".palomex-routes.tmp");

    auto input = input_for({photo("A.CR3")}, {}, "{}");
    input.raw_folder = raw;
    routes::write_routing_record(*t, input);
    EXPECT_EQ(read_text(victim), "not the import's");
    auto record = routes::read_routing_record(raw);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->categories.size(), 1u);
    // Both planted entries are still there and nothing else has been added but the record, so the
    // write neither used them nor cleared them away.
    EXPECT_EQ(testing_support::files_in(raw),
              (std::vector<std::string>{".palomex-routes.json", ".palomex-routes.json.tmp",
                                        ".palomex-routes.tmp"}));
}

TEST(RoutingRecord, ARecordThatIsNoPlainFileOfARecordsSizeReadsAsNoneAtOnce)
{
    TestApp t;
    fs::path good = t.root / "good";
    fs::create_directories(good);
    routes::write_routing_record(*t, [&] {
        auto input = input_for({photo("A.CR3")}, {}, "{}");
        input.raw_folder = good;
        return input;
    }());
    // Without this check the link case below could pass merely because the file it leads to was
    // unreadable.
    ASSERT_TRUE(routes::read_routing_record(good));

    struct Case {
        std::string name;
        // Makes the entry at the record's path. It returns nothing because ASSERT_EQ may be used
        // only in a function that returns void.
        std::function<void(const fs::path& record)> plant;
    };
    std::vector<Case> cases = {
        {"a FIFO", [](const fs::path& record) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
        {"a link to a good record",
         [&](const fs::path& record) { fs::create_symlink(good / ".palomex-routes.json", record); }},
        // Sparse: a gigabyte that takes no room, and that no reader may load.
        {"a gigabyte",
         [](const fs::path& record) {
             write_text(record, "{}");
             fs::resize_file(record, std::uintmax_t{1} << 30);
         }},
        {"a folder", [](const fs::path& record) { fs::create_directories(record); }},
    };
    for (const auto& k : cases) {
        // Each case gets a folder named after it; the one called "a FIFO" is used again below.
        fs::path raw = t.root / k.name;
        fs::create_directories(raw);
        k.plant(raw / ".palomex-routes.json");
        auto read = read_routing_record_without_hanging(raw);
        EXPECT_FALSE(read.waited) << k.name;
        EXPECT_FALSE(read.record) << k.name;
    }

    // An import keeps the FIFO aside, without waiting on it, and writes a fresh record.
    auto input = input_for({photo("B.CR3")}, {}, "{}");
    input.raw_folder = t.root / "a FIFO";
    // The lambda refers to t and input on this stack, which holds because the test calls get()
    // before either of them goes.
    auto writing = std::async(std::launch::async, [&] { routes::write_routing_record(*t, input); });
    bool waited = writing.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    // Letting a blocked writer go turns a hang into the failed expectation below.
    if (waited) {
        int writer = ::open((input.raw_folder / ".palomex-routes.json").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            ::close(writer);
        }
    }
    writing.get();
    EXPECT_FALSE(waited);
    // A record that can be read here means the FIFO no longer has this name.
    auto record = routes::read_routing_record(input.raw_folder);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->categories.count("B.CR3"), 1u);
}

} // namespace
