// The review's pictures: shoot thumbnails from the fake service, file previews through stand-in
// ExifTool programs (and the real one where its output matters).
#include "services/app/app_state.hpp"
#include "services/app/config_store.hpp"
#include "services/scan/edit_thumbs.hpp"
#include "support/fake_service.hpp"
#include "support/media_fixtures.hpp"
#include "support/table_probe.hpp"
#include "support/test_app.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <numeric>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace edit_thumbs = services::edit_thumbs;
using services::PreviewEntry;
using services::ServerThumb;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::TempDir;
using testing_support::TestApp;

namespace {

constexpr const char* k_thumbnails = "/api/desktop/thumbnails";

// std::getline drops the line ends, and a final newline adds no empty entry: "a\nb\n" gives two
// lines and empty text gives none. The counts of log lines and runs below depend on this.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The result holds a value even for empty text, so it never equals std::nullopt, which the cache
// uses for a file without a preview.
PreviewEntry bytes(std::string_view text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// ---- shoot thumbnails ----

class ShootThumbs : public testing::Test {
  protected:
    // Without a key no request goes out at all, so the key has to be set before any test can look
    // at requests.
    void SetUp() override { services::config_store::set_api_key(*t, "key-3"); }

    util::Json thumbs(const std::vector<std::string>& ids) { return edit_thumbs::shoot_thumbs(*t, ids); }

    // The ids each thumbnail request asked for, in order.
    std::vector<util::Json> asked()
    {
        std::vector<util::Json> out;
        for (const auto& r : fake.requests_to("POST", k_thumbnails)) {
            out.push_back(r.json().at("bookingIds"));
        }
        return out;
    }

    // The fake must be declared before the app: members are built in declaration order and `t`
    // takes its address from `fake`. Destruction runs the other way, so the app is gone before the
    // service it talks to.
    FakeService fake;
    TestApp t{fake.origin()};
};

TEST_F(ShootThumbs, AsksOnlyForWhatItLacksAndRetriesMissingOnesAfterFiveMinutes)
{
    // The service knows no b2, so the first answer leaves b2 out, and b2 gets an entry that says
    // it has no thumbnail.
    fake.keep_thumbnails({{"b1", "https://img.example/b1.jpg"}});
    EXPECT_EQ(thumbs({"b1", "b2"}), (util::Json{{"b1", "https://img.example/b1.jpg"}}));
    auto first = fake.requests_to("POST", k_thumbnails);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].body, R"({"bookingIds":["b1","b2"]})");
    EXPECT_EQ(first[0].header("x-api-key"), "key-3");

    // Within 300 s neither the thumbnail nor the missing one is asked again.
    t.clock.advance(std::chrono::seconds(300));
    EXPECT_EQ(thumbs({"b2", "b1"}), (util::Json{{"b1", "https://img.example/b1.jpg"}}));
    EXPECT_EQ(asked().size(), 1u);

    // Past 300 s only the missing one is, together with an id never asked.
    fake.keep_thumbnails({{"b1", "https://img.example/other.jpg"}, {"b2", "data:image/png;base64,AA=="}});
    // b2's entry is now 300.001 s old. At exactly 300 s it was still fresh, so the limit itself
    // counts as fresh.
    t.clock.advance(std::chrono::milliseconds(1));
    // b1 keeps its old address although the service now offers other.jpg, which shows that a held
    // image is not fetched again.
    EXPECT_EQ(thumbs({"b1", "b2", "b3"}),
              (util::Json{{"b1", "https://img.example/b1.jpg"}, {"b2", "data:image/png;base64,AA=="}}));
    EXPECT_EQ(asked(), (std::vector<util::Json>{{"b1", "b2"}, {"b2", "b3"}}));

    // A thumbnail, once held, never goes stale; b3's no-thumbnail entry is fresh.
    t.clock.advance(std::chrono::seconds(200));
    // b1 and b2 have images by now, and b3's entry is 200 s old, so no id is left to ask for and
    // the count of requests stays at two.
    thumbs({"b1", "b2", "b3"});
    EXPECT_EQ(asked().size(), 2u);
}

