// The sky worker's cycles on the fake clock, against the fake service, with the stand-in scripts:
// what it checks first, how it serves the queue, the watch pass and its waits.
#include "platform/notifications.hpp"
#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/jobs/jobs.hpp"
#include "services/queues/sky_worker.hpp"
#include "support/editing_tools_fixtures.hpp"
#include "support/fake_service.hpp"
#include "support/fake_sky_queue.hpp"
#include "support/lightroom_fixtures.hpp"
#include "support/scoped_process_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
namespace sky = services::sky_queue;
using namespace std::chrono_literals;
using testing_support::FakeService;
using testing_support::put_fake_script;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

using Notice = std::pair<std::string, std::string>;
using Texts = std::vector<std::string>;

// The count covers the whole render list, but the shoot's name comes from the first entry alone:
// with two entries the second path, Other/A/B/c.jpg, adds to the number and leaves no name. The
// folder two levels above the photo gives the name, cut before its comma, so "12 Main St,
// Springfield - Twilight" becomes "12 Main St".
TEST(SkyWorkerNotice, CountsThePhotosAndNamesTheShootTwoFoldersUp)
{
    auto body = [](std::vector<const char*> paths) {
        sky::SkyQueue queue;
        for (const char* path : paths) {
            // The path is the one value that varies here; the same id for several entries does not
            // lower the count.
            queue.render.push_back({"r", path, "blue", "out"});
        }
        return sky::render_notification_body(queue);
    };
    // The two escapes are the UTF-8 bytes of the middle dot. A hex escape swallows all hex digits
    // that follow it, so the blank before 12 is needed to end it.
    EXPECT_EQ(body({"Shoots/12 Main St/Photos/IMG_1.jpg"}), "1 photo \xC2\xB7 12 Main St");
    EXPECT_EQ(body({"Shoots/12 Main St, Springfield - Twilight/Photos/IMG_1.jpg", "Other/A/B/c.jpg"}),
              "2 photos \xC2\xB7 12 Main St");
    // From here on no usable folder stands two levels up: there is none at all, or it is the root
    // or "..". The body then drops the dot along with the name.
    EXPECT_EQ(body({"IMG_1.jpg", "x", "y"}), "3 photos");
    EXPECT_EQ(body({"Photos/IMG_1.jpg"}), "1 photo");
    EXPECT_EQ(body({"/Photos/IMG_1.jpg"}), "1 photo");
    EXPECT_EQ(body({"../Photos/IMG_1.jpg"}), "1 photo");
}

TEST(SkyWorkerWatch, SourcePhotosAreJpegsWithoutAnEditorsStemEnding)
{
    // The extension is matched in any letter case, the stem ending in capitals only, so
    // IMG_1_sky.jpg passes and IMG_1_SKY.jpg does not. The ending needs its underscore and must
    // close the stem: in IMG_1_SKY.x.jpg the stem is IMG_1_SKY.x, which still counts as a source.
    // The bare name "jpg" has no extension.
    const std::pair<const char*, bool> cases[] = {
        {"IMG_1.jpg", true},     {"IMG_1.JPEG", true},     {"IMG_1.Jpg", true},
        {"IMG_1_sky.jpg", true}, {"IMG_1_SKY.jpg", false}, {"IMG_1_VS.JPEG", false},
        {"IMG_1_DC.jpg", false}, {"IMG_1.SKY.jpg", true},  {"IMG_1_SKY.x.jpg", true},
        {"IMG_1.png", false},    {"IMG_1.jpg.txt", false}, {"jpg", false},
    };
    for (const auto& [name, source] : cases) {
        EXPECT_EQ(sky::is_source_photo(name), source) << name;
    }
}

