// One render and one analysis against the fake service, with the stand-in scripts: claims,
// jobs, the script's command line, the preview, the reports, and what is left afterwards.
#include "services/app/app.hpp"
#include "services/jobs/jobs.hpp"
#include "services/queues/sky_steps.hpp"
#include "support/editing_tools_fixtures.hpp"
#include "support/fake_service.hpp"
#include "support/fake_sky_queue.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
namespace sky = services::sky_queue;
using services::Job;
using testing_support::FakeService;
using testing_support::job_updates;
using testing_support::put_fake_script;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

// Lists direct entries only, in no set order. The tests compare the result with an empty list or a
// single entry, so the order doesn't matter to them.
std::vector<fs::path> entries_of(const fs::path& folder)
{
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        out.push_back(entry.path());
    }
    return out;
}

// Gives back a copy made while the list is locked, so a test can look at the job after the lock is
// released. An empty result means no job with that id is stored.
std::optional<Job> stored_job(TestApp& t, std::string_view id)
{
    auto stored = t->jobs_state().stored.lock();
    for (const auto& job : *stored) {
        if (job.id == id) {
            return job;
        }
    }
    return std::nullopt;
}

// Members are built from top to bottom, and two of them lean on that: the app needs the fake
// service's origin, and record needs the scripts folder. Dropbox, the scripts and the temporary
// files each have a folder of their own, so a check on one isn't upset by files in another.
struct SkySteps : ::testing::Test {
    FakeService fake;
    TestApp t{fake.origin()};
    TempDir dropbox;
    TempDir scripts;
    TempDir temp;
    // Kept beside the scripts and not in temp, because the tests expect temp to be empty after a
    // run.
    fs::path record = scripts / "runs.jsonl";
    sky::SkyTools tools;
    sky::StepOptions options;

    void SetUp() override
    {
        tools = {"key-1", "/usr/bin/python3", scripts.path(), dropbox.path()};
        options.temp_parent = temp.path();
        // Far shorter than the 300 ms pauses in the scripted progress, so the progress file is
        // read many times between changes and repeated readings really occur.
        options.progress_interval = std::chrono::milliseconds(10);
    }

    // Takes the scenario by value, so the record path is added to a copy and a table of cases
    // stays as written. A second call with the same name sets up the script for the next run.
    void script(const std::string& name, util::Json scenario)
    {
        scenario["record"] = record.string();
        put_fake_script(scripts.path(), name, scenario);
    }

    // Until a script has run there is no record file, and that counts as no runs. Runs add up over
    // a whole test, so tests with several cases compare the count before and after each one.
    std::vector<util::Json> argv_of_runs() const
    {
        std::vector<util::Json> out;
        if (fs::exists(record)) {
            for (const auto& run : testing_support::recorded_runs(record)) {
                out.push_back(run["argv"]);
            }
        }
        return out;
    }

    // Keeps the requests in the order they came in, so comparing the whole list checks the
    // sequence and also that nothing else was sent.
    std::vector<std::string> sky_requests() const
    {
        std::vector<std::string> out;
        for (const auto& r : fake.requests()) {
            out.push_back(r.method + " " + r.path);
        }
        return out;
    }

    // Unless the step was posted exactly once, this returns a text that equals none of the
    // expected objects. One comparison therefore checks both the body and the count.
    util::Json posted(const std::string& step) const
    {
        auto sent = fake.requests_to("POST", "/api/desktop/sky-queue/" + step);
        return sent.size() == 1 ? sent[0].json() : util::Json("not posted once");
    }
};

// ---- render

const sky::RenderJob k_render{"r-42", "Shoots/12 Main St/Photos/IMG_0042.JPG", " Dusk",
                              "Shoots/12 Main St/Edited"};

struct SkyRender : SkySteps {
    fs::path photo = dropbox / "Shoots/12 Main St/Photos/IMG_0042.JPG";

    void SetUp() override
    {
        // The base setup fills in tools and options, which a derived SetUp would otherwise leave
        // empty, as it replaces the base one.
        SkySteps::SetUp();
        write_text(photo, "raw photo bytes");
        testing_support::keep_sky_queue(fake, {{"render", {{{"item_id", "r-42"}}}}});
    }

