/*
 * Checks how pictures shown during an import are made: finding ffmpeg, turning one clip or photo
 * into a JPEG, the background worker that sends them as "import:thumb" events, and the ExifTool
 * session that reads embedded previews. The lower tests call the conversion functions directly on
 * media generated in a TempDir; the worker tests read back the events recorded by the TestApp's
 * shell. To keep the worker busy at a known moment, a named pipe takes the place of a clip and
 * ffmpeg blocks on it. That needs a fixed order: make the pipe, request it, feed it once, queue
 * the requests under test, then start the EmptyFeeder.
 */
#include "services/pictures/embedded_preview.hpp"
#include "services/pictures/import_thumbs.hpp"
#include "support/eventually.hpp"
#include "support/media_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/file.hpp"
#include "util/process.hpp"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace services::import_thumbs;
using testing_support::TempDir;
using testing_support::TestApp;

// An upper bound for real ffmpeg and ExifTool runs, generous so that a slow machine causes no
// false failure. Two of the sessions below also take it as their time-out.
constexpr auto k_thumb_wait = std::chrono::seconds(60);

const std::string& ffmpeg()
{
    // Looked up once for the whole run. A missing ffmpeg throws nothing here, so the tests that
    // use it first assert that the path is not empty.
    static const std::string path = ffmpeg_path().value_or("");
    return path;
}