// Sets a file's modification time to that many milliseconds since 1970.
void set_mtime(const fs::path& path, std::int64_t ms)
{
    // The first entry is the access time and the second the modification time; both get the same
    // value. For example 1500 ms becomes 1 s and 500,000,000 ns. A time before 1970 with a part of
    // a second would give negative nanoseconds, which utimensat refuses.
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
    // A fatal assertion returns from this helper only; the test that called it is marked as failed
    // but carries on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The members are built in this order, and some need the ones above them: the application takes
// the fake service's address, and the record path lies in the scripts folder. Each test gets a
// fixture of its own, so nothing in the worker's memory passes from one test to the next.
struct SkyWorker : ::testing::Test {
    FakeService fake;
    TestApp t{fake.origin()};
    TempDir dropbox;
    TempDir scripts;
    TempDir temp;
    fs::path record = scripts / "runs.jsonl";
    // Carried from cycle to cycle within a test. It holds the Python known to import OpenCV and
    // what was measured for watched shoots; tests reset parts of it to make the worker look again.
    sky::WorkerMemory memory;
    sky::WorkerOptions options;
    std::vector<Notice> notices;

    void SetUp() override
    {
        ::setenv("PALOMEX_QC_SCRIPTS", scripts.path().c_str(), 1);
        // The sink is shared by the whole process and keeps a pointer to this fixture, so TearDown
        // has to take it away before the fixture is destroyed.
        platform::set_notification_sink(
            [this](std::string_view title, std::string_view body) { notices.emplace_back(title, body); });
        prepare();
    }

    // Everything a cycle needs to reach the queue.
    void prepare()
    {
        // Also called again after an application has been replaced, since these settings, the key
        // and the Python belong to the application and not to the fixture.
        services::config_store::set_value(*t, "qcEnabled", true);
        services::config_store::set_value(*t, "dropboxRoot", dropbox.path().string());
        services::config_store::set_api_key(*t, "key-1");
        // A null holder means that no other machine has the automation role, which lets the cycle
        // go on.
        fake.keep_automation_device({{"mode", "normal"}, {"holder", nullptr}});
        fs::path python = testing_support::install_ready_python(*t);
        // Importing OpenCV takes a second; one test sees it done, the others start with it known.
        memory.opencv_python = python.string();
        options.steps.temp_parent = temp.path();
        options.steps.progress_interval = 10ms;
        // The preview is named after IMG_0042, the photo that the rendering test queues. This
        // scenario gives a folder and a file name, while the one for sky_analyze.py gives no name,
        // as the argument after --out is the file itself.
        script("sky.py",
               {{"files",
                 {{{"in", "--preview-dir"}, {"name", "IMG_0042_SKY_preview.jpg"}, {"content", "jpeg"}}}}});
        script("sky_analyze.py", {{"files", {{{"after", "--out"}, {"content", R"({"measured": 1})"}}}}});
    }

    // Both settings outlive the fixture unless they are undone: the variable would point later
    // tests at this test's scripts folder, and the sink would write to a list that is gone.
    void TearDown() override
    {
        ::unsetenv("PALOMEX_QC_SCRIPTS");
        platform::set_notification_sink({});
    }

    // The scenario is taken by value so that the record path can be added to it. All scripts write
    // to the one record, which is what lets a test compare the order of runs across different
    // scripts.
    void script(const std::string& name, util::Json scenario)
    {
        scenario["record"] = record.string();
        put_fake_script(scripts.path(), name, scenario);
    }

    // The scripts run so far, each as its name and the folder or photo it was given.
    Texts runs() const
    {
        // The first argument is the script's own path and the second its photo or folder. A run of
        // sky_analyze.py on Shoots/A/Photos inside the Dropbox folder is therefore listed as
        // "sky_analyze.py Shoots/A/Photos".
        Texts out;
        // There is no record file until a script has run, and that counts as no runs rather than
        // as an error.
        if (fs::exists(record)) {
            for (const auto& run : testing_support::recorded_runs(record)) {
                out.push_back(fs::path(run["argv"][0].get<std::string>()).filename().string() + " " +
                              fs::relative(run["argv"][1].get<std::string>(), dropbox.path()).string());
            }
        }
        return out;
    }

    // The sky-queue requests so far, without the queue's address in front.
    Texts sky_requests() const
    {
        // Reading the queue has nothing after the common address, so it appears as "GET " with the
        // blank at its end. Requests to other addresses, such as those about the automation role,
        // are left out.
        Texts out;
        for (const auto& r : fake.requests()) {
            if (r.path.starts_with("/api/desktop/sky-queue")) {
                out.push_back(r.method + " " + r.path.substr(std::string("/api/desktop/sky-queue").size()));
            }
        }
        return out;
    }

    // Gives back how long to wait before the next cycle. Nothing really waits, so a test can run
    // cycles back to back and move the fake clock between them as it likes.
    std::chrono::milliseconds cycle() { return sky::run_cycle(*t, memory, options); }
};

util::Json render_item(const char* id, const char* photo)
{
    return {{"item_id", id},
            {"photo_path", photo},
            {"sky_preset", "blue"},
            {"output_folder", "Shoots/12 Main St/Edited"}};
}

// Entries of the watch list have this shape too; there they may also carry the time of the last
// analysis.
util::Json analyze_item(const char* id, const char* folder)
{
    return {{"booking_id", id}, {"photos_folder", folder}};
}

// Every case starts from a setup that passes all the checks and then breaks one thing, so the
// check named by the case is what ends the cycle.
TEST_F(SkyWorker, EachCheckThatFailsEndsTheCycleBeforeTheQueueIsRead)
{
    // The queue has work waiting, so the absence of requests and runs shows that a check stopped
    // the cycle, not that there was nothing to do.
    testing_support::keep_sky_queue(fake, {{"analyze", {analyze_item("b1", "Shoots/A/Photos")}}});
    // Declared outside the loop, so the changed working folder lasts until the test ends. The case
    // that sets it is the last in the list; one added after it would run in that folder too.
    std::optional<testing_support::ScopedWorkingFolder> away;
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"editing on this machine is off",
         [&] { services::config_store::set_value(*t, "qcEnabled", false); }},
        {"editing on this machine is no boolean",
         [&] { services::config_store::set_value(*t, "qcEnabled", "yes"); }},
        {"sky replacement is off",
         [&] { services::config_store::set_value(*t, "skyReplacementEnabled", false); }},
        {"signed out", [&] { services::config_store::set_api_key(*t, ""); }},
        {"another machine holds the automation role",
         [&] {
             fake.keep_automation_device(
                 {{"mode", "normal"}, {"holder", {{"device_id", "other"}, {"name", "Studio"}}}});
         }},
        {"the editing tools are not set up",
         [&] {
             // Both places where a Python could be found have to be emptied, or the system's own
             // would be able to stand in for the private one.
             fs::remove_all(*t->paths().app_data / "python");
             testing_support::without_system_python(t);
         }},
        {"no QC scripts hold sky_analyze.py",
         [&] {
             fs::remove(scripts / "sky_analyze.py");
             // Nor does the source tree above the working folder.
             away.emplace(temp.path());
         }},
    };
    int made = 0;
    for (const auto& c : cases) {
        // The new application also undoes settings that prepare() does not write. Without it,
        // skyReplacementEnabled would stay off after its case and end the later cycles for the
        // wrong reason.
        SCOPED_TRACE(c.name);
        // An application of its own for each case, so no answer is remembered from the one before.
        t.init(TestApp::default_paths(t.root / std::to_string(++made)), fake.origin());
        // The order matters: the setup goes into the application just made, and the case comes
        // last because prepare() would otherwise put back what it broke.
        prepare();
        c.arrange();
        EXPECT_EQ(cycle(), 15s);
        EXPECT_TRUE(sky_requests().empty());
        EXPECT_TRUE(runs().empty());
    }
}

