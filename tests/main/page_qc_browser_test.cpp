// Photo QC on a folder through the real program's browser shell in Debian's Chromium
// (frontend/e2e/qc-flow.mjs): the shipped run-qc.py on generated photos, two of them tilted, as a
// test run and then for real, on a machine without Lightroom where Debian's Python first lacks
// OpenCV; then, on home, the failed work of shoots nobody booked, one of them tried again.
// Screenshots go to the build's test-artefacts.
#include "support/fake_service_process.hpp"
#include "support/page_card.hpp"
#include "support/page_flow.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace fs = std::filesystem;
using testing_support::FakeServiceProcess;
using testing_support::PalomexProcess;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

const fs::path k_qc_flow_data = ".local/share/io.palomexhq.vezedovi";

// RFC 3339 text of a UTC time tomorrow, so the booking is among the coming shoots.
std::string tomorrow(const char* time)
{
    using namespace std::chrono;
    year_month_day day{floor<days>(system_clock::now()) + days(1)};
    return fmt::format("{:04}-{:02}-{:02}T{}Z", static_cast<int>(day.year()),
                       static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()), time);
}

// Runs Python code with the scripts' test fixtures importable and the folder as sys.argv[2];
// answers what it printed.
std::string python_with_fixtures(const std::string& code, const fs::path& folder)
{
    util::ProcessOptions run;
    run.program = "/usr/bin/python3";
    run.args = {"-c", "import sys; sys.path.insert(0, sys.argv[1])\n" + code,
                (fs::path(PALOMEX_SOURCE_DIR) / "tests" / "scripts").string(), folder.string()};
    run.env["PYTHONDONTWRITEBYTECODE"] = "1";
    run.timeout = std::chrono::seconds(60);
    auto ran = util::run_process(run);
    EXPECT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
    return ran ? ran->out : std::string();
}