    util::Json preview_file(std::string content = "preview jpeg bytes")
    {
        return {
            {"in", "--preview-dir"}, {"name", "IMG_0042_SKY_preview.jpg"}, {"content", std::move(content)}};
    }
};

TEST_F(SkyRender, ClaimsRendersUploadsThePreviewAndReportsTheResultsPlace)
{
    // The second progress entry repeats the first, to show that an unchanged reading is not sent
    // again. The third gives 1.7, beyond the top of the range, and should be shown as 1. The
    // closing sleep leaves time for that last entry to be read before the script ends.
    script("sky.py", {{"progress",
                       {{{"after_ms", 0}, {"text", "0.42 Blending the sky"}},
                        {{"after_ms", 300}, {"text", "0.42 Blending the sky"}},
                        {{"after_ms", 300}, {"text", "1.7 Writing the result"}}}},
                      {"files", {preview_file()}},
                      {"env_keys", {"PALOMEX_DROPBOX_DIR"}},
                      {"sleep_ms", 300}});
    sky::run_sky_render(*t, tools, k_render, options);

    // The order matters: the item is claimed before any work, and the preview is uploaded before
    // the item is reported as done.
    EXPECT_EQ(sky_requests(), (std::vector<std::string>{"POST /api/desktop/sky-queue/render/r-42/ack",
                                                        "POST /api/desktop/sky-queue/render/r-42/preview",
                                                        "POST /api/desktop/sky-queue/render/r-42/done"}));
    EXPECT_EQ(posted("render/r-42/ack"), util::Json::object());
    auto preview = fake.requests_to("POST", "/api/desktop/sky-queue/render/r-42/preview");
    ASSERT_EQ(preview.size(), 1U);
    EXPECT_EQ(preview[0].body, "preview jpeg bytes");
    EXPECT_EQ(preview[0].header("content-type"), "image/jpeg");
    auto done = fake.requests_to("POST", "/api/desktop/sky-queue/render/r-42/done");
    ASSERT_EQ(done.size(), 1U);
    // The result is named relative to the Dropbox folder, not by its place on this computer, and
    // ends in lower-case .jpg although the photo ends in .JPG.
    EXPECT_EQ(done[0].body,
              R"({"ok":true,"pending_result_path":"Shoots/12 Main St/Edited/IMG_0042_SKY.jpg"})");

    auto runs = argv_of_runs();
    ASSERT_EQ(runs.size(), 1U);
    const util::Json& argv = runs[0];
    // Checked first because positions 8 and 10 are read next.
    ASSERT_EQ(argv.size(), 11U) << argv;
    // The two temporary paths can't be known beforehand, so they are taken from the command line
    // itself. The comparison below then proves the rest of the arguments and their order, and the
    // checks after it prove the shape of these two paths.
    fs::path work = argv[8].get<std::string>();
    fs::path progress = argv[10].get<std::string>();
    // The preset " Dusk" reaches the script with its leading space, so the render step passes it
    // on as it was sent.
    EXPECT_EQ(argv, (util::Json{(scripts / "sky.py").string(), photo.string(), "--all", "--dest",
                                (dropbox / "Shoots/12 Main St/Edited").string(), "--sky", " Dusk",
                                "--preview-dir", work.string(), "--progress", progress.string()}));
    // The script checks a sky photo against the Dropbox folder as well.
    EXPECT_EQ(testing_support::recorded_runs(record)[0]["env"],
              (util::Json{{"PALOMEX_DROPBOX_DIR", dropbox.path().string()}}));
    // Both in one folder made for this item in the temporary folder.
    EXPECT_EQ(work.filename(), "palomex-sky-render-r-42");
    EXPECT_EQ(progress.filename(), "palomex-sky-progress-r-42.txt");
    EXPECT_EQ(work.parent_path(), progress.parent_path());
    EXPECT_EQ(work.parent_path().parent_path(), temp.path());
    // The item's id is followed by a further part that the test leaves open, so only the start of
    // the folder name is compared.
    EXPECT_TRUE(work.parent_path().filename().string().starts_with("palomex-sky-r-42-")) << work;
    EXPECT_TRUE(entries_of(temp.path()).empty()) << "left behind in the temporary folder";
    // Nothing in the setup makes this folder; it has to come from the run.
    EXPECT_TRUE(fs::is_directory(dropbox / "Shoots/12 Main St/Edited"));

    auto job = stored_job(t, "sky-render-r-42");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, services::JobStatus::done);
    EXPECT_EQ(job->kind, services::JobKind::skies);
    EXPECT_EQ(job->shoot, "12 Main St");
    EXPECT_EQ(job->booking_id, std::nullopt);
    EXPECT_EQ(job->summary, "new sky on IMG_0042");
    EXPECT_EQ(job->error, std::nullopt);
    EXPECT_EQ(job->folder, (dropbox / "Shoots/12 Main St").string());

    // What the job list showed while it ran: the caption, then the script's progress, each
    // change sent once, however often the file was read.
    std::vector<std::pair<util::Json, util::Json>> shown;
    for (const auto& seen : job_updates(t, "sky-render-r-42")) {
        // A null update means the job has gone from the list. Neighbouring updates with the same
        // progress and caption are folded into one here, so this list shows the order of the
        // changes but not how often each was sent.
        if (!seen.is_null() && seen["status"] == "running") {
            std::pair<util::Json, util::Json> now{seen["progress"], seen["caption"]};
            if (shown.empty() || shown.back() != now) {
                shown.push_back(now);
            }
        }
    }
    std::vector<std::pair<util::Json, util::Json>> expected = {
        {nullptr, nullptr},
        {nullptr, "replacing the sky on IMG_0042"},
        {0.42, "Blending the sky"},
        {1.0F, "Writing the result"},
    };
    EXPECT_EQ(shown, expected);
    // Counts the raw updates, since the folded list above would hide a repeat. The script wrote
    // this text twice and the file was read many times, yet it may be sent only once.
    int blending = 0;
    for (const auto& seen : job_updates(t, "sky-render-r-42")) {
        blending += !seen.is_null() && seen["caption"] == "Blending the sky" ? 1 : 0;
    }
    EXPECT_EQ(blending, 1);
}

