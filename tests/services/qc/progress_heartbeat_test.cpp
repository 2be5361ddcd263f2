// The heartbeat of a running run: its progress file read into the record and to the page, the
// picture of the photo named, the in-house job's reports and their cadence, and its end.
#include "services/app/config_store.hpp"
#include "services/jobs/qc_runs.hpp"
#include "services/qc/progress_heartbeat.hpp"
#include "services/qc/qc_run.hpp"
#include "support/photo_fixtures.hpp"
#include "support/qc_run_fixtures.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
namespace qc = services::photo_qc;
using services::QcRun;
using services::QcRunStatus;
using testing_support::eventually;
using testing_support::write_text;

namespace {

// The table goes through read_progress_text, which gives back either a fraction with its trimmed
// message or nothing at all; a half-readable text never gives a partial reading.
TEST(ProgressFile, IsAFractionASpaceAndAMessage)
{
    struct Case {
        const char* text;
        std::optional<qc::ProgressReading> reading;
    };
    // The number has to fill the text up to the first space, so "0.5x way" and "50%" give nothing,
    // and a tab does not stand in for that space. A number out of range is clamped, 1.7 to 1 and
    // -0.2 to 0, while "nan" is refused. A number with no message after it, or with only a space,
    // is no reading either.
    const std::vector<Case> cases = {
        {"0.5 IMG_0001 (1 of 2)", qc::ProgressReading{0.5F, "IMG_0001 (1 of 2)"}},
        {"  0.25   checking  \n", qc::ProgressReading{0.25F, "checking"}},
        {"+0.75 x", qc::ProgressReading{0.75F, "x"}},
        {"1.7 done", qc::ProgressReading{1.0F, "done"}},
        {"-0.2 starting", qc::ProgressReading{0.0F, "starting"}},
        {"1e-1 tenth", qc::ProgressReading{0.1F, "tenth"}},
        {"0.5", std::nullopt},
        {"0.5 ", std::nullopt},
        {"half way", std::nullopt},
        {"0.5x way", std::nullopt},
        {"0.3  x ", qc::ProgressReading{0.3F, "x"}},
        {"50%", std::nullopt},
        {"0.5\tTabbed", std::nullopt},
        {"nan way", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qc::read_progress_text(c.text), c.reading) << c.text;
    }
}

TEST(ProgressFile, AMessageMayNameAPhotoAndACounter)
{
    struct Case {
        const char* message;
        std::optional<std::string> photo;
        std::optional<std::string> counter;
    };
    // The photo is the text before " (" and the counter the "N of M" inside closed parentheses.
    // "x(1 of 2)" has no space before the parenthesis, so it gives a counter without a photo;
    // "(bracket 2)" is not a counter, so "fusing" is not taken for a photo; an unclosed
    // parenthesis gives neither.
    const std::vector<Case> cases = {
        {"IMG_0042 (3 of 40)", "IMG_0042", "3 of 40"},
        {"  IMG 7 (1 of 2) more", "IMG 7", "1 of 2"},
        {"checked 40 photos", std::nullopt, std::nullopt},
        {"fusing (bracket 2)", std::nullopt, std::nullopt},
        {"x(1 of 2)", std::nullopt, "1 of 2"},
        {"IMG (1 of 2", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qc::photo_named(c.message), c.photo) << c.message;
        EXPECT_EQ(qc::message_counter(c.message), c.counter) << c.message;
    }
}

TEST(ProgressPhotoIndex, PrefersRawFilesAndIgnoresCase)
{
    testing_support::TempDir folder;
    for (const char* name : {"IMG_1.jpg", "img_2.PNG", "notes.txt", "IMG_3.jpeg"}) {
        write_text(folder / name, "x");
    }
    // IMG_1 meets a raw file here and has to give way to it, IMG_2 meets a file of equal rank, and
    // IMG_4 exists only in this folder.
    for (const char* name : {"IMG_1.CR3", "IMG_2.jpg", "IMG_4.nef"}) {
        write_text(folder / "RAW" / name, "x");
    }
    auto index = qc::photo_index(folder.path());
    // Seven files come to four keys: the key is the file name in lower case without its extension,
    // so IMG_1.jpg and RAW/IMG_1.CR3 share "img_1", and the text file gets none.
    EXPECT_EQ(index.size(), 4u);
    EXPECT_EQ(index["img_1"], folder / "RAW" / "IMG_1.CR3");
    // The same preference: the run folder's file, found first, stays.
    EXPECT_EQ(index["img_2"], folder / "img_2.PNG");
    EXPECT_EQ(index["img_3"], folder / "IMG_3.jpeg");
    EXPECT_EQ(index["img_4"], folder / "RAW" / "IMG_4.nef");
    EXPECT_FALSE(index.contains("notes"));
    EXPECT_TRUE(qc::photo_index(folder / "missing").empty());
}

class ProgressHeartbeatRun : public testing::Test, protected testing_support::QcRunFixture {
  protected:
    // Returns the payloads in the order sent, so that the size tells how often the page heard of
    // one caption.
    std::vector<util::Json> updates_with(const std::string& caption) const
    {
        std::vector<util::Json> found;
        for (const auto& event : t.shell.events_named("qc:update")) {
            if (event.payload["caption"] == caption) {
                found.push_back(event.payload);
            }
        }
        return found;
    }
};

TEST_F(ProgressHeartbeatRun, CarriesTheRunsProgressToItsRecordAndThePageThenEndsWithIt)
{
    // The heartbeat sends the page this photo as JPEG data, so a drawn picture is put in the shoot
    // under the name that the progress text carries.
    testing_support::draw_jpeg(shoot / "IMG_0001.jpg", testing_support::Picture::grey);
    fs::path go = t.root / "go";
    // The script writes its progress at once and then holds on until the file "go" exists, which
    // keeps the run going while the record and the events are looked at.
    script({{"progress", {{{"after_ms", 0}, {"text", "0.5 IMG_0001 (1 of 2)"}}}}, {"wait_for", go.string()}});
    auto id = qc::start_qc_run(*t, shoot.string(), std::nullopt, std::nullopt, true);
    ASSERT_TRUE(id) << id.error();
    fs::path progress = *t->paths().app_data / "qc-progress" / (*id + ".txt");

    ASSERT_TRUE(eventually([&] { return !updates_with("IMG_0001 (1 of 2)").empty(); }));
    auto update = updates_with("IMG_0001 (1 of 2)")[0];
    EXPECT_EQ(update["progress"], 0.5);
    EXPECT_EQ(update["status"], "running");
    // The photo being worked on is shown on the page.
    ASSERT_TRUE(t.shell.wait_for_event("import:thumb", std::chrono::seconds(30)));
    auto thumb = t.shell.events_named("import:thumb")[0].payload;
    EXPECT_EQ(thumb["fileName"], "IMG_0001.jpg");
    EXPECT_TRUE(thumb["src"].get<std::string>().starts_with("data:image/jpeg;base64,"));
    // The same reading for many ticks is sent once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(updates_with("IMG_0001 (1 of 2)").size(), 1u);
    auto running = qc::qc_runs_snapshot(*t).at(0);
    EXPECT_EQ(running.progress, 0.5F);
    EXPECT_EQ(running.caption, "IMG_0001 (1 of 2)");

    write_text(go, "");
    finished(*id);
    // The file is polled for because the heartbeat runs beside the run and may notice the end a
    // little after the record shows it.
    EXPECT_TRUE(eventually([&] { return !fs::exists(progress); }, std::chrono::seconds(5)));
    // A QC run reports no progress to the service.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(ProgressHeartbeatRun, ReportsAnInHouseJobsProgressAtEachNewCounterAndOnceAMinute)
{
    service.answer("POST", "/api/desktop/in-house-queue/ih7/progress",
                   testing_support::FakeAnswer::json(200, {}));
    QcRun run = testing_support::in_house_run("4 Oak Lane", shoot);
    qc::record_qc_run(*t, run);
    fs::path progress = qc::progress_file_path(*t, run.id);
    write_text(progress, "0.25 IMG_0001 (1 of 4)");
    // The heartbeat is driven directly, with a tick of 5 ms and no script behind the recorded run.
    // It goes on until finish_qc_run below ends that record.
    std::thread beat(
        [&] { qc::progress_heartbeat(*t, run.id, progress, run.job_id, std::chrono::milliseconds(5)); });

    const std::string path = "/api/desktop/in-house-queue/ih7/progress";
    ASSERT_TRUE(service.wait_for_requests("POST", path, std::chrono::seconds(10), 1));
    EXPECT_EQ(service.requests_to("POST", path)[0].body,
              R"x({"caption":"IMG_0001 (1 of 4)","progress":0.25})x");
    EXPECT_EQ(service.requests_to("POST", path)[0].header("x-api-key"), "key-1");
    write_text(progress, "0.5 IMG_0002 (2 of 4)");
    // "2 of 4" differs from the counter last reported, so this report goes out although the test
    // has not moved the clock.
    ASSERT_TRUE(service.wait_for_requests("POST", path, std::chrono::seconds(10), 2));
    // Without a new counter the next report waits a minute.
    write_text(progress, "0.6 finishing");
    // Once the record shows the new caption, the heartbeat has surely read it. Without this wait
    // the count of two below could merely mean that the text had not been seen yet.
    ASSERT_TRUE(eventually([&] { return qc::qc_runs_snapshot(*t).at(0).caption == "finishing"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(service.requests_to("POST", path).size(), 2u);
    t.clock.advance(std::chrono::seconds(60));
    ASSERT_TRUE(service.wait_for_requests("POST", path, std::chrono::seconds(10), 3));
    // The fraction is kept as a float: 0.6 has no exact float and shows its nearest one when
    // widened for the JSON, whereas 0.25 and 0.5 above are exact.
    EXPECT_EQ(service.requests_to("POST", path)[2].body,
              R"x({"caption":"finishing","progress":0.6000000238418579})x");

    // Ending the record makes the heartbeat return and remove its file, which the join waits for.
    // The end itself sends no further progress report, so the count stays at three.
    qc::finish_qc_run(*t, run.id, true, {});
    beat.join();
    EXPECT_FALSE(fs::exists(progress));
    EXPECT_EQ(service.requests_to("POST", path).size(), 3u);
}

} // namespace