TEST_F(ShootThumbs, AReplyWithoutThumbnailsRecordsThatEachAskedIdHasNone)
{
    for (const util::Json& reply : {util::Json::object(), util::Json{{"thumbnails", nullptr}}}) {
        // Both rounds ask for the same ids at the same clock time. Without this reset, the fresh
        // entries of the first round would keep the second from sending a request.
        t->app_state().server_thumbs.replace({});
        fake.answer("POST", k_thumbnails, FakeAnswer::json(200, reply));
        EXPECT_EQ(thumbs({"b1", "b2"}), util::Json::object());
        auto held = t->app_state().server_thumbs.snapshot();
        ASSERT_EQ(held.size(), 2u) << reply;
        for (const auto& [id, entry] : held) {
            EXPECT_FALSE(entry.image) << id;
            // The entry carries the steady clock's time of the reply, from which the 300 s before
            // the next try are counted.
            EXPECT_EQ(entry.stored_at, t.clock.steady_now()) << id;
        }
    }
    // Ids the service adds on its own are not kept.
    fake.answer("POST", k_thumbnails, FakeAnswer::json(200, {{"thumbnails", {{"b9", "x"}, {"b4", "y"}}}}));
    // b4 has no entry yet, so this call does send a request, unlike one for b1 or b2, whose
    // entries are still fresh.
    EXPECT_EQ(thumbs({"b4"}), (util::Json{{"b4", "y"}}));
    EXPECT_FALSE(t->app_state().server_thumbs.snapshot().contains("b9"));
}

// `logged` is only the start of the expected line. For a reply that cannot be parsed, the parser's
// own words follow it and are not compared.
struct ThumbFailure {
    const char* name;
    FakeAnswer answer;
    const char* logged;
};

// Takes the answer by value, so the caller's answer keeps its body and only the copy breaks off.
FakeAnswer cut_short(FakeAnswer a)
{
    a.drop_body = true;
    return a;
}

TEST_F(ShootThumbs, AFailedRequestIsLoggedOnceStoresNothingAndIsAskedAgain)
{
    // b0 is held from the start. It must appear in every answer, stay out of every request, and
    // remain the single entry in the table.
    t->app_state().server_thumbs.replace({{"b0", ServerThumb{"https://img.example/b0.jpg", {}}}});
    // This valid body also goes out with the 500 and 503 answers, so a caller that read the body
    // despite the status would show up by returning b1. In the case where b2 is a number, b1 is
    // valid too, yet the whole reply is dropped.
    const util::Json good = {{"thumbnails", {{"b1", "x"}}}};
    const ThumbFailure cases[] = {
        {"500", FakeAnswer::json(500, good), "[thumbs] server returned 500 Internal Server Error"},
        {"404", FakeAnswer::text(404, "no"), "[thumbs] server returned 404 Not Found"},
        {"a failure whose body breaks off", cut_short(FakeAnswer::json(503, good)),
         "[thumbs] server returned 503 Service Unavailable"},
        {"a value that is no text", FakeAnswer::json(200, {{"thumbnails", {{"b1", "x"}, {"b2", 7}}}}),
         "[thumbs] could not read the reply: invalid type for `thumbnails.b2`: an integer, expected a "
         "string"},
        {"thumbnails not a map", FakeAnswer::json(200, {{"thumbnails", util::Json::array()}}),
         "[thumbs] could not read the reply: invalid type for `thumbnails`"},
        {"not JSON", FakeAnswer::text(200, "<html>"), "[thumbs] could not read the reply: "},
        {"a body that breaks off", cut_short(FakeAnswer::json(200, good)),
         "[thumbs] could not read the reply: "},
    };
    // The clock stands still across the cases. If a failure left a no-thumbnail entry for b1 or
    // b2, the next case would send a shorter request or none, and the count or the ids would no
    // longer match.
    std::size_t requests = 0;
    for (const auto& c : cases) {
        fake.answer("POST", k_thumbnails, c.answer);
        // The capture spans just the call under test, so the single line counted below can only
        // come from that call.
        testing::internal::CaptureStderr();
        util::Json answer = thumbs({"b0", "b1", "b2"});
        auto logged = lines_of(testing::internal::GetCapturedStderr());
        EXPECT_EQ(answer, (util::Json{{"b0", "https://img.example/b0.jpg"}})) << c.name;
        ASSERT_EQ(logged.size(), 1u) << c.name;
        EXPECT_THAT(logged[0], testing::StartsWith(c.logged)) << c.name;
        EXPECT_EQ(t->app_state().server_thumbs.snapshot().size(), 1u) << c.name << ": something was stored";
        EXPECT_EQ(asked().size(), ++requests) << c.name;
        EXPECT_EQ(asked().back(), (util::Json{"b1", "b2"})) << c.name;
    }
}