// Stricter than the test above, which looks at sky-queue requests alone: with editing off, the
// automation role is not asked about either.
TEST_F(SkyWorker, WithEditingOffNothingIsAskedOfTheService)
{
    services::config_store::set_value(*t, "qcEnabled", false);
    EXPECT_EQ(cycle(), 15s);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(SkyWorker, APythonWithoutOpenCvServesNothingAndIsToldOnce)
{
    testing_support::keep_sky_queue(fake, {{"analyze", {analyze_item("b1", "Shoots/A/Photos")}}});
    // SetUp marked the Python as already known to import OpenCV. Forgetting that makes the next
    // cycle probe it.
    memory = {};
    // The private Python, its cv2 failing on import while the marker stands. The probe is started
    // sheltered from PYTHONPATH, so the failure is the stand-in's own.
    fs::path stub = temp / "no-cv2";
    write_text(stub / "marker", "");
    fs::path python = *t->paths().app_data / "python/bin/python3";
    write_text(
        python,
        "#!/bin/sh\nif [ -e " + stub.string() +
            " ] && [ \"$2\" = -c ]; then case \"$3\" in *cv2*) echo 'ImportError: no OpenCV here' >&2; "
            "exit 1;; esac; fi\nexec /usr/bin/python3 \"$@\"\n");
    fs::permissions(python, fs::perms::owner_all);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cycle(), 15s);
    EXPECT_EQ(cycle(), 15s);
    std::string logged = testing::internal::GetCapturedStderr();
    // Two cycles have run but the line is expected once, so the worker remembers having said it.
    const std::string told = "[sky] skies aren't replaced on this machine: the editing tools' Python (" +
                             python.string() + ") can't import OpenCV\n";
    EXPECT_EQ(logged, told);
    EXPECT_TRUE(sky_requests().empty());

    // With the marker folder gone the same Python passes the probe. The third cycle serves the
    // queue, which shows that a failed import is tried again and not remembered as final.
    fs::remove_all(stub);
    fs::create_directories(dropbox / "Shoots/A/Photos");
    EXPECT_EQ(cycle(), 15s);
    EXPECT_EQ(runs(), (Texts{"sky_analyze.py Shoots/A/Photos"}));
}