TEST_F(SkyRender, AFailedClaimLeavesNoJobRunsNoScriptAndSendsNoReport)
{
    // The service answers the claim with 409, as it might for an item that is already taken.
    // Everything after the claim depends on it, so the run has to stop there.
    testing_support::keep_sky_queue(
        fake, {{"render", {{{"item_id", "r-42"}}}}, {"step_status", {{"render/r-42/ack", 409}}}});
    script("sky.py", {{"files", {preview_file()}}});
    testing::internal::CaptureStderr();
    sky::run_sky_render(*t, tools, k_render, options);
    std::string logged = testing::internal::GetCapturedStderr();
    // Looks for the sentence within the captured text instead of comparing the whole, so other log
    // lines don't matter.
    EXPECT_NE(logged.find("[sky] render ack failed for r-42: render/r-42/ack returned 409 Conflict"),
              std::string::npos)
        << logged;
    EXPECT_EQ(sky_requests(), (std::vector<std::string>{"POST /api/desktop/sky-queue/render/r-42/ack"}));
    EXPECT_TRUE(argv_of_runs().empty());
    EXPECT_FALSE(stored_job(t, "sky-render-r-42"));
}

TEST_F(SkyRender, AnIdWithNothingUsableIsPassedOverWithoutARequest)
{
    script("sky.py", {{"files", {preview_file()}}});
    sky::RenderJob job = k_render;
    // None of these characters survives when the id is cleaned for use in request paths and job
    // names, so there is nothing left to claim with.
    job.item_id = "_/.";
    sky::run_sky_render(*t, tools, job, options);
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(argv_of_runs().empty());
    EXPECT_TRUE(t->jobs_state().stored.lock()->empty());
}