TEST_F(ShootThumbs, WithoutAKeyOrAServiceTheAnswerIsWhatIsHeld)
{
    t->app_state().server_thumbs.replace({{"b0", ServerThumb{"https://img.example/b0.jpg", {}}}});
    services::config_store::set_api_key(*t, "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(thumbs({"b0", "b1"}), (util::Json{{"b0", "https://img.example/b0.jpg"}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Looks at requests to any path, not just the thumbnail one, so storing the key must not
    // contact the service either.
    EXPECT_TRUE(fake.requests().empty());

    TestApp unreachable; // a closed loopback port
    services::config_store::set_api_key(*unreachable, "key-3");
    testing::internal::CaptureStderr();
    EXPECT_EQ(edit_thumbs::shoot_thumbs(*unreachable, {"b1"}), util::Json::object());
    auto logged = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], testing::StartsWith("[thumbs] "));
    // The reason after the prefix comes from the failed connection and may differ between systems,
    // so the test only asks that there is one.
    EXPECT_GT(logged[0].size(), std::string("[thumbs] ").size());
    // A failed connection leaves no entry, so b1 would be asked for again at once instead of after
    // 300 s.
    EXPECT_TRUE(unreachable->app_state().server_thumbs.snapshot().empty());
}

TEST_F(ShootThumbs, NoTableIsHeldWhileTheServiceIsAsked)
{
    testing_support::PendingAnswer pending(FakeAnswer::json(200, {{"thumbnails", {{"b1", "x"}}}}));
    fake.respond("POST", k_thumbnails, pending.responder());
    auto answer = std::async(std::launch::async, [&] { return thumbs({"b1"}); });
    // The probe proves something only while the call is waiting for its reply, so the test first
    // makes sure that the request has arrived.
    ASSERT_TRUE(pending.asked_within(std::chrono::seconds(10)));
    bool free = false;
    {
        testing_support::TableProbe probe(t->app_state());
        free = probe.taken_within(std::chrono::seconds(5));
        // If the call did hold a table, it would give it up only after its reply, so the reply is
        // let go before the probe leaves its scope.
        pending.let_go();
    }
    EXPECT_TRUE(free) << "a table was held while the service was asked";
    EXPECT_EQ(answer.get(), (util::Json{{"b1", "x"}}));
}

// ---- file previews ----

// A stand-in ExifTool written as a shell script. Every run appends "+ PATH" when it starts and
// "- PATH" when it ends to its log, then runs `body` with the file's path as $path and prints
// "JPEG PATH" unless the body exits first.
class StandInExifTool {
  public:
    explicit StandInExifTool(const std::string& body = "")
    {
        m_program = m_dir / "exiftool";
        // The script reads the file's path from its fourth argument, so it depends on the order in
        // which the caller passes its arguments. A `body` that exits skips both the "- PATH" line
        // and the output, so such a run leaves one log line instead of two.
        testing_support::write_text(m_program, "#!/bin/sh\n"
                                               "path=\"$4\"\n"
                                               "log='" +
                                                   log().string() +
                                                   "'\n"
                                                   "echo \"+ $path\" >> \"$log\"\n" +
                                                   body +
                                                   "\necho \"- $path\" >> \"$log\"\n"
                                                   "printf 'JPEG %s' \"$path\"\n");
        // The script is started directly as a program, so it needs the execute permission that a
        // plainly written file lacks.
        fs::permissions(m_program, fs::perms::owner_all);
    }

    std::string program() const { return m_program.string(); }
    fs::path log() const { return m_dir / "runs.log"; }
    std::vector<std::string> runs() const
    {
        // The log is created by the first run, so a missing log means that nothing has run yet.
        return fs::exists(log()) ? lines_of(testing_support::read_text(log())) : std::vector<std::string>();
    }