bool is_jpeg(const Bytes& bytes)
{
    // Looks at the start marker only. The size check keeps the indexing in range and also turns
    // down a bare start and end marker, FF D8 FF D9, which is four bytes.
    return bytes.size() > 4 && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

Bytes bytes_of(const fs::path& path)
{
    auto text = util::read_file(path);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // An unreadable file fails the test but still gives empty bytes to compare.
    EXPECT_TRUE(text) << path;
    return text ? Bytes(text->begin(), text->end()) : Bytes{};
}

void make_clip_of(const fs::path& path, double seconds)
{
    // The container is named with -f mov, so it doesn't depend on the extension of the path.
    testing_support::run_tool("ffmpeg",
                              {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               fmt::format("testsrc=s=64x48:d={}", seconds), "-f", "mov", path.string()});
}

std::vector<std::string> thumb_names(const TestApp& t)
{
    std::vector<std::string> names;
    for (const auto& e : t.shell.events_named("import:thumb")) {
        names.push_back(e.payload.at("fileName").get<std::string>());
    }
    return names;
}

// Opens the writing end of a named pipe once the reader (ffmpeg, in the worker) has opened it,
// and closes it at once: the reader sees an empty input.
void feed_nothing(const fs::path& fifo)
{
    // This open blocks until a reader has the pipe, so its return proves that the worker has taken
    // the request and started ffmpeg. Requests made after it can't overtake the busy one.
    int fd = ::open(fifo.c_str(), O_WRONLY);
    // A failure here leaves only this helper; the calling test goes on.
    ASSERT_GE(fd, 0);
    ::close(fd);
}

// Ends every later read of the pipe at once, until it goes away.
class EmptyFeeder {
  public:
    explicit EmptyFeeder(fs::path fifo)
        : m_thread([this, fifo = std::move(fifo)] {
              // The thread reads members through the captured this, so the object has to stay
              // where it is. The atomic member already rules out copying and moving.
              while (!m_stop) {
                  // Without a reader this fails at once; with one, the reader sees the end.
                  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                  if (fd >= 0) {
                      ::close(fd);
                  }
                  // Keeps the loop from spinning, and bounds how long the destructor waits for the
                  // flag to be noticed.
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    ~EmptyFeeder()
    {
        // The flag has to be set before the join, or the loop never ends. The join also relies on
        // the non-blocking open above: a blocking one would hang here once no reader is left.
        m_stop = true;
        m_thread.join();
    }

  private:
    // Declared before the thread so that it is initialized first; the thread reads it as soon as
    // it starts.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(ImportThumbs, FindsFfmpegOnlyAsARunnableProgramOnAnAbsoluteEntry)
{
    // The cases below expect no ffmpeg from most search paths, which can't be relied on when one
    // is installed in a fixed place.
    for (const char* fixed : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/opt/local/bin/ffmpeg"}) {
        if (fs::exists(fixed)) {
            GTEST_SKIP() << fixed << " exists on this machine";
        }
    }
    TempDir dir;
    testing_support::write_text(dir / "plain/ffmpeg", "");
    // Without the execute bit the file exists but can't be run, so a check for existence alone
    // would wrongly accept it.
    fs::permissions(dir / "plain/ffmpeg", fs::perms::owner_read);
    testing_support::write_text(dir / "runnable/ffmpeg", "");
    fs::permissions(dir / "runnable/ffmpeg", fs::perms::owner_all);
    // A folder normally has its execute bits set, so this one catches a check that looks at
    // permissions but not at the file type.
    fs::create_directories(dir / "folder/ffmpeg");
    std::string runnable = (dir / "runnable/ffmpeg").string();
    struct Case {
        std::string search_path;
        std::optional<std::string> found;
    };
    std::vector<Case> cases = {
        {"", std::nullopt},
        // An empty entry and a relative one would mean the working folder.
        {"::.:runnable", std::nullopt},
        {(dir / "plain").string() + ":" + (dir / "folder").string(), std::nullopt},
        {(dir / "plain").string() + "::" + (dir / "runnable").string(), runnable},
    };
    // The relative entry "runnable" leads to a real runnable ffmpeg only from inside this folder.
    // Without the move, that case would pass even if relative entries were accepted.
    fs::path old = fs::current_path();
    fs::current_path(dir.path());
    for (const auto& c : cases) {
        // A failed ASSERT would return before the working folder, which the whole process shares,
        // is put back; EXPECT lets the loop finish.
        EXPECT_EQ(find_ffmpeg(c.search_path), c.found) << c.search_path;
    }
    fs::current_path(old);
}

TEST(ImportThumbs, PayloadIsADataUrlWithMembersInOrder)
{
    ThumbRequest request{"/x/IMG_1.CR3", "IMG_1.CR3", false};
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    util::Json payload = thumb_json(request, jpeg);
    // Comparing the dumped text also pins the member order. The bytes FF D8 FF become "/9j/", and
    // the lone D9 becomes "2Q==" with its padding.
    EXPECT_EQ(payload.dump(),
              R"({"fileName":"IMG_1.CR3","isVideo":false,"src":"data:image/jpeg;base64,/9j/2Q=="})");
}

TEST(ImportThumbs, ClipsGiveAFrameTwoSecondsInOrTheirFirst)
{
    ASSERT_FALSE(ffmpeg().empty());
    TempDir dir;
    // Three seconds reach past the two second mark. The half second clip has no frame there, so
    // only the fallback to its first frame can give a picture.
    make_clip_of(dir / "long.mov", 3);
    make_clip_of(dir / "short.mov", 0.5);
    for (const char* name : {"long.mov", "short.mov"}) {
        auto jpeg = clip_jpeg(ffmpeg(), (dir / name).string());
        ASSERT_TRUE(jpeg) << name;
        EXPECT_TRUE(is_jpeg(*jpeg)) << name;
    }
    testing_support::write_text(dir / "broken.mov", "not a clip");
    EXPECT_FALSE(clip_jpeg(ffmpeg(), (dir / "broken.mov").string()));
}

TEST(ImportThumbs, LargePicturesAreMadeSmallerAndTheLimitItselfIsKept)
{
    ASSERT_FALSE(ffmpeg().empty());
    Bytes base = bytes_of(testing_support::base_jpeg());
    // If the base were larger than the limit, the resizes below would cut the picture short
    // instead of padding it.
    ASSERT_LT(base.size(), k_max_picture_bytes);
    // Bytes after the end marker pad the picture to the size wanted; decoders ignore them.
    Bytes at_limit = base;
    at_limit.resize(k_max_picture_bytes, 0);
    Bytes above = base;
    above.resize(k_max_picture_bytes + 1, 0);

    // Equal bytes show that a picture of exactly the limit isn't re-encoded; one byte more is
    // enough to trigger it.
    EXPECT_EQ(fit_picture(ffmpeg(), at_limit), at_limit);
    Bytes smaller = fit_picture(ffmpeg(), above);
    EXPECT_TRUE(is_jpeg(smaller));
    EXPECT_LT(smaller.size(), k_max_picture_bytes);
    // Without ffmpeg, or when the re-encoding fails, the large picture goes unchanged.
    EXPECT_EQ(fit_picture(std::nullopt, above), above);
    Bytes garbage(k_max_picture_bytes + 1, 0x41);
    EXPECT_EQ(fit_picture(ffmpeg(), garbage), garbage);
}

TEST(ImportThumbs, PhotosUseTheirPreviewElseTheWholeFile)
{
    ASSERT_FALSE(ffmpeg().empty());
    TempDir dir;
    testing_support::CaptureTags with_thumb;
    with_thumb.thumbnail = true;
    testing_support::make_photo(dir / "thumb.CR3", with_thumb);
    testing_support::make_photo(dir / "bare.jpg");
    testing_support::write_text(dir / "broken.CR3", "no picture at all");

    auto thumb = photo_jpeg(ffmpeg(), (dir / "thumb.CR3").string());
    ASSERT_TRUE(thumb);
    EXPECT_EQ(*thumb, bytes_of(testing_support::preview_jpeg()));
    auto bare = photo_jpeg(ffmpeg(), (dir / "bare.jpg").string());
    ASSERT_TRUE(bare);
    EXPECT_TRUE(is_jpeg(*bare));
    // This photo has no embedded preview. Differing bytes show that the whole file was converted
    // and not passed through, which is why the same photo gives nothing without ffmpeg below.
    EXPECT_NE(*bare, bytes_of(dir / "bare.jpg"));
    EXPECT_FALSE(photo_jpeg(ffmpeg(), (dir / "broken.CR3").string()));
    EXPECT_FALSE(photo_jpeg(std::nullopt, (dir / "bare.jpg").string()));
}

TEST(ImportThumbs, TheWorkerServesOnlyTheNewestRequest)
{
    ASSERT_FALSE(ffmpeg().empty());
    TestApp t;
    TempDir dir;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
        testing_support::make_photo(dir / name);
    }
    ASSERT_EQ(::mkfifo((dir / "busy.mov").c_str(), 0600), 0);

    ThumbWorker worker = start_thumbnail_worker(*t);
    request_thumbnail(worker, {(dir / "busy.mov").string(), "busy.mov", true});
    // ffmpeg holds the pipe open in the worker: the worker is busy until it sees the input end.
    feed_nothing(dir / "busy.mov");
    // All three arrive while the worker is held up by the pipe, so each replaces the one before it
    // and only c.jpg is left.
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
        request_thumbnail(worker, {(dir / name).string(), name, false});
    }
    // Started only after the three requests, since it frees the worker: another try at the pipe
    // would otherwise block until a writer comes. Declared after the TempDir, so its thread ends
    // before the folder goes.
    EmptyFeeder rest(dir / "busy.mov");
    ASSERT_TRUE(t.shell.wait_for_event("import:thumb", k_thumb_wait));
    finish_thumbnail_worker(worker);
    // busy.mov is missing too, because an empty input gives no picture and so no event.
    EXPECT_EQ(thumb_names(t), std::vector<std::string>{"c.jpg"});
    auto payload = t.shell.events_named("import:thumb").at(0).payload;
    EXPECT_EQ(payload.at("isVideo"), false);
    EXPECT_TRUE(payload.at("src").get<std::string>().starts_with("data:image/jpeg;base64,"));
}

// The niceness of this process's child whose command name is `name`, once one runs.
std::optional<int> niceness_of_child(const std::string& name)
{
    std::optional<int> niceness;
    auto found = [&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            auto stat = util::read_file(entry.path() / "stat");
            // The last parenthesis is used because a command name may itself contain one. Entries
            // without a readable stat file, such as a process that has just ended, are skipped.
            auto close = stat ? stat->rfind(')') : std::string::npos;
            if (close == std::string::npos ||
                stat->substr(stat->find('(') + 1, close - stat->find('(') - 1) != name) {
                continue;
            }
            // After the name: state, parent, ... niceness is the 17th field from there.
            std::istringstream fields(stat->substr(close + 2));
            // In "812 (exiftool) S 800 ..." the fields start at "S", so values[0] is the state,
            // values[1] the parent's id and values[16] the niceness.
            std::vector<std::string> values(17);
            for (auto& v : values) {
                fields >> v;
            }
            // Leaves out processes of the same name that others on this machine have started.
            if (values[1] == std::to_string(::getpid())) {
                niceness = std::stoi(values[16]);
                return true;
            }
        }
        return false;
    };
    // If no such child shows up in time, the result stays empty and the caller's comparison fails.
    testing_support::eventually(found, k_thumb_wait, std::chrono::milliseconds(10));
    return niceness;
}

TEST(ImportThumbs, AWorkerPacesItsPicturesGivesWayToTheCopyAndIsLetGoAtOnce)
{
    ASSERT_FALSE(ffmpeg().empty());
    TestApp t;
    TempDir dir;
    for (const char* name : {"a.jpg", "b.jpg"}) {
        testing_support::CaptureTags with_thumb;
        with_thumb.thumbnail = true;
        testing_support::make_photo(dir / name, with_thumb);
    }
    // An interval no test could wait out: only the release ends it.
    ThumbWorker worker = start_thumbnail_worker(*t, std::chrono::hours(1));
    request_thumbnail(worker, {(dir / "a.jpg").string(), "a.jpg", false});
    ASSERT_TRUE(t.shell.wait_for_event("import:thumb", k_thumb_wait));
    // The ExifTool the worker keeps open runs at the worker's lower priority.
    EXPECT_EQ(niceness_of_child("exiftool"), k_worker_niceness);
    request_thumbnail(worker, {(dir / "b.jpg").string(), "b.jpg", false});
    // a.jpg is already recorded, so this waits for a second event. None may come while the
    // interval is running.
    EXPECT_FALSE(t.shell.wait_for_event("import:thumb", std::chrono::milliseconds(300), 2));
    // Cuts the hour short and still serves b.jpg before it returns, as the next check reads the
    // events without waiting.
    finish_thumbnail_worker(worker);
    EXPECT_EQ(thumb_names(t), (std::vector<std::string>{"a.jpg", "b.jpg"}));
}

TEST(ImportThumbs, ReleaseServesWhatIsPendingOnlyWhenTheCopyWentWell)
{
    ASSERT_FALSE(ffmpeg().empty());
    TempDir dir;
    testing_support::make_photo(dir / "a.jpg");
    make_clip_of(dir / "clip.mov", 3);
    {
        TestApp t;
        ThumbWorker worker = start_thumbnail_worker(*t);
        request_thumbnail(worker, {(dir / "clip.mov").string(), "clip.mov", true});
        // No event is awaited first, so the clip has to be served by the time this returns.
        finish_thumbnail_worker(worker);
        // Released: later requests are dropped.
        request_thumbnail(worker, {(dir / "a.jpg").string(), "a.jpg", false});
        EXPECT_EQ(thumb_names(t), std::vector<std::string>{"clip.mov"});
        EXPECT_EQ(t.shell.events_named("import:thumb").at(0).payload.at("isVideo"), true);
    }
    {
        TestApp t;
        ASSERT_EQ(::mkfifo((dir / "busy.mov").c_str(), 0600), 0);
        ThumbWorker worker = start_thumbnail_worker(*t);
        request_thumbnail(worker, {(dir / "busy.mov").string(), "busy.mov", true});
        feed_nothing(dir / "busy.mov");
        request_thumbnail(worker, {(dir / "a.jpg").string(), "a.jpg", false});
        EmptyFeeder rest(dir / "busy.mov");
        // Here a.jpg is still pending behind the pipe. Unlike finishing, stopping drops it.
        stop_thumbnail_worker(worker);
        EXPECT_TRUE(thumb_names(t).empty());
    }
}

TEST(PreviewSession, AnswersAsASeparateExifToolRunWouldWithOneProcessForAllRequests)
{
    auto program = services::exif_reader::exiftool_path();
    ASSERT_TRUE(program);
    TempDir dir;
    testing_support::CaptureTags with_thumb;
    with_thumb.thumbnail = true;
    testing_support::make_photo(dir / "thumb.CR3", with_thumb);
    testing_support::make_photo(dir / "bare.jpg");
    testing_support::make_preview_only_raw(dir / "preview.DNG");
    testing_support::make_preview_only_raw(dir / "preview.CR2");
    // Names an argument file cannot carry as they stand.
    fs::copy_file(dir / "thumb.CR3", dir / "two\nlines.CR3");
    fs::copy_file(dir / "thumb.CR3", dir / "ends in a space.CR3 ");
    PreviewSession session(*program, k_thumb_wait);
    struct Case {
        std::string name;
        bool has_preview;
    };
    for (const auto& c : std::vector<Case>{{"thumb.CR3", true},
                                           {"bare.jpg", false},
                                           {"preview.DNG", true},
                                           {"preview.CR2", false},
                                           {"two\nlines.CR3", true},
                                           {"ends in a space.CR3 ", true},
                                           {"missing.CR3", false}}) {
        std::string path = (dir / c.name).string();
        auto preview = session.embedded_preview(path);
        // The one-off run is the reference, and the expected flag below guards against both being
        // wrong in the same way.
        EXPECT_EQ(preview, services::exif_reader::embedded_preview(*program, path)) << c.name;
        EXPECT_EQ(preview.has_value(), c.has_preview) << c.name;
    }
    // Asked right after the missing file, so this also shows that a failed request leaves the
    // session's answers in step with its questions.
    EXPECT_EQ(session.embedded_preview((dir / "thumb.CR3").string()),
              bytes_of(testing_support::preview_jpeg()));
    pid_t first = session.pid();
    ASSERT_GT(first, 0);
    EXPECT_TRUE(session.embedded_preview((dir / "thumb.CR3").string()));
    EXPECT_EQ(session.pid(), first);

    // An ExifTool that dies between photos is replaced at the next one.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_EQ(session.embedded_preview((dir / "thumb.CR3").string()),
              bytes_of(testing_support::preview_jpeg()));
}

TEST(PreviewSession, TheExifToolEndsWithTheThreadThatStartedItIfNothingStopsIt)
{
    auto program = services::exif_reader::exiftool_path();
    ASSERT_TRUE(program);
    TempDir dir;
    testing_support::make_photo(dir / "bare.jpg");
    // Building the session starts no ExifTool yet. The first request does, and it is made on the
    // short-lived thread below.
    PreviewSession session(*program, k_thumb_wait);
    // The worker thread is gone (as when this process dies mid-import) but the session was
    // never stopped.
    std::thread([&] { EXPECT_FALSE(session.embedded_preview((dir / "bare.jpg").string())); }).join();
    pid_t pid = session.pid();
    ASSERT_GT(pid, 0);
    int status = 0;
    pid_t ended = 0;
    // With WNOHANG, waitpid gives 0 while the child runs. An error gives -1, which also ends the
    // polling and then fails the comparison with pid.
    testing_support::eventually([&] { return (ended = ::waitpid(pid, &status, WNOHANG)) != 0; },
                                std::chrono::seconds(10), std::chrono::milliseconds(10));
    ASSERT_EQ(ended, pid);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(PreviewSession, AnExifToolThatNeverAnswersIsStoppedAtTheTimeOut)
{
    TempDir dir;
    fs::path hung = dir / "exiftool";
    // exec replaces the shell with sleep, so ending the session's process leaves no sleep behind.
    testing_support::write_text(hung, "#!/bin/sh\nexec sleep 60\n");
    fs::permissions(hung, fs::perms::owner_all);
    PreviewSession session(hung.string(), std::chrono::milliseconds(300));
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.embedded_preview("/photos/a.CR3"));
    // Far above the 300 ms time-out but far below the 60 seconds of sleep, so only the time-out
    // can explain the return.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(session.pid(), -1);
}

} // namespace