TEST_F(SkyWorker, TheQueueReadDecidesTheWait)
{
    struct Case {
        const char* name;
        util::Json state;
        std::chrono::milliseconds wait;
        std::string logged;
    };
    // A service without the queue is asked again after 900 s, a quarter of an hour, and nothing is
    // logged. A failing service is retried after the usual 15 s with a log line, and an empty
    // queue waits the same 15 s silently.
    const Case cases[] = {
        {"no sky queue on the service", {{"mode", "missing"}}, 900s, ""},
        {"the service fails",
         {{"mode", "broken"}},
         15s,
         "[sky] queue check failed: sky queue returned 503 Service Unavailable\n"},
        {"an empty queue", util::Json::object(), 15s, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Memory carries over between the cases. The long wait is just the returned value: the
        // cycle after the "missing" case still reads the queue at once.
        testing_support::keep_sky_queue(fake, c.state);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cycle(), c.wait);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged);
    }
}

// The entry b1 is good by itself, yet it is neither acknowledged nor run: a reply that can't be
// read in full counts as a failed check.
TEST_F(SkyWorker, OneBadEntryHidesTheWholeQueueForTheCycle)
{
    testing_support::keep_sky_queue(
        fake, {{"mode", "unreadable"}, {"analyze", {analyze_item("b1", "Shoots/A/Photos")}}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(cycle(), 15s);
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged.starts_with("[sky] queue check failed: ")) << logged;
    EXPECT_EQ(sky_requests(), (Texts{"GET "}));
    EXPECT_TRUE(runs().empty());
}

TEST_F(SkyWorker, AReplyOfCountlessUnusableEntriesIsOneLogLineAndOnlyItsFirstEntriesAreHeld)
{
    // Both lists have to be longer than k_max_queue_items, or no entries would be left over for
    // the second half of the log line.
    util::Json render = util::Json::array();
    util::Json analyze = util::Json::array();
    for (int i = 0; i < 3000; ++i) {
        // Neither "__/.." nor "_ " holds a letter or digit, so every entry the worker looks at is
        // passed over.
        render.push_back(render_item("__/..", "Shoots/12 Main St/Photos/IMG_0042.JPG"));
        analyze.push_back(analyze_item("_ ", "Shoots/A/Photos"));
    }
    testing_support::keep_sky_queue(fake, {{"render", render}, {"analyze", analyze}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(cycle(), 15s);
    // Each list is cut to the limit first, and the ids are checked among what remains. If the
    // limit were 100, the line would tell of 200 items passed over and 5800 left, the sums for
    // both lists.
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        fmt::format("[sky] the queue's reply: passed over {} items whose ids have no letters or digits; "
                    "left {} entries past the first {} of their lists for a later cycle\n",
                    2 * sky::k_max_queue_items, 2 * (3000 - sky::k_max_queue_items), sky::k_max_queue_items));
    EXPECT_EQ(sky_requests(), (Texts{"GET "}));
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(notices.empty());
}

// Unlike the earlier checks, this one comes after the queue has been read: each cycle makes its
// GET, but no entry is acknowledged, so the work stays with the service.
TEST_F(SkyWorker, WithoutADropboxFolderNothingIsClaimedAndItIsToldOnce)
{
    services::config_store::set_value(*t, "dropboxRoot", "");
    testing_support::keep_sky_queue(fake, {{"analyze", {analyze_item("b1", "Shoots/A/Photos")}}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(cycle(), 15s);
    EXPECT_EQ(cycle(), 15s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[sky] the sky queue waits: there is no Dropbox folder on this machine\n");
    EXPECT_EQ(sky_requests(), (Texts{"GET ", "GET "}));
}

TEST_F(SkyWorker, RendersFirstThenAnalysesAndLeavesTheWatchListAlone)
{
    write_text(dropbox / "Shoots/12 Main St/Photos/IMG_0042.JPG", "photo");
    fs::create_directories(dropbox / "Shoots/B/Photos");
    fs::create_directories(dropbox / "Shoots/C/Photos");
    write_text(dropbox / "Shoots/W/Photos/IMG_1.jpg", "photo");
    // Ten minutes old, so this photo is due for measuring. That it is not measured in the first
    // cycle is then due to the other work and not to its age.
    set_mtime(dropbox / "Shoots/W/Photos/IMG_1.jpg", t.clock.now_ms() - 600'000);
    testing_support::keep_sky_queue(
        fake, {{"render", {render_item("r1", "Shoots/12 Main St/Photos/IMG_0042.JPG")}},
               {"analyze", {analyze_item("b", "Shoots/B/Photos"), analyze_item("c", "Shoots/C/Photos")}},
               {"watch", {analyze_item("w", "Shoots/W/Photos")}}});
    EXPECT_EQ(cycle(), 15s);
    EXPECT_EQ(notices, (std::vector<Notice>{
                           {"Replacing skies with the editing tools", "1 photo \xC2\xB7 12 Main St"}}));
    // Each item is acknowledged, run and reported as done before the next one is touched. The
    // render sends its preview before it reports that it is done.
    EXPECT_EQ(sky_requests(), (Texts{"GET ", "POST /render/r1/ack", "POST /render/r1/preview",
                                     "POST /render/r1/done", "POST /analyze/b/ack", "POST /analyze/b/done",
                                     "POST /analyze/c/ack", "POST /analyze/c/done"}));
    EXPECT_EQ(runs(), (Texts{"sky.py Shoots/12 Main St/Photos/IMG_0042.JPG", "sky_analyze.py Shoots/B/Photos",
                             "sky_analyze.py Shoots/C/Photos"}));
    // Each analysis showed its job while it ran and took it away after, one after the other.
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> shown_then_gone;
    for (const char* booking : {"b", "c"}) {
        SCOPED_TRACE(booking);
        const std::string id = std::string("sky-analyze-") + booking;
        // A null in these updates means that the job was not there at that moment.
        auto updates = testing_support::job_updates(t, id);
        auto shown = std::find_if(updates.begin(), updates.end(), [](const util::Json& job) {
            return !job.is_null() && job["status"] == "running" &&
                   job["caption"] == "measuring the skies in this shoot";
        });
        ASSERT_NE(shown, updates.end());
        EXPECT_EQ((*shown)["bookingId"], booking);
        // The search starts where the job was shown, so a null from before it appeared is not
        // taken for its removal.
        auto gone = std::find_if(shown, updates.end(), [](const util::Json& job) { return job.is_null(); });
        ASSERT_NE(gone, updates.end());
        EXPECT_TRUE(std::all_of(gone, updates.end(), [](const util::Json& job) { return job.is_null(); }));
        shown_then_gone.emplace_back(shown - updates.begin(), gone - updates.begin());
        auto stored = t->jobs_state().stored.lock();
        EXPECT_TRUE(std::none_of(stored->begin(), stored->end(),
                                 [&id](const services::Job& job) { return job.id == id; }));
    }
    ASSERT_EQ(shown_then_gone.size(), 2U);
    // This relies on the positions for both jobs counting the same series of updates. If b is
    // shown at 2 and gone at 5, c may appear at 5 at the earliest.
    EXPECT_LE(shown_then_gone[0].second, shown_then_gone[1].first);

    // What the service has not handed out again is served the next time: here only the watch.
    EXPECT_EQ(cycle(), 1s);
    EXPECT_EQ(runs().back(), "sky_analyze.py Shoots/W/Photos");
    EXPECT_EQ(notices.size(), 1U);
}

// Adds a watched shoot to the worker's fixture. The base is built first, so its Dropbox folder
// exists by the time the path below is formed.
struct SkyWatch : SkyWorker {
    fs::path folder = dropbox / "Shoots/W/Photos";

    // A photo in the watched folder, modified that long before the fake clock's present.
    void photo(const std::string& name, std::chrono::milliseconds age)
    {
        // Writing stamps the file with the real clock, so the age on the fake clock has to be set
        // afterwards.
        write_text(folder / name, "photo");
        set_mtime(folder / name, t.clock.now_ms() - age.count());
    }

    void watch(util::Json shoots, util::Json extra = util::Json::object())
    {
        // Replaces all that the fake service held for the queue; other lists or settings have to
        // come in through the second argument.
        extra["watch"] = std::move(shoots);
        testing_support::keep_sky_queue(fake, extra);
    }

    util::Json watched(const char* id, const char* photos_folder, util::Json analyzed_at = nullptr)
    {
        util::Json shoot = analyze_item(id, photos_folder);
        // Without a time the member is left out altogether, not sent as null.
        if (!analyzed_at.is_null()) {
            shoot["analyzed_at"] = std::move(analyzed_at);
        }
        return shoot;
    }
};

TEST_F(SkyWatch, ANewPhotoIsMeasuredOnceItIsNinetySecondsOld)
{
    // The limit is inclusive: at 89 s the cycle finds nothing to do and waits 15 s, and one second
    // later, at exactly 90 s, the shoot is measured. The wait after a measurement is 1 s, so the
    // next shoot follows soon.
    photo("IMG_1.jpg", 89s);
    watch({watched("w", "Shoots/W/Photos")});
    EXPECT_EQ(cycle(), 15s);
    EXPECT_TRUE(runs().empty());
    t.clock.advance(1s);
    EXPECT_EQ(cycle(), 1s);
    EXPECT_EQ(runs(), (Texts{"sky_analyze.py Shoots/W/Photos"}));
    EXPECT_EQ(sky_requests(), (Texts{"GET ", "GET ", "POST /analyze/w/ack", "POST /analyze/w/done"}));
    EXPECT_TRUE(notices.empty());
}

TEST_F(SkyWatch, WhichShootsArePassedOver)
{
    const std::int64_t now = t.clock.now_ms();
    // Two minutes old, past the ninety seconds a photo needs to settle, so the time of analysis
    // decides most cases.
    const std::int64_t newest = now - 120'000;
    // The text and the number must name the same offset. With "+05:30" and 330, noon UTC is
    // written as 17:30, and the last six characters, where the offset stands, are replaced by
    // +05:30.
    auto at = [](std::int64_t ms, const char* offset_minutes_text, int offset_minutes) {
        // The instant written in another zone's wall-clock time.
        std::int64_t local = ms + offset_minutes * 60'000;
        std::string text = util::format_rfc3339_utc_ms(local);
        return text.substr(0, text.size() - 6) + offset_minutes_text;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::int64_t>> photos;
        util::Json analyzed_at;
        bool measured;
    };
    // Times of analysis are compared as instants, not as text: the photo's own instant written at
    // -08:00 reads eight hours earlier but still counts as analysed. A time that can't be read
    // counts as none, and a photo dated ahead of the clock has not settled.
    const Case cases[] = {
        {"never analysed", {{"IMG_1.jpg", newest}}, nullptr, true},
        {"analysed after the photo, in another offset",
         {{"IMG_1.jpg", newest}},
         at(newest + 1000, "+05:30", 330),
         false},
        {"analysed at the photo's instant", {{"IMG_1.jpg", newest}}, at(newest, "-08:00", -480), false},
        {"analysed before the photo, in another offset",
         {{"IMG_1.jpg", newest}},
         at(newest - 1000, "-08:00", -480),
         true},
        {"an unreadable time of analysis", {{"IMG_1.jpg", newest}}, "yesterday", true},
        {"a photo from the future", {{"IMG_1.jpg", now + 60'000}}, nullptr, false},
        {"only edited photos",
         {{"IMG_1_SKY.jpg", newest}, {"IMG_2_VS.jpeg", newest}, {"IMG_3_DC.JPG", newest}},
         nullptr,
         false},
        {"a lower-case _sky is a source photo", {{"IMG_1_sky.jpg", newest}}, nullptr, true},
        {"an edited photo newer than the analysis does not count",
         {{"IMG_1.jpg", newest - 60'000}, {"IMG_1_SKY.jpg", newest}},
         at(newest - 30'000, "+00:00", 0),
         false},
        {"no photos", {}, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& [name, ms] : c.photos) {
            write_text(folder / name, "photo");
            set_mtime(folder / name, ms);
        }
        // The record grows over the whole test, so it is removed to count the runs of this case
        // alone.
        fs::remove(record);
        // The photo's time is the same in many cases. Without this, a measurement from an earlier
        // case would hold back the next one.
        memory.watched.clear();
        watch({watched("w", "Shoots/W/Photos", c.analyzed_at)});
        EXPECT_EQ(cycle(), c.measured ? 1s : 15s);
        EXPECT_EQ(runs().size(), c.measured ? 1U : 0U);
    }
}

TEST_F(SkyWatch, OneShootIsMeasuredPerCycleInListOrder)
{
    photo("IMG_1.jpg", 100s);
    write_text(dropbox / "Shoots/V/Photos/IMG_9.jpg", "photo");
    set_mtime(dropbox / "Shoots/V/Photos/IMG_9.jpg", t.clock.now_ms() - 100'000);
    // The folder outside Dropbox and the Dropbox folder itself are never measured.
    watch({watched("root", ".."), watched("w", "Shoots/W/Photos"), watched("v", "Shoots/V/Photos")});
    // Both real shoots are due from the start, yet the second has to wait for the next cycle. The
    // 1 s wait says that there may be more to do; 15 s returns once nothing is due.
    EXPECT_EQ(cycle(), 1s);
    EXPECT_EQ(runs(), (Texts{"sky_analyze.py Shoots/W/Photos"}));
    EXPECT_EQ(cycle(), 1s);
    EXPECT_EQ(runs(), (Texts{"sky_analyze.py Shoots/W/Photos", "sky_analyze.py Shoots/V/Photos"}));
    // The service now has both analyses on record.
    EXPECT_EQ(cycle(), 15s);
    EXPECT_EQ(runs().size(), 2U);
}

TEST_F(SkyWatch, TheSamePhotoIsNotMeasuredAgainForAQuarterHourWhenTheServiceKeepsNoRecord)
{
    photo("IMG_1.jpg", 100s);
    // The analysis runs, but the service answers 503 when told that it is done and so stores no
    // time for it. Only the worker's own memory can then prevent a repeat.
    watch({watched("w", "Shoots/W/Photos")}, {{"step_status", {{"analyze/w/done", 503}}}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(cycle(), 1s);
    t.clock.advance(1s);
    EXPECT_EQ(cycle(), 15s);
    // The clock now stands 14 min 1 s after the measurement, still too soon. One more minute makes
    // it 15 min 1 s, and the shoot is measured again.
    t.clock.advance(14min);
    EXPECT_EQ(cycle(), 15s);
    EXPECT_EQ(runs().size(), 1U);
    t.clock.advance(1min);
    EXPECT_EQ(cycle(), 1s);
    EXPECT_EQ(runs().size(), 2U);

    // A newer photo is measured as soon as it has settled.
    photo("IMG_2.jpg", 90s);
    // The second run has only just happened, so the pause belongs to the newest photo measured and
    // not to the shoot as a whole.
    EXPECT_EQ(cycle(), 1s);
    EXPECT_EQ(runs().size(), 3U);
    (void)testing::internal::GetCapturedStderr();
}

TEST_F(SkyWorker, TheThreadWaitsHalfAMinuteThenWhatEachCycleChose)
{
    testing_support::keep_sky_queue(fake, util::Json::object());
    std::vector<std::chrono::milliseconds> waits;
    // The callback stands in for sleeping, and returning false ends the worker. The first call,
    // with 30 s, comes before any cycle; the empty queue then gives 15 s. During that second wait
    // the queue is taken away, so the next cycle gives 900 s and the third call stops the loop.
    sky::sky_worker(*t, options, [&](std::chrono::milliseconds wait) {
        waits.push_back(wait);
        if (waits.size() == 2) {
            // The service takes its sky queue away.
            testing_support::keep_sky_queue(fake, {{"mode", "missing"}});
        }
        return waits.size() < 3;
    });
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{30s, 15s, 900s}));
}

} // namespace