TEST_F(SkyRender, EachFailureEndsTheJobAndIsReportedWithNothingLeftBehind)
{
    // A place outside Dropbox that links inside it may lead to, with a photo of its own.
    TempDir elsewhere;
    write_text(elsewhere / "IMG_0042.JPG", "a photo from elsewhere");
    // Puts a folder link inside Dropbox that leads to elsewhere. The path looks as if it were
    // inside, so only following the link reveals where it goes. The parent is made first because
    // creating a link doesn't create missing folders.
    auto away = [&] {
        fs::create_directories(dropbox / "Shoots");
        fs::create_directory_symlink(elsewhere.path(), dropbox / "Shoots/Away");
    };
    auto item = [](const char* photo_path, const char* output_folder) {
        return sky::RenderJob{"r-42", photo_path, k_render.sky_preset, output_folder};
    };
    // With runs_script false, the failure must be found before the script is started. A case that
    // names no job of its own uses k_render.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        util::Json scenario;
        std::string error;
        bool runs_script;
        sky::RenderJob job = k_render;
    };
    // The cases follow the run from start to end: the photo, the result folder, the script, the
    // preview and its upload. The first nine fail before the script starts and the last three
    // after it. Each error is the exact sentence expected both in the job and in the report to the
    // service.
    const Case cases[] = {
        {"the photo is not here yet",
         [&] { fs::remove(photo); },
         {{"files", {preview_file()}}},
         "Shoots/12 Main St/Photos/IMG_0042.JPG isn't on this computer yet. Is Dropbox still syncing?",
         false},
        {"the photo is a folder",
         [&] {
             // The file has to go before a folder can take its name. A folder in the photo's place
             // gets the same answer as a photo that hasn't arrived.
             fs::remove(photo);
             fs::create_directories(photo);
         },
         {{"files", {preview_file()}}},
         "Shoots/12 Main St/Photos/IMG_0042.JPG isn't on this computer yet. Is Dropbox still syncing?",
         false},
        {"the photo's folder leads out of Dropbox through a link",
         away,
         {{"files", {preview_file()}}},
         "The photo \"Shoots/Away/IMG_0042.JPG\" isn't a file inside the Dropbox folder",
         false,
         item("Shoots/Away/IMG_0042.JPG", "Shoots/12 Main St/Edited")},
        {"the photo is a link out of Dropbox",
         [&] {
             // Here the link is the photo itself and not a folder above it, and it leads to a real
             // photo, so the refusal can't come from a missing file.
             fs::remove(photo);
             fs::create_symlink(elsewhere / "IMG_0042.JPG", photo);
         },
         {{"files", {preview_file()}}},
         "The photo \"Shoots/12 Main St/Photos/IMG_0042.JPG\" isn't a file inside the Dropbox folder",
         false},
        {"the photo is the Dropbox folder",
         [] {},
         {{"files", {preview_file()}}},
         "The photo \"..\" isn't a file inside the Dropbox folder",
         false,
         item("..", "Shoots/12 Main St/Edited")},
        {"the result folder is the Dropbox folder",
         [] {},
         {{"files", {preview_file()}}},
         "The result folder \"\" isn't a folder inside the Dropbox folder",
         false,
         item(k_render.photo_path.c_str(), "")},
        {"the result folder climbs to the Dropbox folder",
         [] {},
         {{"files", {preview_file()}}},
         "The result folder \"..\" isn't a folder inside the Dropbox folder",
         false,
         item(k_render.photo_path.c_str(), "..")},
        {"the result folder leads out of Dropbox through a link",
         away,
         {{"files", {preview_file()}}},
         "The result folder \"Shoots/Away/Edited\" isn't a folder inside the Dropbox folder",
         false,
         item(k_render.photo_path.c_str(), "Shoots/Away/Edited")},
        {"the result folder cannot be made",
         [&] { write_text(dropbox / "Shoots/12 Main St/Edited", "a file"); },
         {{"files", {preview_file()}}},
         "Not a directory",
         false},
        {"the script fails",
         [] {},
         {{"stdout", {"Render FAILED"}},
          {"stderr", {"Error: IMG_0042: Found no sky to replace"}},
          {"exit", 1}},
         "Error: IMG_0042: Found no sky to replace",
         true},
        {"the script writes no preview",
         [] {},
         {{"exit", 0}},
         "No preview was written: No such file or directory",
         true},
        {"the preview upload is refused",
         [&] {
             // Replaces the answers set at the start of the loop, so that only the preview upload
             // is refused while the claim and the final report still work.
             testing_support::keep_sky_queue(fake, {{"render", {{{"item_id", "r-42"}}}},
                                                    {"step_status", {{"render/r-42/preview", 502}}}});
         },
         {{"files", {preview_file()}}},
         "preview upload returned 502 Bad Gateway",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back what the previous case removed. This and the queue come before arrange, which
        // may delete the photo or change the answers.
        write_text(photo, "raw photo bytes");
        testing_support::keep_sky_queue(fake, {{"render", {{{"item_id", "r-42"}}}}});
        c.arrange();
        script("sky.py", c.scenario);
        std::size_t runs_before = argv_of_runs().size();
        sky::run_sky_render(*t, tools, c.job, options);

        auto job = stored_job(t, "sky-render-r-42");
        ASSERT_TRUE(job);
        EXPECT_EQ(job->status, services::JobStatus::failed);
        EXPECT_EQ(job->error, c.error);
        EXPECT_EQ(job->summary, std::nullopt);
        auto done = fake.requests_to("POST", "/api/desktop/sky-queue/render/r-42/done");
        ASSERT_FALSE(done.empty());
        // Requests pile up over the cases, so the last report is the one for this case. It is
        // compared as text, which checks the order of the keys too.
        EXPECT_EQ(done.back().body, util::dump_json(util::Json{{"error", c.error}, {"ok", false}}));
        EXPECT_EQ(argv_of_runs().size() - runs_before, c.runs_script ? 1U : 0U);
        EXPECT_TRUE(entries_of(temp.path()).empty()) << "left behind in the temporary folder";
        // Finding just the one photo shows that no result or folder was written through the Away
        // link.
        EXPECT_EQ(entries_of(elsewhere.path()), std::vector<fs::path>{elsewhere / "IMG_0042.JPG"})
            << "written outside Dropbox";
        // Clears the photo, the result folder and the links for the next case. remove_all deletes
        // a link without following it, so the photo in elsewhere survives.
        fs::remove_all(dropbox / "Shoots");
    }
    // Only a script that ran can have left a preview to send.
    EXPECT_EQ(fake.requests_to("POST", "/api/desktop/sky-queue/render/r-42/preview").size(), 1U);
}

