// Whether the editing tools are ready, and when the private Python's setup starts: the override's
// probe, the private Python judged without a child, the setup's progress and its retry wait on
// the fake clock, one setup however many ask.
#include "services/app/config_store.hpp"
#include "services/tools/editing_tools.hpp"
#include "services/tools/managed_python.hpp"
#include "services/tools/photo_qc.hpp"
#include "services/tools/qc_scripts.hpp"
#include "support/editing_tools_fixtures.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/update_feed.hpp"

#include <atomic>
#include <cctype>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
namespace mp = services::managed_python;
namespace qc = services::photo_qc;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::PendingAnswer;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

// A build that carries the private Python's download settings.
struct EditingTools : ::testing::Test {
    TempDir dir;
    TestApp t;

    // The override is read from the process's environment, so one left by the shell or by another
    // test would decide the outcome; it is cleared before and after each test.
    void SetUp() override
    {
        ::unsetenv("PALOMEX_QC_PYTHON");
        // Tests directly on this fixture only ask for the status, which starts no download.
        // HeldSetup replaces this config with one that a fake service answers.
        mp::set_config(
            *t, testing_support::test_python_config("http://127.0.0.1:9", testing_support::PythonArchive()));
    }
    void TearDown() override { ::unsetenv("PALOMEX_QC_PYTHON"); }

    // A Python of the override that prints `printed`, exits with `code` and keeps its arguments.
    fs::path override_python(const std::string& printed, int code = 0)
    {
        // The space in the name shows that the path is used whole and not split into words.
        fs::path python = dir / "override python";
        // The text in `printed` is the format of the shell's printf, so a backslash and n in it
        // become a line feed, and a quote or a percent sign would upset the script. The arguments
        // go one to a line into a file beside the script, which the next run overwrites.
        write_text(python, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nprintf '" + printed + "'\nexit " +
                               std::to_string(code) + "\n");
        fs::permissions(python, fs::perms::owner_all);
        ::setenv("PALOMEX_QC_PYTHON", (" " + python.string() + " ").c_str(), 1);
        // The variable holds this path with a space at either end, so a status whose path equals
        // the returned one also shows that the value is trimmed.
        return python;
    }

    fs::path pointer() { return *t->paths().app_data / "python_path.txt"; }