  private:
    TempDir m_dir;
    fs::path m_program;
};

class Previews : public testing::Test {
  protected:
    // Holds `count` files "/card/f{i}.cr2" under the indices 0 to count-1.
    void hold(std::size_t count)
    {
        std::map<std::uint64_t, services::ScannedPhoto> files;
        for (std::size_t i = 0; i < count; ++i) {
            services::ScannedPhoto p;
            p.path = path(i);
            p.name = fs::path(p.path).filename().string();
            files[i] = p;
        }
        t->app_state().scanned_files.replace(std::move(files));
    }
    static std::string path(std::size_t i) { return "/card/f" + std::to_string(i) + ".cr2"; }
    static PreviewEntry made(std::size_t i) { return bytes("JPEG " + path(i)); }
    std::map<std::uint64_t, PreviewEntry> cache() { return t->app_state().preview_cache.snapshot(); }

    TestApp t;
};

TEST_F(Previews, PrefetchRunsBatchesOfEightEachEndingBeforeTheNextBegins)
{
    // Each run waits until every run of its own batch has started (so a smaller batch would
    // time out), and f3 ends late (so starting a run whenever another ends would show).
    StandInExifTool exiftool(R"sh(i=$(basename "$path" .cr2); i=${i#f}
need=$(( (i / 8) * 8 + 8 )); [ $need -gt 20 ] && need=20
n=0
while [ "$(grep -c '^+' "$log")" -lt $need ]; do
  n=$((n + 1)); [ $n -gt 500 ] && { echo "waited too long $path" >> "$log"; break; }
  sleep 0.01
done
[ "$i" = 3 ] && sleep 0.3)sh");
    // In the script, `need` is the number of starts a run waits for: 8 for f0 to f7, 16 for f8 to
    // f15, and for f16 to f19 it is 24, capped at 20 because the last batch has only four files.
    hold(20);
    std::vector<std::uint64_t> indices(20);
    std::iota(indices.begin(), indices.end(), 0);
    edit_thumbs::prefetch(*t, indices, exiftool.program());

    auto runs = exiftool.runs();
    // Twenty starts and twenty ends. A run that gave up after 500 waits adds a "waited too long"
    // line, so the count catches batches that are too small.
    ASSERT_EQ(runs.size(), 40u) << testing::PrintToString(runs);
    auto at = [&](const std::string& line) {
        return std::find(runs.begin(), runs.end(), line) - runs.begin();
    };
    // Starts at 8 because the first batch has none before it. For f17, batch_start is (17 / 8 - 1)
    // * 8 = 8, so its start must come after the ends of f8 to f15.
    for (std::size_t i = 8; i < 20; ++i) {
        std::size_t batch_start = (i / 8 - 1) * 8;
        for (std::size_t j = batch_start; j < batch_start + 8; ++j) {
            EXPECT_GT(at("+ " + path(i)), at("- " + path(j)))
                << path(i) << " started before " << path(j) << " ended";
        }
    }
    auto held = cache();
    ASSERT_EQ(held.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(held[i], made(i)) << i;
    }
}

TEST_F(Previews, PrefetchPassesOverCachedAndUnknownIndicesAndStoresEveryOutcome)
{
    StandInExifTool exiftool(R"(case "$path" in */f2.cr2) exit 1;; esac)");
    hold(4);
    // Index 1 is cached as having no preview. That counts as cached just as much as real bytes do,
    // so neither 0 nor 1 may run.
    t->app_state().preview_cache.replace({{0, bytes("held")}, {1, std::nullopt}});
    edit_thumbs::prefetch(*t, {0, 1, 2, 3, 17}, exiftool.program());
    // f2 exits before its end line, so it logs only its start. The order is left open because f2
    // and f3 share a batch and run side by side. Index 17 is not in the scan and gets neither a
    // run nor an entry.
    EXPECT_THAT(exiftool.runs(),
                testing::UnorderedElementsAre("+ " + path(2), "+ " + path(3), "- " + path(3)));
    EXPECT_EQ(cache(), (std::map<std::uint64_t, PreviewEntry>{
                           {0, bytes("held")}, {1, std::nullopt}, {2, std::nullopt}, {3, made(3)}}));

    // Without ExifTool nothing runs, and every new item is stored as having no preview.
    t->app_state().preview_cache.replace({{0, bytes("held")}});
    edit_thumbs::prefetch(*t, {0, 1, 3, 17}, std::nullopt);
    EXPECT_EQ(exiftool.runs().size(), 3u);
    EXPECT_EQ(cache(), (std::map<std::uint64_t, PreviewEntry>{
                           {0, bytes("held")}, {1, std::nullopt}, {3, std::nullopt}}));
}