TEST_F(SkyRender, AScriptThatHangsFailsTheItemWithASentenceAndTheWorkGoesOn)
{
    // 1500 ms is long enough for the script to start and short enough for a test. The sentence
    // rounds it down to 1 second.
    options.script_limit = std::chrono::milliseconds(1500);
    script("sky.py", {{"files", {preview_file()}}, {"sleep_ms", -1}});
    sky::run_sky_render(*t, tools, k_render, options);
    const std::string sentence = "The sky script was stopped: it was still going after 1 second";
    auto job = stored_job(t, "sky-render-r-42");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, services::JobStatus::failed);
    EXPECT_EQ(job->error, sentence);
    EXPECT_EQ(posted("render/r-42/done"), (util::Json{{"error", sentence}, {"ok", false}}));
    // The scenario includes a preview, but a stopped script is a failed one, so nothing is
    // uploaded.
    EXPECT_TRUE(fake.requests_to("POST", "/api/desktop/sky-queue/render/r-42/preview").empty());
    EXPECT_TRUE(entries_of(temp.path()).empty()) << "left behind in the temporary folder";
}

TEST_F(SkyRender, TheSkyIsOneThatShipsByNameOrAPhotoInsideDropboxNeverAnotherFile)
{
    // An outside photo whose pixels would otherwise fill the preview the service is sent.
    TempDir elsewhere;
    write_text(elsewhere / "sunset.jpg", "a photo from elsewhere");
    write_text(dropbox / "Skies/sunset.jpg", "a sky photo in Dropbox");
    // Three links for three rules: a folder link that leads out is refused, a folder link that
    // stays within Dropbox is followed, and a link in the place of the photo itself is refused
    // even though its target is in Dropbox.
    fs::create_directory_symlink(elsewhere.path(), dropbox / "Away");
    fs::create_directory_symlink(dropbox / "Skies", dropbox / "Shoots/Skies");
    fs::create_symlink(dropbox / "Skies/sunset.jpg", dropbox / "Skies/linked.jpg");
    struct Case {
        const char* name;
        std::string preset;
        // What the script is given; none when it is not run.
        std::optional<std::string> given;
    };
    // A shipped name is matched without regard to case or outer spaces, yet handed on as sent:
    // "CLOUDS " stays "CLOUDS ". The whole name has to match, so "Blue Hour" is not taken for
    // blue. A photo is given by its full path under Dropbox, with a folder link left in the path
    // as it is.
    const Case cases[] = {
        {"a shipped sky by its name, as sent", "CLOUDS ", "CLOUDS "},
        {"a photo in Dropbox, from there", "Skies/sunset.jpg", (dropbox / "Skies/sunset.jpg").string()},
        {"a photo through a link to a folder in Dropbox", "Shoots/Skies/sunset.jpg",
         (dropbox / "Shoots/Skies/sunset.jpg").string()},
        {"a name that ships no sky", "Blue Hour", std::nullopt},
        {"a whole path outside", (elsewhere / "sunset.jpg").string(), std::nullopt},
        {"climbing out", "../" + elsewhere.path().filename().string() + "/sunset.jpg", std::nullopt},
        {"through a link to a folder outside", "Away/sunset.jpg", std::nullopt},
        {"a link at its name", "Skies/linked.jpg", std::nullopt},
        {"a folder", "Skies", std::nullopt},
        {"the Dropbox folder", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script("sky.py", {{"files", {preview_file()}}});
        std::size_t runs_before = argv_of_runs().size();
        sky::RenderJob job = k_render;
        job.sky_preset = c.preset;
        sky::run_sky_render(*t, tools, job, options);

        auto runs = argv_of_runs();
        auto stored = stored_job(t, "sky-render-r-42");
        ASSERT_TRUE(stored);
        auto done = fake.requests_to("POST", "/api/desktop/sky-queue/render/r-42/done");
        ASSERT_FALSE(done.empty());
        if (c.given) {
            ASSERT_EQ(runs.size(), runs_before + 1);
            // Position 6 is the value after --sky: the script, the photo, --all, --dest, the
            // folder and --sky come before it.
            EXPECT_EQ(runs.back()[6], *c.given);
            EXPECT_EQ(stored->status, services::JobStatus::done);
            // The checks below are for refused skies only.
            continue;
        }
        std::string sentence = fmt::format(
            "The sky \"{}\" is neither one of blue, clouds, dusk nor a photo inside the Dropbox folder",
            c.preset);
        // An unchanged count shows that the preset was refused before the script could open the
        // file it names.
        EXPECT_EQ(runs.size(), runs_before);
        EXPECT_EQ(stored->status, services::JobStatus::failed);
        EXPECT_EQ(stored->error, sentence);
        EXPECT_EQ(done.back().body, util::dump_json(util::Json{{"error", sentence}, {"ok", false}}));
    }
}

// ---- analyze

const sky::AnalyzeJob k_analyze{"B-12/3", "Shoots/12 Main St/Photos"};

// The booking id "B-12/3" has a slash on purpose. It would split a request path or a file name, so
// those and the job's id use "B-123", while the job's own booking id keeps the original form.
struct SkyAnalyze : SkySteps {
    void SetUp() override
    {
        SkySteps::SetUp();
        fs::create_directories(dropbox / "Shoots/12 Main St/Photos");
        testing_support::keep_sky_queue(fake, {{"analyze", {{{"booking_id", "B-12/3"}}}}});
    }

    util::Json result_file(std::string content)
    {
        return {{"after", "--out"}, {"content", std::move(content)}};
    }
};

TEST_F(SkyAnalyze, SendsTheScriptsDocumentUnchangedAndLeavesNoJobOrFile)
{
    // The document mixes an object, a number and null to show that the step doesn't demand a
    // certain shape. Only the spaces between its parts are gone in the report; the values and the
    // order of the keys stay the same.
    script("sky_analyze.py",
           {{"files", {result_file(R"([{"file": "IMG_1.jpg", "sky_share": 0.4, "kind": "hazy"}, 3, null])")}},
            {"sleep_ms", 100}});
    sky::run_sky_analyze(*t, tools, k_analyze, options);

    EXPECT_EQ(sky_requests(), (std::vector<std::string>{"POST /api/desktop/sky-queue/analyze/B-123/ack",
                                                        "POST /api/desktop/sky-queue/analyze/B-123/done"}));
    EXPECT_EQ(posted("analyze/B-123/ack"), util::Json::object());
    auto done = fake.requests_to("POST", "/api/desktop/sky-queue/analyze/B-123/done");
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0].body,
              R"({"ok":true,"result":[{"file":"IMG_1.jpg","sky_share":0.4,"kind":"hazy"},3,null]})");

    auto runs = argv_of_runs();
    ASSERT_EQ(runs.size(), 1U);
    // Guards the reading of position 3, the result path, which can't be known beforehand.
    ASSERT_EQ(runs[0].size(), 4U);
    fs::path out = runs[0][3].get<std::string>();
    EXPECT_EQ(runs[0], (util::Json{(scripts / "sky_analyze.py").string(),
                                   (dropbox / "Shoots/12 Main St/Photos").string(), "--out", out.string()}));
    EXPECT_EQ(out.filename(), "palomex-sky-analyze-B-123.json");
    EXPECT_EQ(out.parent_path().parent_path(), temp.path());
    EXPECT_TRUE(entries_of(temp.path()).empty()) << "left behind in the temporary folder";

    // The job was shown while the script ran, and went once it was done.
    auto updates = job_updates(t, "sky-analyze-B-123");
    auto shown = std::find_if(updates.begin(), updates.end(), [](const util::Json& job) {
        return !job.is_null() && job["caption"] == "measuring the skies in this shoot";
    });
    // Stops the test here if the job was never shown, since the next lines read through this
    // iterator.
    ASSERT_NE(shown, updates.end());
    EXPECT_EQ((*shown)["bookingId"], "B-12/3");
    EXPECT_EQ((*shown)["shoot"], "12 Main St");
    EXPECT_EQ((*shown)["kind"], "skies");
    EXPECT_EQ((*shown)["status"], "running");
    // The last update is null, which is how the job list is told that the job has gone.
    EXPECT_TRUE(updates.back().is_null());
    EXPECT_FALSE(stored_job(t, "sky-analyze-B-123"));
}