    // Waits until no setup runs (a setup started by the test has ended).
    bool setup_ended()
    {
        // 3000 rounds of 10 ms allow about 30 s of real time; the setup runs in the background and
        // the fake clock doesn't hurry it.
        for (int i = 0; i < 3000; ++i) {
            if (!mp::status_record(*t).snapshot().running) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Writes a failed setup straight into the shared record without running one. The failure is
    // dated now on the fake clock, so a test's later advances count from this call.
    void record_failures(std::uint32_t count)
    {
        auto record = mp::status_record(*t).lock();
        record->failure_count = count;
        record->error = "Couldn't download Python: curl: (7) Failed to connect";
        record->last_failure = t.clock.steady_now();
        record->step = "Downloading Python";
        record->done_bytes = 12'345'678;
    }
};

TEST_F(EditingTools, TheOverrideIsProbedForTheRequiredModules)
{
    struct Case {
        const char* name;
        std::string printed;
        int code;
        std::vector<std::string> missing;
    };
    // The probe prints import names and the status gives pip names: cv2 becomes
    // opencv-python-headless and PIL becomes Pillow. A name without a translation passes through,
    // the gap between two commas is dropped, and a probe that exits with 1 counts all three
    // required modules as missing.
    const Case cases[] = {
        {"two missing", "torch,transformers", 0, {"torch", "transformers"}},
        {"named by their pip names", "cv2,PIL", 0, {"opencv-python-headless", "Pillow"}},
        {"an unknown name as it is", "cv2,,somemodule", 0, {"opencv-python-headless", "somemodule"}},
        {"a probe that fails", "", 1, {"opencv-python-headless", "numpy", "Pillow"}},
        {"nothing missing", "  \\n", 0, {}},
    };
    for (const auto& c : cases) {
        // A ready case writes this file, so it is removed first to let the check below see what
        // this case did.
        fs::remove(pointer());
        fs::path python = override_python(c.printed, c.code);
        auto status = qc::editing_tools_status(*t);
        EXPECT_EQ(status.path, python.string()) << c.name;
        EXPECT_EQ(status.missing, c.missing) << c.name;
        EXPECT_EQ(status.ok, c.missing.empty()) << c.name;
        EXPECT_FALSE(status.setup) << c.name;
        EXPECT_EQ(fs::exists(pointer()), c.missing.empty()) << c.name;
    }
    // The last case in the table is the ready one, and the file read here is what it wrote; with a
    // failing case last there would be no file.
    EXPECT_EQ(read_text(pointer()), (dir / "override python").string() + "\n");
    // The import names follow the program text as its arguments. find_spec looks a top-level
    // module up without importing it, so the probe needn't load the libraries, and -I keeps the
    // user's own Python settings out of the answer.
    EXPECT_EQ(read_text(dir / "override python.args"),
              "-I\n-c\nimport importlib.util, sys\nprint(','.join(m for m in sys.argv[1:] if "
              "importlib.util.find_spec(m) "
              "is None))\ncv2\nnumpy\nPIL\n");
}

TEST_F(EditingTools, AnUpToDatePrivatePythonIsReadyWithoutBeingStarted)
{
    // A program that could not run: it is judged by its stamp alone.
    fs::path python = *t->paths().app_data / "python" / "bin" / "python3";
    write_text(python, "not a program");
    write_text(*t->paths().app_data / "python" / ".palomex-lock", mp::lock_digest(*t) + "\n");
    auto status = qc::editing_tools_status(*t);
    EXPECT_EQ(status.path, python.string());
    EXPECT_TRUE(status.ok);
    EXPECT_TRUE(status.missing.empty());
    // The path is written for a Python judged by its stamp too, just as for a probed override.
    EXPECT_EQ(read_text(pointer()), python.string() + "\n");

    // Out of date, it counts for nothing.
    write_text(*t->paths().app_data / "python" / ".palomex-lock", std::string(64, '0'));
    // With a stamp that isn't this lock's digest the path itself goes, so no caller can pick up
    // the outdated Python from the status.
    status = qc::editing_tools_status(*t);
    EXPECT_EQ(status.path, std::nullopt);
    EXPECT_FALSE(status.ok);
}

TEST_F(EditingTools, NothingSetUpYetShowsNoSetupAndEveryModuleMissing)
{
    // Asking for the status starts nothing, hence the null setup, yet setupMb already tells the
    // size. The private Python has to bring eight packages, where an override is probed for three.
    auto json = qc::to_json(qc::editing_tools_status(*t));
    EXPECT_EQ(
        util::dump_json(json),
        R"({"path":null,"ok":false,"missing":["opencv-python-headless","numpy","Pillow","scipy","rawpy",)"
        R"("torch","transformers","anthropic"],"setup":null,"setupMb":503,"install":null,"problem":null,)"
        R"("tools":null})");
}

TEST_F(EditingTools, AFailedSetupShowsItsProgressAndTheSecondsUntilTheNextTry)
{
    record_failures(3);
    // Three failures mean a wait of 240 s; with 100 s gone, 140 are left for retryInSecs.
    t.clock.advance(std::chrono::seconds(100));
    auto json = qc::to_json(qc::editing_tools_status(*t));
    // The 12,345,678 bytes in the record show as 12 in doneMb.
    EXPECT_EQ(util::dump_json(json["setup"]),
              R"({"running":false,"step":"Downloading Python","doneMb":12,"totalMb":503,)"
              R"("error":"Couldn't download Python: curl: (7) Failed to connect","retryInSecs":140})");
    // Now 600 s have passed since the failure, well beyond the 240, and the rest stays at 0
    // instead of going below it.
    t.clock.advance(std::chrono::seconds(500));
    EXPECT_EQ(qc::editing_tools_status(*t).setup->retry_in_secs, 0U);
    {
        // The block gives the record back before the status reads it again.
        auto record = mp::status_record(*t).lock();
        record->running = true;
        record->done_bytes = 900'000'000;
    }
    auto running = qc::editing_tools_status(*t).setup;
    // The old failure is still in the record, but a running setup has no next try to announce.
    EXPECT_EQ(running->retry_in_secs, std::nullopt);
    // 900 million bytes are more than the whole setup, so the progress shown stops at the total.
    EXPECT_EQ(running->done_mb, 503U);
}

TEST(SetupRetryWait, DoublesFromAMinuteToAtMostFifteen)
{
    // The wait is 60 s, doubled for each failure after the first: three give 60 x 2 x 2 = 240.
    // Five would give 960 and are cut to 900. A count of 0 is treated as 1, and 40 shows that
    // doubling doesn't overflow when the count grows large.
    const std::pair<std::uint32_t, int> cases[] = {{0, 60},  {1, 60},  {2, 120}, {3, 240},
                                                   {4, 480}, {5, 900}, {6, 900}, {40, 900}};
    for (const auto& [failures, seconds] : cases) {
        EXPECT_EQ(qc::setup_retry_wait(failures), std::chrono::seconds(seconds)) << failures;
    }
}

// A setup that waits for its download until the test lets it go (then fails it with a 404).
struct HeldSetup : EditingTools {
    FakeService service;
    testing_support::PythonArchive archive;
    PendingAnswer held{FakeAnswer::text(404, "Not Found")};

    void SetUp() override
    {
        // The base goes first, because it sets a config of its own that the next line has to
        // replace.
        EditingTools::SetUp();
        mp::set_config(*t, testing_support::test_python_config(service, archive));
        service.respond("GET", testing_support::k_archive_path, held.responder());
        // With editing off no setup would start, and the tests below would wait for a download
        // that never comes.
        services::config_store::set_value(*t, "qcEnabled", true);
    }

    std::size_t downloads() const
    {
        return service.requests_to("GET", testing_support::k_archive_path).size();
    }
};

TEST_F(HeldSetup, ARetryWaitsOutItsBackOffOnTheClock)
{
    record_failures(3);
    t.clock.advance(std::chrono::seconds(100));
    auto waiting = qc::ensure_editing_tools(*t);
    EXPECT_FALSE(waiting.setup->running);
    EXPECT_EQ(waiting.setup->retry_in_secs, 140U);
    t.clock.advance(std::chrono::seconds(139));
    // 239 of the 240 s are over, so asking again still starts nothing.
    EXPECT_FALSE(qc::ensure_editing_tools(*t).setup->running);

    t.clock.advance(std::chrono::seconds(1));
    // At exactly 240 s the wait is over: the limit itself already counts as due.
    auto started = qc::ensure_editing_tools(*t);
    ASSERT_TRUE(started.setup);
    EXPECT_TRUE(started.setup->running);
    // The earlier error is cleared when the new try starts, not when it ends, so a user doesn't
    // see an old failure beside a running setup.
    EXPECT_EQ(started.setup->error, std::nullopt);
    EXPECT_EQ(started.setup->retry_in_secs, std::nullopt);
    // These are real seconds: the request comes from the setup in the background, and letting go
    // is of use once it has arrived.
    ASSERT_TRUE(held.asked_within(std::chrono::seconds(20)));
    held.let_go();
    // The record is final only when the background setup has ended. The fixture needs this too,
    // since its service is destroyed before the app in the base.
    ASSERT_TRUE(setup_ended());
    auto after = mp::status_record(*t).snapshot();
    // The count goes on from the three failures written at the start. The 22 in the error is
    // curl's exit code for an HTTP error status.
    EXPECT_EQ(after.failure_count, 4U);
    EXPECT_EQ(after.error, "Couldn't download Python: curl: (22) The requested URL returned error: 404");
    // The fifth try comes 480 s after the fourth failure.
    t.clock.advance(std::chrono::seconds(479));
    // Four failures wait 480 s; 479 gone leave 1.
    EXPECT_EQ(qc::ensure_editing_tools(*t).setup->retry_in_secs, 1U);
}

TEST_F(HeldSetup, TenCallersAtOnceStartOneSetup)
{
    std::vector<std::thread> callers;
    std::atomic<int> saw_running{0};
    for (int i = 0; i < 10; ++i) {
        callers.emplace_back([&] {
            // Each caller must find the setup running, the one that started it and the nine that
            // came too late, so the record has to say so before this call returns.
            auto status = qc::ensure_editing_tools(*t);
            if (status.setup && status.setup->running) {
                ++saw_running;
            }
        });
    }
    // All ten have asked before the download is let go; a straggler could otherwise meet the
    // failed setup and not see it running.
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(saw_running, 10);
    ASSERT_TRUE(held.asked_within(std::chrono::seconds(20)));
    held.let_go();
    ASSERT_TRUE(setup_ended());
    // A second setup would have asked for the archive again or added a second failure. The fake
    // clock stands still, so no retry can account for either.
    EXPECT_EQ(downloads(), 1U);
    EXPECT_EQ(mp::status_record(*t).snapshot().failure_count, 1U);
}

TEST_F(HeldSetup, NoSetupStartsWithEditingOffOrUnderTheOverride)
{
    services::config_store::set_value(*t, "qcEnabled", false);
    EXPECT_FALSE(qc::ensure_editing_tools(*t).setup);
    services::config_store::set_value(*t, "qcEnabled", true);
    // The override lacks torch and so isn't ready, but it belongs to the user: the status names
    // what is missing and no private Python is fetched in its place.
    override_python("torch");
    auto overridden = qc::ensure_editing_tools(*t);
    EXPECT_FALSE(overridden.ok);
    EXPECT_FALSE(overridden.setup);
    EXPECT_FALSE(mp::status_record(*t).snapshot().running);
    // Backs up the line above: a setup that had already ended would also count as not running, but
    // its download would be listed here.
    EXPECT_EQ(downloads(), 0U);
}

TEST(EditingToolsFromNothing, AnEmptyDataFolderGetsTheScriptsAndAReadyPython)
{
    // Declared before the app, so that it is still there when the app is destroyed.
    FakeService service;
    testing_support::ReleaseSigner signer;
    testing_support::PythonArchive archive;
    TempDir hub;
    ::setenv("HF_HUB_CACHE", hub.path().c_str(), 1);
    ::setenv("STAND_IN_PYTHON",
             util::dump_json({{"model", {{"files", testing_support::stand_in_model_files()}}}}).c_str(), 1);
    ::unsetenv("PALOMEX_QC_PYTHON");
    TestApp t(service.origin());
    // Starts the app again over its own folder, this time with the test signer's public key, which
    // the scripts' signature is checked against.
    t.init(TestApp::default_paths(t.root.path()), service.origin(), signer.public_key());
    services::config_store::set_api_key(*t, "key-1");
    services::config_store::set_value(*t, "qcEnabled", true);
    mp::set_config(*t, testing_support::test_python_config(service, archive));
    testing_support::QcBundle bundle;
    bundle.version = "1.0";
    bundle.files = {{"run-qc.py", "print()\n"}, {"qc_worker.py", "print()\n"}};
    testing_support::serve_bundle(service, bundle, signer);
    testing_support::serve_archive(service, archive, testing_support::ArchiveAnswer::whole);

    ASSERT_TRUE(services::qc_scripts::update_scripts(*t));
    EXPECT_EQ(qc::scripts_dir_with(*t, "qc_worker.py"), services::qc_scripts::scripts_root(*t));
    // The first call starts the setup and returns at once, not ready yet.
    EXPECT_FALSE(qc::ensure_editing_tools(*t).ok);
    qc::EditingToolsStatus status;
    // Allows about a minute of real time. A failed setup isn't tried again, because the fake clock
    // never reaches the retry, so the loop would run out and the message below would show the
    // error.
    for (int i = 0; i < 6000 && !status.ok; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        status = qc::ensure_editing_tools(*t);
    }
    ASSERT_TRUE(status.ok) << util::dump_json(qc::to_json(status));
    fs::path python = *t->paths().app_data / "python" / "bin" / "python3";
    EXPECT_EQ(status.path, python.string());
    EXPECT_EQ(read_text(*t->paths().app_data / "python_path.txt"), python.string() + "\n");
    ::unsetenv("HF_HUB_CACHE");
    ::unsetenv("STAND_IN_PYTHON");
}

// A build without the private Python's download settings: Debian's Python with the packages of
// the list is the editing tools' Python.
struct SystemPython : ::testing::Test {
    TempDir dir;
    TestApp t;

    void SetUp() override { ::unsetenv("PALOMEX_QC_PYTHON"); }

    // Tells the app which Python to judge, where to look for the programs and how long the probe
    // may take, then asks through ensure_editing_tools, so that a setup started by mistake would
    // show in the result.
    qc::EditingToolsStatus status_with(const fs::path& python, std::optional<std::string> search_path = {},
                                       std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        qc::SystemEditingTools tools;
        tools.python = python;
        tools.search_path = std::move(search_path);
        tools.probe_limit = limit;
        qc::set_system_editing_tools(*t, tools);
        return qc::ensure_editing_tools(*t);
    }

    // A Python of our own in `folder` (mode `mode`) that answers the probe with `script`.
    fs::path stand_in(const fs::path& folder, const std::string& script,
                      fs::perms mode = fs::perms::owner_all)
    {
        fs::create_directories(folder);
        // The mode is set outright, whatever the umask left, because a folder that others may
        // write in disqualifies the Python inside it.
        fs::permissions(folder, mode);
        fs::path python = folder / "python3";
        write_text(python, "#!/bin/sh\n" + script);
        fs::permissions(python, fs::perms::owner_all);
        return python;
    }
};

TEST_F(SystemPython, DebiansOwnIsReadyAndSaysWhatItIs)
{
    services::config_store::set_value(*t, "qcEnabled", true);
    // Runs against the machine itself, so Debian's Python, its modules and the listed programs
    // have to be installed where this test runs.
    auto status = status_with("/usr/bin/python3");
    ASSERT_TRUE(status.ok) << util::dump_json(qc::to_json(status));
    EXPECT_EQ(status.path, "/usr/bin/python3");
    EXPECT_TRUE(status.missing.empty());
    EXPECT_FALSE(status.setup);
    EXPECT_FALSE(status.install);
    EXPECT_FALSE(status.problem);
    EXPECT_EQ(read_text(*t->paths().app_data / "python_path.txt"), "/usr/bin/python3\n");
    // No setup is started: this build has nothing to set up.
    EXPECT_FALSE(mp::status_record(*t).snapshot().running);

    // Names and versions are gathered in this separate step; ensure_editing_tools leaves the tools
    // empty.
    qc::describe_editing_tools(*t, status);
    ASSERT_TRUE(status.tools);
    std::vector<std::string> names;
    for (const auto& tool : *status.tools) {
        names.push_back(tool.name);
        // A bare upstream version, as "4.6.0", "3.11.2" or "12.57".
        EXPECT_TRUE(!tool.version.empty() && std::isdigit(static_cast<unsigned char>(tool.version[0])) &&
                    tool.version.find_first_of("-+~:") == std::string::npos)
            << tool.name << " " << tool.version;
    }
    // The order counts as well as the names: Python, then its modules, then the programs.
    EXPECT_EQ(names, (std::vector<std::string>{"Python", "OpenCV", "NumPy", "Pillow", "enfuse", "dcraw_emu",
                                               "ExifTool", "tiffcp", "setpriv"}));
}

TEST_F(SystemPython, WhatIsMissingIsNamedByItsDebianPackageWithTheCommandThatInstallsIt)
{
    struct Case {
        const char* name;
        std::string answer; // the stand-in's probe answer; empty: no Python at all
        std::optional<std::string> search_path;
        std::vector<std::string> missing;
        std::string sentence;
    };
    TempDir empty;
    const Case cases[] = {
        {"a Python without OpenCV",
         "echo 3.11.2; echo cv2",
         std::nullopt,
         {"python3-opencv"},
         "The editing tools need python3-opencv, which isn't installed on this computer. To install it: sudo "
         "apt-get install python3-opencv"},
        {"nor NumPy, nor the programs",
         "echo 3.11.2; echo cv2,numpy",
         empty.path().string(),
         {"python3-opencv", "python3-numpy", "enfuse", "libraw-bin", "libimage-exiftool-perl",
          "libtiff-tools", "util-linux"},
         "The editing tools need python3-opencv, python3-numpy, enfuse, libraw-bin, libimage-exiftool-perl, "
         "libtiff-tools and util-linux, which aren't installed on this computer. To install them: sudo "
         "apt-get "
         "install python3-opencv python3-numpy enfuse libraw-bin libimage-exiftool-perl libtiff-tools "
         "util-linux"},
        {"no Python",
         "",
         std::nullopt,
         {"python3", "python3-opencv", "python3-numpy", "python3-pil"},
         "The editing tools need python3, python3-opencv, python3-numpy and python3-pil, which aren't "
         "installed on this computer. To install them: sudo apt-get install python3 python3-opencv "
         "python3-numpy python3-pil"},
    };
    for (const auto& c : cases) {
        fs::path python = c.answer.empty() ? dir / "nowhere" / "python3" : stand_in(dir / c.name, c.answer);
        // A case with a search path looks for the programs in an empty folder and misses them all;
        // the others need them installed on the machine.
        auto status = status_with(python, c.search_path);
        EXPECT_FALSE(status.ok) << c.name;
        EXPECT_EQ(status.missing, c.missing) << c.name;
        EXPECT_EQ(qc::tools_not_ready_sentence(status), c.sentence) << c.name;
        auto json = qc::to_json(status);
        // The question mark makes an absent command fail the comparison, where reading the empty
        // optional would be undefined.
        EXPECT_EQ(json["install"], status.install.value_or("?")) << c.name;
        EXPECT_TRUE(json["tools"].is_null()) << c.name;
        EXPECT_FALSE(fs::exists(*t->paths().app_data / "python_path.txt")) << c.name;
    }
}

TEST_F(SystemPython, APythonThatHangsOrThatOthersCanReplaceNeverQualifies)
{
    // Only links to Debian's own Python, each in a folder of its own.
    auto link_in = [&](const fs::path& folder, fs::perms mode) {
        fs::create_directories(folder);
        fs::permissions(folder, mode);
        fs::create_symlink("/usr/bin/python3", folder / "python3");
        return folder / "python3";
    };
    const fs::perms shared = fs::perms::all;
    // The same link in a private folder qualifies, so the refusals of the two links below come
    // from their folders' modes.
    EXPECT_TRUE(status_with(link_in(dir / "ours", fs::perms::owner_all)).ok);
    struct Case {
        const char* name;
        fs::path python;
        std::string problem;
    };
    const Case cases[] = {
        {"a link planted in a folder anyone may write", link_in(dir / "shared", shared),
         "This machine's Python 3 can be changed by other users, so Palomex won't run the editing tools with "
         "it."},
        {"a link in our folder below one anyone may write",
         link_in(dir / "open" / "ours", fs::perms::owner_all),
         "This machine's Python 3 can be changed by other users, so Palomex won't run the editing tools with "
         "it."},
        {"a probe that hangs", stand_in(dir / "slow", "exec sleep 60\n"),
         "This machine's Python 3 took too long to answer, so the editing tools can't run."},
        {"a probe that fails", stand_in(dir / "broken", "exit 3\n"),
         "This machine's Python 3 couldn't be started, so the editing tools can't run."},
    };
    // The inner folder stays private, but whoever may write in this one could rename it away and
    // put another in its place, so the folders above count too.
    fs::permissions(dir / "open", shared);
    for (const auto& c : cases) {
        auto began = std::chrono::steady_clock::now();
        // The probe gets 300 ms and its script sleeps for 60 s, so a result within the 20 s below
        // shows that the limit ended the wait, not the script.
        auto status = status_with(c.python, std::nullopt, std::chrono::milliseconds(300));
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << c.name;
        EXPECT_FALSE(status.ok) << c.name;
        EXPECT_EQ(status.path, std::nullopt) << c.name;
        EXPECT_EQ(status.problem, c.problem) << c.name;
        EXPECT_EQ(qc::tools_not_ready_sentence(status), c.problem) << c.name;
    }
}

TEST(EditingToolsList, ReadsItsLinesAndNamesTheFirstThatDoesNot)
{
    // Comment lines and blank lines are skipped, runs of spaces part the fields, and the label
    // takes the rest of the line, inner space included.
    auto needs = qc::parse_editing_needs("# kind name package label\n\nmodule cv2 python3-opencv OpenCV\n"
                                         "  program   dcraw_emu  libraw-bin  LibRaw dcraw_emu  \n");
    ASSERT_TRUE(needs);
    ASSERT_EQ(needs->size(), 2u);
    EXPECT_EQ((*needs)[0].kind, qc::EditingNeed::Kind::module);
    EXPECT_EQ((*needs)[1].kind, qc::EditingNeed::Kind::program);
    EXPECT_EQ((*needs)[1].name, "dcraw_emu");
    EXPECT_EQ((*needs)[1].package, "libraw-bin");
    EXPECT_EQ((*needs)[1].label, "LibRaw dcraw_emu");
    for (const char* text : {"module cv2 python3-opencv\n", "library cv2 python3-opencv OpenCV\n"}) {
        // One text lacks its label, the other has an unknown kind. The comment put before them
        // makes the bad line the second, which shows that skipped lines are counted.
        auto bad = qc::parse_editing_needs(std::string("# first\n") + text);
        ASSERT_FALSE(bad) << text;
        EXPECT_TRUE(bad.error().starts_with("line 2 of the editing tools' list doesn't read")) << bad.error();
    }
    // The list this build carries is the one in the source tree, and it reads.
    EXPECT_EQ(qc::editing_tools_list_text(),
              read_text(fs::path(PALOMEX_SOURCE_DIR) / "resources" / "editing-tools.txt"));
    EXPECT_TRUE(qc::parse_editing_needs(qc::editing_tools_list_text()));
}

} // namespace