TEST_F(Previews, GetRunsExifToolOncePerFileAndScan)
{
    StandInExifTool exiftool(R"(case "$path" in */f1.cr2) exit 2;; esac)");
    hold(3);
    t->app_state().preview_cache.replace({{2, bytes("held")}});
    // `runs_after` counts log lines, not runs: the successful run for index 0 brings the total to
    // 2, and the failing one for index 1 adds only its start, which makes 3.
    struct Step {
        std::uint64_t index;
        PreviewEntry answer;
        std::size_t runs_after;
    };
    const Step steps[] = {
        {0, made(0), 2},       // extracted and stored
        {0, made(0), 2},       // from the cache
        {1, std::nullopt, 3},  // ExifTool fails: stored as none
        {1, std::nullopt, 3},  // and not asked again
        {2, bytes("held"), 3}, // already held
        {9, std::nullopt, 3},  // not in the held scan
    };
    for (const auto& s : steps) {
        EXPECT_EQ(edit_thumbs::preview(*t, s.index, exiftool.program()), s.answer) << s.index;
        EXPECT_EQ(exiftool.runs().size(), s.runs_after) << s.index;
    }
    // Index 9 left no entry: only files of the held scan are recorded as having no preview.
    EXPECT_EQ(cache(),
              (std::map<std::uint64_t, PreviewEntry>{{0, made(0)}, {1, std::nullopt}, {2, bytes("held")}}));

    // Without ExifTool a file is stored as having none.
    EXPECT_EQ(edit_thumbs::preview(*t, 2, std::nullopt), bytes("held"));
    // Index 0 still has its bytes from the steps above and would be answered from the cache, so
    // the cache is emptied first.
    t->app_state().preview_cache.replace({});
    EXPECT_EQ(edit_thumbs::preview(*t, 0, std::nullopt), std::nullopt);
    EXPECT_EQ(cache(), (std::map<std::uint64_t, PreviewEntry>{{0, std::nullopt}}));
}