TEST_F(SkyAnalyze, EachFailureGoesToTheServiceAndTheJobGoesAnyway)
{
    struct Case {
        const char* name;
        std::string photos_folder;
        util::Json scenario;
        std::string error;
    };
    // An empty error here means that some text must be sent but its wording isn't fixed, as it
    // comes from reading the broken document. The last two cases name no shoot folder and are
    // refused before the script starts.
    const Case cases[] = {
        {"no result file", "Shoots/12 Main St/Photos", {{"exit", 0}}, "No such file or directory"},
        {"text after the document",
         "Shoots/12 Main St/Photos",
         {{"files", {result_file("{\"a\": 1} x")}}},
         ""},
        {"the script fails",
         "Shoots/12 Main St/Photos",
         {{"stderr", {"Error: couldn't read the folder"}}, {"exit", 1}},
         "Error: couldn't read the folder"},
        {"the folder is the Dropbox folder itself",
         "..",
         {{"files", {result_file("{}")}}},
         "The photo folder \"..\" isn't a shoot folder inside the Dropbox folder"},
        {"the folder is empty",
         "",
         {{"files", {result_file("{}")}}},
         "The photo folder \"\" isn't a shoot folder inside the Dropbox folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::keep_sky_queue(fake, {{"analyze", {{{"booking_id", "B-12/3"}}}}});
        script("sky_analyze.py", c.scenario);
        sky::run_sky_analyze(*t, tools, {"B-12/3", c.photos_folder}, options);
        util::Json report =
            fake.requests_to("POST", "/api/desktop/sky-queue/analyze/B-123/done").back().json();
        // Two members, ok and error, so a failed report carries no result, not even a partial one.
        EXPECT_EQ(report.size(), 2U);
        EXPECT_EQ(report["ok"], false);
        if (c.error.empty()) {
            EXPECT_FALSE(report["error"].get<std::string>().empty());
        } else {
            EXPECT_EQ(report["error"], c.error);
        }
        // A failed render stays in the list as a failed job, but an analysis is removed however it
        // ends, and its error is found only in the report.
        EXPECT_FALSE(stored_job(t, "sky-analyze-B-123"));
        EXPECT_TRUE(entries_of(temp.path()).empty()) << "left behind in the temporary folder";
    }
    // A folder refused is never given to the script.
    EXPECT_EQ(argv_of_runs().size(), 3U);
}

TEST_F(SkyAnalyze, AFolderThatLeadsOutOfDropboxThroughALinkIsRefused)
{
    TempDir elsewhere;
    fs::create_directories(dropbox / "Shoots");
    // Nothing called Photos exists in elsewhere, so the refusal has to come from where the path
    // leads and not from what is found there.
    fs::create_directory_symlink(elsewhere.path(), dropbox / "Shoots/Away");
    script("sky_analyze.py", {{"files", {result_file("{}")}}});
    sky::run_sky_analyze(*t, tools, {"B-12/3", "Shoots/Away/Photos"}, options);
    util::Json report = posted("analyze/B-123/done");
    // posted() gives a text unless there was exactly one report, so this also shows that the
    // refusal was reported once.
    EXPECT_EQ(report,
              (util::Json{
                  {"error",
                   "The photo folder \"Shoots/Away/Photos\" isn't a shoot folder inside the Dropbox folder"},
                  {"ok", false}}));
    EXPECT_TRUE(argv_of_runs().empty());
}

TEST_F(SkyAnalyze, AFailedClaimOrAnEmptyIdDoNothingMore)
{
    testing_support::keep_sky_queue(
        fake, {{"analyze", {{{"booking_id", "B-12/3"}}}}, {"step_status", {{"analyze/B-123/ack", 500}}}});
    script("sky_analyze.py", {{"files", {result_file("{}")}}});
    testing::internal::CaptureStderr();
    sky::run_sky_analyze(*t, tools, k_analyze, options);
    // A letter outside ASCII and an underscore leave nothing of the id. This second run must add
    // no request, so the list below holds only the claim from the first.
    sky::run_sky_analyze(*t, tools, {"\xC3\xAB_", "Shoots/12 Main St/Photos"}, options);
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find(
                  "[sky] analyze ack failed for B-123: analyze/B-123/ack returned 500 Internal Server Error"),
              std::string::npos)
        << logged;
    EXPECT_EQ(sky_requests(), (std::vector<std::string>{"POST /api/desktop/sky-queue/analyze/B-123/ack"}));
    EXPECT_TRUE(argv_of_runs().empty());
    // The events show more than the stored list would: a job that appeared briefly and was removed
    // again would have left an update here.
    EXPECT_TRUE(t.shell.events_named("jobs:update").empty());
}

TEST_F(SkyAnalyze, AFailedReportIsOnlyLogged)
{
    // The claim works and only the final report gets a 503, so the analysis has already run when
    // the failure comes.
    testing_support::keep_sky_queue(
        fake, {{"analyze", {{{"booking_id", "B-12/3"}}}}, {"step_status", {{"analyze/B-123/done", 503}}}});
    script("sky_analyze.py", {{"files", {result_file("{}")}}});
    testing::internal::CaptureStderr();
    sky::run_sky_analyze(*t, tools, k_analyze, options);
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find(
                  "[sky] analyze done failed for B-123: analyze/B-123/done returned 503 Service Unavailable"),
              std::string::npos)
        << logged;
    // The job is removed even though the service never accepted the report, so it doesn't stay in
    // the list as running.
    EXPECT_FALSE(stored_job(t, "sky-analyze-B-123"));
}

} // namespace