TEST(PageInBrowser, AQcRunOfAFolderIsFollowedOnThePageAndStraightensItsTiltedPhotos)
{
    TempDir home;
    fs::path dropbox = home / "Dropbox";
    fs::path shoot = dropbox / "Shoots" / "12 Oak St";
    fs::create_directories(shoot);
    python_with_fixtures(
        "import os, fixtures\nfolder = sys.argv[2]\n"
        "fixtures.write_image(os.path.join(folder, 'a-tilted.jpg'), fixtures.facade(tilt=3))\n"
        "fixtures.write_image(os.path.join(folder, 'b-tilted.JPG'), fixtures.facade(tilt=-3, seed=5))\n"
        "fixtures.write_image(os.path.join(folder, 'c-level.jpeg'), fixtures.facade(seed=7))\n",
        shoot);
    const std::string level_photo = testing_support::read_text(shoot / "c-level.jpeg");
    // A shoot nobody booked whose one JPEG can't be read: its run fails.
    fs::path bad_shoot = dropbox / "Shoots" / "9 Bay Rd";
    write_text(bad_shoot / "a.jpg", "not a photo");
    // What earlier work of shoots nobody booked left: a sky script that crashed, an export that
    // ran out of room in the Dropbox folder, and a render that went through.
    fs::path sky_log = home / "sky-5-maple.log";
    write_text(sky_log, "Traceback (most recent call last):\nZeroDivisionError: division by zero\n");
    auto job = [](const char* id, const char* shoot_name, const char* kind, const char* status) {
        return util::Json{{"id", id},           {"shoot", shoot_name},
                          {"kind", kind},       {"status", status},
                          {"retryable", false}, {"finishedAt", "2026-03-01T09:00:00+00:00"}};
    };
    util::Json sky = job("sky-render-5", "5 Maple Dr, Falmouth", "skies", "failed");
    sky["error"] = "ZeroDivisionError: division by zero";
    sky["logPath"] = sky_log.string();
    util::Json publish = job("publish-3", "3 Elm Rd", "publishing", "failed");
    publish["error"] = "Couldn't write " +
                       (dropbox / "Shoots" / "3 Elm Rd" / "Edited" / "IMG_0042.jpg").string() +
                       ": No space left on device";
    write_text(home.path() / k_qc_flow_data / "jobs.json",
               util::dump_json(
                   util::Json::array({sky, publish, job("sky-render-8", "8 Pine Ave", "skies", "done")})));
    write_text(home.path() / k_qc_flow_data / "palomex-ingest.json",
               util::dump_json({{"qcEnabled", true},
                                {"dropboxRoot", dropbox.string()},
                                {"dropboxRootConfirmed", true},
                                {"lightroomStepSkipped", true}}));
    // Debian's Python, which has what the shipped scripts use, but lacks OpenCV while the marker
    // is there: a machine without Lightroom where the editing tools are the scripts'.
    fs::path missing = home / "tools-missing";
    write_text(missing, "");
    fs::path python = home / "bin" / "python3";
    write_text(python,
               "#!/bin/sh\ncase \"$1 $2 $3\" in\n  \"-I -c import importlib.util, platform, sys\"*) [ -e '" +
                   missing.string() +
                   "' ] && { echo 3.11.2; echo cv2; exit 0; };;\nesac\nexec /usr/bin/python3 \"$@\"\n");
    fs::permissions(python, fs::perms::owner_all);

    // One booked shoot, so that home shows its list of shoots and not the card picker.
    FakeServiceProcess fake(
        home.path(),
        {{"bookings", util::Json::array({testing_support::page_booking(
                          "b7", tomorrow("12:00:00"), tomorrow("13:00:00"), "Seaside Properties",
                          "7 Birch Ct", "Falmouth", 43.73, -70.24)})},
         {"endpoints",
          util::Json::array({testing_support::endpoint(
              "POST", "/api/desktop/login", 200, {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", false}})})}});
    const std::map<std::string, std::string> env = {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                                    {"PALOMEX_TEST_SYSTEM_PYTHON", python.string()},
                                                    {"TZ", "UTC"}};
    PalomexProcess palomex(home.path(), env);
    auto signed_in =
        palomex.invoke("auth_login", {{"email", "photographer@example.com"}, {"password", "pw"}});
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;

    auto run =
        testing_support::run_page_flow("qc-flow.mjs", palomex, PalomexProcess::environment(home.path(), env),
                                       {{"PALOMEX_SHOOT", shoot.string()},
                                        {"PALOMEX_TOOLS_MISSING", missing.string()},
                                        {"PALOMEX_BAD_SHOOT", bad_shoot.string()}},
                                       std::chrono::minutes(5));
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success()) << run->out << run->err << "\npalomex:\n" << palomex.stderr_text();
    EXPECT_NE(run->out.find("qc flow passed"), std::string::npos) << run->out;
    for (const char* shot : {"qc-preferences-tools-missing.png", "qc-preferences-test-run.png",
                             "qc-preferences-straightened.png", "qc-home-failed-jobs.png"}) {
        EXPECT_TRUE(fs::exists(testing_support::page_artefacts() / shot)) << shot;
    }

    // The tilted photos came out straight; their originals are kept; the level one is as it was.
    EXPECT_EQ(python_with_fixtures(
                  "import cv2, fixtures, os\nfolder = sys.argv[2]\n"
                  "for name in ('a-tilted.jpg', 'b-tilted.JPG', 'Originals/a-tilted.jpg'):\n"
                  "    print(abs(fixtures.post_lean_degrees(cv2.imread(os.path.join(folder, name)))) < 1)\n"
                  "print(sorted(os.listdir(os.path.join(folder, 'Originals'))))\n",
                  shoot),
              "True\nTrue\nFalse\n['a-tilted.jpg', 'b-tilted.JPG']\n");
    EXPECT_TRUE(testing_support::read_text(shoot / "c-level.jpeg") == level_photo)
        << "the level photo was written over";

    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(std::chrono::seconds(10)), 0);
}

} // namespace