// Waits for a file to appear, up to ten seconds.
bool thumb_appears(const fs::path& path)
{
    for (int i = 0; i < 1000 && !fs::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Looks once more after the last wait, so a file that appeared during it still counts.
    return fs::exists(path);
}

// A stand-in ExifTool that says it started, waits until it is let go, then prints "LATE".
struct GatedExifTool {
    // The order of these members matters: both mark paths are built from the directory, and the
    // script's text from both paths.
    TempDir marks;
    fs::path started = marks / "started";
    fs::path release = marks / "release";
    StandInExifTool tool{"touch '" + started.string() + "'\nn=0\nwhile [ ! -e '" + release.string() +
                         "' ] && [ $n -lt 3000 ]; do n=$((n + 1)); sleep 0.01; done\nprintf LATE\nexit 0"};

    void let_go() const { testing_support::write_text(release, ""); }
};

// One way to extract the preview of index 0. Any return value is dropped, so the tests judge both
// ways by what they leave in the cache.
struct Extraction {
    const char* name;
    std::function<void(services::App&, const std::string& exiftool)> run;
};

const Extraction k_extractions[] = {
    {"thumb_get", [](services::App& app, const std::string& e) { edit_thumbs::preview(app, 0, e); }},
    {"thumb_prefetch", [](services::App& app, const std::string& e) { edit_thumbs::prefetch(app, {0}, e); }},
};

TEST_F(Previews, NoTableIsHeldWhileExifToolRuns)
{
    for (const auto& c : k_extractions) {
        GatedExifTool gate;
        hold(1);
        // The first way leaves an entry for index 0. Without this reset the second would find it
        // cached, never start ExifTool, and fail the wait below.
        t->app_state().preview_cache.replace({});
        auto extraction = std::async(std::launch::async, [&] { c.run(*t, gate.tool.program()); });
        ASSERT_TRUE(thumb_appears(gate.started)) << c.name << ": ExifTool never ran";

        // Every table can be taken while ExifTool runs.
        bool free = false;
        {
            testing_support::TableProbe probe(t->app_state());
            free = probe.taken_within(std::chrono::seconds(5));
            gate.let_go();
        }
        extraction.get();
        EXPECT_TRUE(free) << c.name << " held a table while ExifTool ran";
        // Besides the free tables, this shows that the extraction ran to its end and stored the
        // gated program's output.
        EXPECT_EQ(cache(), (std::map<std::uint64_t, PreviewEntry>{{0, bytes("LATE")}})) << c.name;
    }
}

TEST_F(Previews, OfTwoExtractionsOfOneFileTheLaterStoreStays)
{
    StandInExifTool quick;
    for (const auto& slow : k_extractions) {
        for (const auto& fast : k_extractions) {
            // Two different ways are paired, which leaves two cases: a slow thumb_get with a quick
            // thumb_prefetch, and the reverse.
            if (&slow == &fast) {
                continue;
            }
            GatedExifTool gate;
            hold(1);
            t->app_state().preview_cache.replace({});
            auto extraction = std::async(std::launch::async, [&] { slow.run(*t, gate.tool.program()); });
            ASSERT_TRUE(thumb_appears(gate.started)) << slow.name << ": ExifTool never ran";
            // Runs to its end on this thread while the slow extraction still waits at its gate. An
            // extraction already under way for the same file neither blocks this one nor makes it
            // skip the file.
            fast.run(*t, quick.program());
            EXPECT_EQ(cache(), (std::map<std::uint64_t, PreviewEntry>{{0, made(0)}})) << fast.name;
            gate.let_go();
            extraction.get();
            // The slow one found no entry when it began, and it stores its result without regard
            // to the entry made since then, so the last store wins.
            EXPECT_EQ(cache(), (std::map<std::uint64_t, PreviewEntry>{{0, bytes("LATE")}}))
                << slow.name << " did not replace what " << fast.name << " stored meanwhile";
        }
    }
}

TEST_F(Previews, TheRealExifToolGivesEachFilesEmbeddedJpeg)
{
    TempDir card;
    testing_support::CaptureTags with_thumbnail;
    with_thumbnail.thumbnail = true;
    testing_support::make_photo(card / "IMG_1.CR2", with_thumbnail);
    testing_support::make_preview_only_raw(card / "IMG_2.DNG"); // the DNG's preview stands in
    testing_support::make_preview_only_raw(card / "IMG_3.NEF"); // no thumbnail, and no DNG
    testing_support::make_photo(card / "IMG_4.CR2");
    std::map<std::uint64_t, services::ScannedPhoto> files;
    for (std::uint64_t i = 1; i <= 4; ++i) {
        // The extensions differ, so each file is found by its stem: index 1 gets IMG_1.CR2 and
        // index 2 gets IMG_2.DNG. The indices in the expected cache then match the numbers in the
        // names.
        for (const auto& entry : fs::directory_iterator(card.path())) {
            if (entry.path().stem() == "IMG_" + std::to_string(i)) {
                files[i].path = entry.path().string();
            }
        }
    }
    t->app_state().scanned_files.replace(files);
    edit_thumbs::prefetch(*t, {1, 2, 3, 4}, "/usr/bin/exiftool");
    PreviewEntry jpeg = bytes(testing_support::read_text(testing_support::preview_jpeg()));
    // Index 1 has an embedded thumbnail, and index 2 falls back to the preview inside the DNG.
    // Index 3 has a preview too, but it is a NEF, so it gets none, and index 4 was made without a
    // thumbnail.
    EXPECT_EQ(cache(), (std::map<std::uint64_t, PreviewEntry>{
                           {1, jpeg}, {2, jpeg}, {3, std::nullopt}, {4, std::nullopt}}));
}

} // namespace
