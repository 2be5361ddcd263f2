// Sky replacement through the real program: the fake-service program's sky queue, the shipped
// sky.py and sky_analyze.py on the editing tools' Python (Debian's own, found by the program on
// its own), and what the service is sent.
#include "support/fake_service_process.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
using testing_support::FakeServiceProcess;
using testing_support::PalomexProcess;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

const fs::path k_data = ".local/share/io.palomexhq.vezedovi";
const fs::path k_source = PALOMEX_SOURCE_DIR;

// Runs Debian's Python with the arguments; its standard output.
std::string run_python(std::vector<std::string> args)
{
    util::ProcessOptions run;
    run.program = "/usr/bin/python3";
    run.args = std::move(args);
    run.env["PYTHONDONTWRITEBYTECODE"] = "1";
    run.timeout = std::chrono::seconds(120);
    auto ran = util::run_process(run);
    EXPECT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
    return ran ? ran->out : std::string();
}

util::Json requests_to(const FakeServiceProcess& fake, const std::string& step)
{
    return fake.requests_to("POST", "/api/desktop/sky-queue/" + step);
}

TEST(SkyProgram, ARenderAndAnAnalysisRunTheShippedScriptsAgainstTheFakeService)
{
    TempDir home;
    TempDir scratch;
    fs::path dropbox = home / "Dropbox";
    fs::path photos = dropbox / "Shoots/12 Main St/Photos";
    fs::create_directories(photos);
    // A sky photo of this machine outside Dropbox, all orange: a render must never show it.
    fs::path outside_sky = scratch / "private/sunset.png";
    run_python({"-c",
                "import sys; sys.path.insert(0, sys.argv[1]); import fixtures, numpy as np; "
                "fixtures.write_image(sys.argv[2], fixtures.sky_photo(600, 400)); "
                "fixtures.write_image(sys.argv[3], fixtures.sky_photo(600, 400)); "
                "fixtures.write_image(sys.argv[4], np.full((50, 90, 3), (40, 140, 250), np.uint8))",
                (k_source / "tests/scripts").string(), (photos / "IMG_0042.JPG").string(),
                (dropbox / "Shoots/14 Oak Lane/Photos/IMG_0043.JPG").string(), outside_sky.string()});
    write_text(home.path() / k_data / "palomex-ingest.json",
               util::dump_json({{"qcEnabled", true}, {"dropboxRoot", dropbox.string()}}));

    FakeServiceProcess fake(
        scratch.path(),
        {{"endpoints",
          util::Json::array({testing_support::endpoint(
              "POST", "/api/desktop/login", 200, {{"apiKey", "key-1"}, {"hasAutoEnhanceKey", false}})})},
         {"automation_device", {{"mode", "normal"}, {"holder", nullptr}}},
         {"sky_queue",
          {{"render",
            {{{"item_id", "r-42"},
              {"photo_path", "Shoots/12 Main St/Photos/IMG_0042.JPG"},
              {"sky_preset", "blue"},
              {"output_folder", "Shoots/12 Main St/Edited"}},
             {{"item_id", "r-43"},
              {"photo_path", "Shoots/14 Oak Lane/Photos/IMG_0043.JPG"},
              {"sky_preset", outside_sky.string()},
              {"output_folder", "Shoots/14 Oak Lane/Edited"}}}},
           {"analyze", {{{"booking_id", "bk-1"}, {"photos_folder", "Shoots/12 Main St/Photos"}}}}}}});
    // The first cycle comes 2 s after start, and one that came before the sign-in is followed
    // half a second later by the next.
    PalomexProcess palomex(home.path(), {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                         {"PALOMEX_TEST_SKY_FIRST_WAIT_MS", "2000"},
                                         {"PALOMEX_TEST_SKY_CYCLE_WAIT_MS", "500"}});
    auto login = palomex.invoke("auth_login", {{"email", "ann@example.com"}, {"password", "pw"}});
    ASSERT_EQ(login.status, 200) << login.body;
    // The editing tools are ready with nothing set up: the preferences say with what.
    auto status = palomex.invoke("qc_status");
    ASSERT_EQ(status.status, 200) << status.body;
    const auto& python = status.body["python"];
    EXPECT_EQ(python["ok"], true) << python;
    EXPECT_TRUE(python["install"].is_null()) << python;
    ASSERT_TRUE(python["tools"].is_array()) << python;
    EXPECT_EQ(python["tools"][1]["name"], "OpenCV") << python;
    EXPECT_EQ(status.body["lightroomReady"], true) << status.body;

    // Until the analysis is reported: the Python children start slowly on a loaded machine, so
    // the deadline is generous, yet leaves the checks below their time inside the test's limit.
    (void)fake.requests_once_sent("POST", "/api/desktop/sky-queue/analyze/bk-1/done",
                                  std::chrono::seconds(200));
    ASSERT_EQ(requests_to(fake, "analyze/bk-1/done").size(), 1U) << palomex.stderr_text();

    ASSERT_EQ(requests_to(fake, "render/r-42/ack").size(), 1U);
    util::Json preview = requests_to(fake, "render/r-42/preview");
    ASSERT_EQ(preview.size(), 1U) << palomex.stderr_text();
    std::string content_type;
    for (const auto& header : preview[0]["headers"]) {
        if (header[0].get<std::string>() == "Content-Type") {
            content_type = header[1].get<std::string>();
        }
    }
    EXPECT_EQ(content_type, "image/jpeg");
    auto preview_bytes = util::from_base64(preview[0]["body_base64"].get<std::string>());
    ASSERT_TRUE(preview_bytes);
    write_text(scratch / "preview.jpg", std::string(preview_bytes->begin(), preview_bytes->end()));
    EXPECT_EQ(run_python({"-c", "import sys, cv2; print(*cv2.imread(sys.argv[1]).shape)",
                          (scratch / "preview.jpg").string()}),
              "400 600 3\n");
    util::Json done = requests_to(fake, "render/r-42/done");
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0]["body"],
              R"({"ok":true,"pending_result_path":"Shoots/12 Main St/Edited/IMG_0042_SKY.jpg"})");

    // A sky preset naming a file outside Dropbox fails with a sentence: no preview, no result.
    util::Json refused = requests_to(fake, "render/r-43/done");
    ASSERT_EQ(refused.size(), 1U) << palomex.stderr_text();
    EXPECT_EQ(refused[0]["body"],
              util::dump_json({{"error", "The sky \"" + outside_sky.string() +
                                             "\" is neither one of blue, clouds, dusk nor a photo inside the "
                                             "Dropbox folder"},
                               {"ok", false}}));
    EXPECT_TRUE(requests_to(fake, "render/r-43/preview").empty());
    EXPECT_FALSE(fs::exists(dropbox / "Shoots/14 Oak Lane/Edited/IMG_0043_SKY.jpg"));

    // The result where the report says, the preset's sky at its top and the lawn kept below
    // under the new sky's light (one gain a channel, within a quarter either way).
    fs::path result = dropbox / "Shoots/12 Main St/Edited/IMG_0042_SKY.jpg";
    ASSERT_TRUE(fs::is_regular_file(result)) << palomex.stderr_text();
    std::string compared = run_python({"-c", R"(
import sys
sys.path.insert(0, sys.argv[1])
import cv2, numpy as np, sky_render
before, after = (cv2.imread(p).astype(int) for p in sys.argv[2:4])
h, w = after.shape[:2]
top = sky_render.render_sky("blue", w, 10)[0, 0].astype(int)
gains = np.median((after[h - 40 :] + 1) / (before[h - 40 :] + 1), axis=(0, 1))
print(int(np.abs(after[1:4, : w // 5] - top).mean() < 8),
      int(np.abs(after[h - 40 :] - before[h - 40 :] * gains).mean() < 4 and ((gains > 0.8) & (gains < 1.25)).all()))
)",
                                       (k_source / "scripts/photo-qc").string(),
                                       (photos / "IMG_0042.JPG").string(), result.string()});
    EXPECT_EQ(compared, "1 1\n");

    // The analysis goes to the service as the script wrote it: the same document the script
    // writes for that folder now.
    fs::path again = scratch / "again.json";
    run_python({"-u", (k_source / "scripts/photo-qc/sky_analyze.py").string(), photos.string(), "--out",
                again.string()});
    util::Json analysis =
        util::Json::parse(requests_to(fake, "analyze/bk-1/done")[0]["body"].get<std::string>());
    EXPECT_EQ(analysis["ok"], true);
    EXPECT_EQ(analysis["result"], util::Json::parse(testing_support::read_text(again)));
    EXPECT_EQ(analysis["result"]["measured"], 1);

    auto jobs = palomex.invoke("jobs_list");
    ASSERT_EQ(jobs.status, 200) << jobs.body;
    bool rendered = false;
    for (const auto& job : jobs.body) {
        EXPECT_NE(job["id"], "sky-analyze-bk-1");
        if (job["id"] == "sky-render-r-42") {
            rendered = true;
            EXPECT_EQ(job["status"], "done") << job;
            EXPECT_EQ(job["summary"], "new sky on IMG_0042") << job;
            EXPECT_EQ(job["shoot"], "12 Main St") << job;
        }
    }
    EXPECT_TRUE(rendered) << jobs.body;
}

} // namespace
