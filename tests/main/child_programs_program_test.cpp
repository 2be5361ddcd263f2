// The children the real program starts, replaced by stand-ins that hang, flood or look around:
// none of them may hold up the program, fill its memory, see its descriptors, or be one that
// someone planted in the working folder.
#include "support/event_listener.hpp"
#include "support/eventually.hpp"
#include "support/fake_service_process.hpp"
#include "support/media_fixtures.hpp"
#include "support/palomex_process.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::CaptureTags;
using testing_support::EventListener;
using testing_support::FakeServiceProcess;
using testing_support::PalomexProcess;
using testing_support::StandIns;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// The page's command, which must answer within the time although a child hangs.
// An ExifTool among the relocated program's own resources: preview extractions ("-b") go to a
// stand-in that does what `behaviour` says, everything else to the real ExifTool.
void exiftool_stand_in(StandIns& stand_ins, const fs::path& app_folder, std::string_view behaviour)
{
    std::string previews = stand_ins.make("previews", behaviour);
    fs::path script = app_folder / "resources" / "exiftool" / "exiftool";
    write_text(script, "#!/bin/sh\nif [ \"$1\" = -b ]; then exec '" + previews +
                           "' \"$@\"; fi\nexec /usr/bin/exiftool \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
}

// The relocated program, signed in to a fake service that has no bookings.
struct SignedIn {
    TempDir& home;
    FakeServiceProcess fake{home.path(),
                            {{"bookings", util::Json::array()},
                             {"endpoints", util::Json::array({testing_support::endpoint(
                                               "POST", "/api/desktop/login", 200,
                                               {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", false}})})}}};
    PalomexProcess palomex;

    SignedIn(TempDir& h, std::map<std::string, std::string> env)
        : home(h), palomex(start(h, fake, std::move(env)))
    {
        EXPECT_EQ(
            palomex.invoke("auth_login", {{"email", "a@example.com"}, {"password", "pw"}}).body["success"],
            true);
    }

    static PalomexProcess start(TempDir& h, FakeServiceProcess& fake, std::map<std::string, std::string> env)
    {
        env["PALOMEX_TEST_SERVICE_ORIGIN"] = fake.origin();
        return PalomexProcess(h.path(), std::move(env), {}, h / "app" / "palomex");
    }

    // Scans a card of one photo with a preview to its end; answers that file's index.
    util::Json scan_one_photo()
    {
        CaptureTags tags = CaptureTags::dated("2024:05:09 18:00:00");
        tags.thumbnail = true;
        testing_support::make_photo(home / "card" / "DCIM" / "IMG_0001.CR3", tags);
        EventListener events(palomex);
        EXPECT_EQ(palomex.invoke("scan_start", {{"volumes", {(home / "card").string()}}, {"fullScan", true}})
                      .status,
                  200);
        auto completed = testing_support::scan_completions(events, std::chrono::seconds(60));
        if (completed.empty()) {
            ADD_FAILURE() << "the scan did not complete: " << palomex.stderr_text();
            return nullptr;
        }
        return completed.back()["unmatched"]["files"][0]["index"];
    }
};

TEST(ChildPrograms, AChildThatNeverEndsHoldsUpNoOtherCommand)
{
    TempDir home;
    StandIns stand_ins;
    // An iPhone helper's Python, a page opener and an ExifTool for previews that all hang.
    std::string python = stand_ins.make("python3", "sleep_ms 600000");
    write_text(home / "bin" / "xdg-open", "#!/bin/sh\nsleep 600\n");
    fs::permissions(home / "bin" / "xdg-open", fs::perms::owner_all);
    PalomexProcess::relocated_binary(home / "app");
    exiftool_stand_in(stand_ins, home / "app", "sleep_ms 600000");
    // Its children's limits (20 s, 20 s and 30 s) a fifth as long.
    SignedIn s(home, {{"PALOMEX_QC_PYTHON", python},
                      {"PATH", (home / "bin").string() + ":/usr/bin:/bin"},
                      {"PALOMEX_TEST_CHILD_TIME_SCALE", "0.2"}});
    util::Json index = s.scan_one_photo();

    const std::pair<const char*, util::Json> commands[] = {
        {"list_volumes", util::Json::object()},
        {"auth_browser_start", util::Json::object()},
        {"thumb_get", {{"index", index}}},
    };
    for (const auto& [command, args] : commands) {
        SCOPED_TRACE(command);
        auto hanging = std::async(std::launch::async,
                                  [&, name = command, a = args] { return s.palomex.invoke(name, a); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(s.palomex.answers_within(std::chrono::seconds(5)));
        // It ends too, once its child's time is up.
        ASSERT_EQ(hanging.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(hanging.get().status, 200);
    }
}

TEST(ChildPrograms, AScanWhoseExifToolHangsEndsWithTheCaptureTimeFailure)
{
    TempDir home;
    StandIns stand_ins;
    auto app = PalomexProcess::relocated_binary(home / "app");
    stand_ins.make("exiftool", "sleep_ms 600000", home / "app" / "resources" / "exiftool");
    // The 30 seconds of silence after which ExifTool counts as hung, a fifth as long; the
    // sentence still names the program's own limit.
    PalomexProcess palomex(home.path(), {{"PALOMEX_TEST_CHILD_TIME_SCALE", "0.2"}}, {}, app);
    testing_support::make_photo(home / "card" / "DCIM" / "IMG_0001.CR3",
                                CaptureTags::dated("2024:05:06 10:05:00"));

    auto scan = std::async(std::launch::async, [&] {
        return palomex.invoke("scan_start", {{"volumes", {(home / "card").string()}}, {"fullScan", true}});
    });
    ASSERT_EQ(scan.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto reply = scan.get();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "EXIF read failed: ExifTool stopped answering (nothing for 30 seconds)");
}

// The most memory the process has held so far, in bytes.
std::size_t peak_memory(pid_t pid)
{
    std::istringstream status(testing_support::read_text(fs::path("/proc") / std::to_string(pid) / "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

TEST(ChildPrograms, AFloodingExifToolIsStoppedAtTheCapAndTheProgramStaysSmall)
{
    TempDir home;
    StandIns stand_ins;
    PalomexProcess::relocated_binary(home / "app");
    exiftool_stand_in(stand_ins, home / "app", "flood 100663296");
    SignedIn s(home, {});
    util::Json index = s.scan_one_photo();

    auto flooded = s.palomex.invoke("thumb_get", {{"index", index}});
    EXPECT_EQ(flooded.status, 200);
    EXPECT_EQ(flooded.body, nullptr);
    EXPECT_LT(peak_memory(s.palomex.pid()), std::size_t{1} << 30);
}

TEST(ChildPrograms, ChildrenGetOnlyTheThreeStandardDescriptors)
{
    TempDir home;
    StandIns stand_ins;
    fs::path report = home / "fds.txt";
    PalomexProcess::relocated_binary(home / "app");
    exiftool_stand_in(stand_ins, home / "app", "fds " + report.string());
    SignedIn s(home, {});
    util::Json index = s.scan_one_photo();
    EXPECT_EQ(s.palomex.invoke("thumb_get", {{"index", index}}).status, 200);
    ASSERT_TRUE(fs::exists(report));
    EXPECT_EQ(testing_support::read_text(report), "");
}

TEST(ChildPrograms, NothingPlantedInTheWorkingFolderOrOnARelativeSearchPathRuns)
{
    TempDir home;
    StandIns stand_ins;
    // The program's working folder is the home folder.
    stand_ins.make("exiftool", "", home / "resources" / "exiftool");
    stand_ins.make("xdg-open", "", home.path());
    stand_ins.make("xdg-open", "", home / "bin");
    PalomexProcess palomex(home.path(), {{"PATH", ".:bin:/usr/bin:/bin"}});
    testing_support::make_photo(home / "card" / "DCIM" / "IMG_0001.CR3",
                                CaptureTags::dated("2024:05:06 10:05:00"));

    palomex.invoke("scan_start", {{"volumes", {(home / "card").string()}}, {"fullScan", true}});
    palomex.invoke("auth_browser_start");
    EXPECT_TRUE(stand_ins.runs().empty()) << stand_ins.runs().front().front();
}

// Modules planted where a Python looks for them unless told not to: the program's working folder
// (the home folder, for the login item), the user's own site folder and a folder on PYTHONPATH.
// None of them runs in the Pythons the program starts (the editing tools' probe, the warm
// worker, a script), while the scripts still find their own modules beside them.
TEST(ChildPrograms, NoPythonOfTheProgramRunsModulesPlantedInTheWorkingFolderOrTheUsersSiteFolders)
{
    TempDir home;
    fs::path ran = home / "planted-ran";
    auto plant = [&ran](const fs::path& module) {
        write_text(module, "open(" + util::Json(ran.string()).dump() + ", 'a').write(" +
                               util::Json(module.filename().string() + " ran\n").dump() + ")\n");
    };
    util::ProcessOptions site;
    site.program = "/usr/bin/python3";
    site.args = {"-c", "import site; print(site.getusersitepackages())"};
    site.env["HOME"] = home.path().string();
    auto found = util::run_process(site);
    ASSERT_TRUE(found && found->success());
    plant(home / "platform.py");
    plant(fs::path(std::string(util::trim(found->out))) / "usercustomize.py");
    plant(home / "on-the-path" / "sitecustomize.py");
    PalomexProcess palomex(home.path(), {{"PYTHONPATH", (home / "on-the-path").string()}});

    auto status = palomex.invoke("qc_status");
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_TRUE(status.body["python"]["ok"]) << status.body;
    // The warm worker listens once it has loaded the scripts' modules.
    fs::path socket = home.path() / testing_support::k_home_data / "qc-worker.sock";
    EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(socket); }, 60s))
        << palomex.stderr_text();
    auto exported = palomex.invoke("qc_export_shoot", {{"dryRun", true}});
    EXPECT_EQ(exported.body.dump().find("No module named"), std::string::npos) << exported.body;
    EXPECT_FALSE(fs::exists(ran)) << testing_support::read_text(ran);
}

// Started two levels under a folder anyone can write (as the temporary folder is), the program
// must not take a script planted there for one of its own; under a folder only its user can
// change, a test build still finds the development layout there and runs it (no Lightroom here:
// the script exports by itself).
TEST(ChildPrograms, AnExportScriptPlantedAboveTheWorkingFolderRunsOnlyWhereNobodyElseCanWrite)
{
    const std::pair<fs::perms, const char*> cases[] = {
        {fs::perms::all, "Couldn't find the photo QC scripts"},
        {fs::perms::owner_all, nullptr},
    };
    for (const auto& [mode, answer] : cases) {
        SCOPED_TRACE(answer != nullptr ? answer : "found and run");
        TempDir top;
        fs::path marker = top / "ran";
        write_text(top / "scripts" / "photo-qc" / "export-shoot.py",
                   "open(" + util::Json(marker.string()).dump() + ", 'w').write('planted')\n");
        fs::create_directories(top / "home");
        fs::permissions(top.path(), mode);
        auto app = PalomexProcess::relocated_binary(top / "home" / "app");
        PalomexProcess palomex(top / "home", {{"PALOMEX_QC_PYTHON", "/usr/bin/python3"}}, {}, app);

        auto reply = palomex.invoke("qc_export_shoot", {{"dryRun", true}});
        if (answer != nullptr) {
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, answer);
            EXPECT_FALSE(fs::exists(marker));
        } else {
            EXPECT_EQ(reply.status, 200) << reply.body;
            EXPECT_TRUE(fs::exists(marker));
        }
        fs::permissions(top.path(), fs::perms::owner_all);
    }
}

} // namespace
