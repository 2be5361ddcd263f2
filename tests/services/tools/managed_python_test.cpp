// The private Python's setup against a small CPython archive on the fake service: real curl and
// tar, the stand-in interpreter inside the archive playing pip, the model download and the
// import check.
#include "services/tools/managed_python.hpp"
#include "services/updates/update_signature.hpp"
#include "support/editing_tools_fixtures.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/update_feed.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
namespace mp = services::managed_python;
using testing_support::ArchiveAnswer;
using testing_support::FakeService;
using testing_support::PythonArchive;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

// Builds the failed status that a test compares with the setup's result, so the whole sentence has
// to match and not just the fact of failing.
util::Status failure(std::string sentence)
{
    return util::Status(util::fail(std::move(sentence)));
}

struct PythonSetup : ::testing::Test {
    FakeService service;
    PythonArchive archive;
    TestApp t;
    TempDir hub;
    TempDir temp;
    TempDir runs;
    fs::path data;
    fs::path work;
    // Members are initialised in the order they are declared: this path needs `runs`, and the
    // config below needs the service and the archive, so those have to stay above.
    fs::path record = runs / "stand-in.jsonl";
    mp::ManagedPythonConfig config = testing_support::test_python_config(service, archive);

    void SetUp() override
    {
        data = *t->paths().app_data;
        work = data / "python-setup";
        ::setenv("HF_HUB_CACHE", hub.path().c_str(), 1);
        ::unsetenv("HF_HOME");
        ::setenv("TMPDIR", temp.path().c_str(), 1);
        // What the setup's clean environment takes away must not reach its Python.
        ::setenv("PYTHONPATH", "/elsewhere", 1);
        ::setenv("PIP_INDEX_URL", "http://127.0.0.1:9/simple", 1);
        // Even a test without a scenario of its own needs the variable, as it also tells the
        // interpreter where to record its runs.
        stand_in(util::Json::object());
        mp::set_config(*t, config);
    }

    // The variables belong to the whole process and would otherwise reach the tests that follow in
    // it.
    void TearDown() override
    {
        for (const char* name :
             {"HF_HUB_CACHE", "TMPDIR", "PYTHONPATH", "PIP_INDEX_URL", "STAND_IN_PYTHON"}) {
            ::unsetenv(name);
        }
    }

    // What the stand-in interpreter does this time; it always records its runs.
    void stand_in(util::Json scenario)
    {
        // A scenario replaces the previous one whole. The record's path and the model's files are
        // added here, so a test names just what should go wrong; other keys it gave under "model"
        // are kept.
        scenario["record"] = record.string();
        if (!scenario.contains("model")) {
            scenario["model"] = util::Json::object();
        }
        scenario["model"]["files"] = testing_support::stand_in_model_files();
        ::setenv("STAND_IN_PYTHON", util::dump_json(scenario).c_str(), 1);
    }

    // Runs the setup in the calling thread and returns when it has ended. A test may pass a rename
    // of its own to make one particular move fail.
    util::Status setup(const services::RenamePath& rename = services::rename_path)
    {
        return mp::setup_managed_python(*t, rename);
    }

    mp::ManagedPythonStatus record_now() { return mp::status_record(*t).snapshot(); }

    std::vector<testing_support::RecordedRequest> archive_requests() const
    {
        return service.requests_to("GET", testing_support::k_archive_path);
    }

    fs::path model() const { return hub / "models--nvidia--segformer-b4-finetuned-ade-512-512"; }
};

TEST_F(PythonSetup, FromTheArchiveToAReadyPythonInTheCleanEnvironment)
{
    testing_support::serve_archive(service, archive, ArchiveAnswer::whole);
    testing::internal::CaptureStderr();
    auto done = setup();
    std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << done.error() << logged;

    fs::path python = data / "python" / "bin" / "python3";
    EXPECT_TRUE(fs::is_regular_file(python));
    // The stamp is the digest of the lock that was installed; managed_python_up_to_date compares
    // the two to tell whether this Python still fits the build.
    EXPECT_EQ(read_text(data / "python" / ".palomex-lock"), mp::lock_digest(*t));
    EXPECT_TRUE(mp::managed_python_up_to_date(*t));
    EXPECT_EQ(read_text(data / "python_path.txt"), python.string() + "\n");
    EXPECT_FALSE(fs::exists(work));
    EXPECT_FALSE(fs::exists(data / "python.old"));
    EXPECT_NE(logged.find("[managed_python] ready at " + (data / "python").string() + "\n"),
              std::string::npos);
    // The step logs lived in a private folder of the setup's own, gone with it.
    EXPECT_TRUE(testing_support::files_in(temp.path()).empty());
    EXPECT_EQ(archive_requests().size(), 1U);
    // A success leaves the last step and the full count in the record instead of clearing them.
    EXPECT_EQ(record_now().step, "Checking");
    EXPECT_EQ(record_now().done_bytes, mp::k_total_bytes);

    // pip, the model and the check each ran on the unpacked Python, in that order, cleaned and
    // isolated.
    auto ran = testing_support::recorded_runs(record);
    ASSERT_EQ(ran.size(), 3U);
    // The arguments are compared whole and in order. --require-hashes makes pip refuse a package
    // whose digest isn't in the lock, and both the cache and the lock lie in the work folder, so
    // they go away with it.
    std::vector<std::string> pip = {"-I",
                                    "-m",
                                    "pip",
                                    "install",
                                    "--disable-pip-version-check",
                                    "--no-input",
                                    "--no-warn-script-location",
                                    "--progress-bar",
                                    "off",
                                    "--prefer-binary",
                                    "--require-hashes",
                                    "--cache-dir",
                                    (work / "pip-cache").string(),
                                    "-r",
                                    (work / "requirements.lock").string()};
    EXPECT_EQ(ran[0]["argv"], util::Json(pip));
    // Index 2 is the program text, after -I and -c. The revision is pinned, so a later change to
    // the model's repository doesn't alter what is fetched.
    EXPECT_EQ(ran[1]["argv"][2],
              "from huggingface_hub import snapshot_download\n"
              "snapshot_download(\"nvidia/segformer-b4-finetuned-ade-512-512\", revision=\"" +
                  config.model_revision +
                  "\",\n"
                  "allow_patterns=['config.json', 'preprocessor_config.json', 'pytorch_model.bin'])");
    EXPECT_EQ(ran[2]["argv"], util::Json::array({"-I", "-c",
                                                 "import cv2, numpy, PIL, scipy, rawpy, torch, transformers, "
                                                 "anthropic, pymobiledevice3"}));
    for (const auto& run : ran) {
        // A null means that the variable wasn't set in the child. SetUp gave PYTHONPATH and
        // PIP_INDEX_URL values, so finding them null shows that they were taken away, not merely
        // absent.
        EXPECT_EQ(run["env"], util::Json({{"PYTHONNOUSERSITE", "1"},
                                          {"PIP_CONFIG_FILE", "/dev/null"},
                                          {"PYTHONPATH", nullptr},
                                          {"PYTHONHOME", nullptr},
                                          {"PIP_REQUIRE_VIRTUALENV", nullptr},
                                          {"PIP_INDEX_URL", nullptr}}));
    }
    // The model landed in the hub cache HF_HUB_CACHE names.
    EXPECT_TRUE(fs::exists(model() / "snapshots" / config.model_revision / "pytorch_model.bin"));
}

TEST_F(PythonSetup, ADownloadCutShortIsResumedByTheNextSetup)
{
    std::size_t part = archive.bytes.size() / 2;
    testing_support::serve_archive(service, archive, ArchiveAnswer::cut_first, part);
    auto first = setup();
    ASSERT_FALSE(first);
    // 18 is curl's exit code for a transfer that ended before its announced length.
    EXPECT_TRUE(first.error().starts_with("Couldn't download Python: curl: (18) ")) << first.error();
    // The half that arrived stays on disk after the failure; its size is where the next setup goes
    // on.
    EXPECT_EQ(fs::file_size(work / "cpython.tar.gz"), part);
    EXPECT_EQ(record_now().step, "Downloading Python");
    EXPECT_EQ(record_now().done_bytes, part);

    ASSERT_TRUE(setup());
    auto asked = archive_requests();
    ASSERT_EQ(asked.size(), 2U);
    // Bytes are counted from 0, so the size of the partial file is also the first byte still
    // needed: a file of 1000 bytes holds 0 to 999 and asks for 1000 onwards.
    EXPECT_EQ(asked[1].header("Range"), "bytes=" + std::to_string(part) + "-");
    EXPECT_TRUE(mp::managed_python_up_to_date(*t));
}

TEST_F(PythonSetup, APartialDownloadStartsOverWhenTheServerIgnoresTheRange)
{
    std::size_t part = archive.bytes.size() / 2;
    testing_support::serve_archive(service, archive, ArchiveAnswer::cut_first_then_no_ranges, part);
    ASSERT_FALSE(setup());
    ASSERT_EQ(fs::file_size(work / "cpython.tar.gz"), part);

    testing::internal::CaptureStderr();
    auto resumed = setup();
    std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_TRUE(mp::managed_python_up_to_date(*t));
    auto asked = archive_requests();
    // The three are the cut download, the try to resume it, and the fetch from the start, which
    // carries no Range. The last two both belong to the second setup, so the user needn't start a
    // third.
    ASSERT_EQ(asked.size(), 3U);
    EXPECT_EQ(asked[1].header("Range"), "bytes=" + std::to_string(part) + "-");
    EXPECT_EQ(asked[2].header("Range"), std::nullopt);
    EXPECT_NE(said.find("[managed_python] the server can't resume the Python download; it starts over\n"),
              std::string::npos)
        << said;
}

TEST_F(PythonSetup, ADownloadLargerThanTheArchiveIsStoppedAtItsSizeAndRemoved)
{
    const std::string too_large = "The Python download was larger than its " +
                                  std::to_string(archive.bytes.size()) +
                                  " bytes, so it was stopped. It will be fetched again.";
    // One answer runs past the archive's size and the other never ends, so the setup can't wait
    // for the transfer to finish before it judges the length.
    for (auto answer : {ArchiveAnswer::oversized, ArchiveAnswer::endless}) {
        testing_support::serve_archive(service, archive, answer);
        // What curl writes is watched as it goes: never a byte past the archive's size.
        std::uintmax_t largest = 0;
        std::atomic<bool> done{false};
        std::thread watch([&] {
            while (!done) {
                std::error_code ec;
                auto size = fs::file_size(work / "cpython.tar.gz", ec);
                // When the file isn't there, file_size returns the largest possible number with
                // the error set; without the test on `ec` that number would become the maximum.
                largest = std::max(largest, ec ? 0 : size);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        auto result = setup();
        done = true;
        // The watching thread alone writes `largest`, and it is read only after this join, so it
        // needs no atomic.
        watch.join();
        EXPECT_EQ(result, failure(too_large)) << static_cast<int>(answer);
        EXPECT_LE(largest, archive.bytes.size()) << static_cast<int>(answer);
        // A file left at the full size would pass for a complete download in the next setup, so it
        // is removed and not kept for resuming.
        EXPECT_FALSE(fs::exists(work / "cpython.tar.gz")) << static_cast<int>(answer);
        EXPECT_FALSE(fs::exists(data / "python")) << static_cast<int>(answer);
    }
    // A server that sends the archive as it is gets it installed.
    testing_support::serve_archive(service, archive, ArchiveAnswer::whole);
    ASSERT_TRUE(setup());
    EXPECT_TRUE(mp::managed_python_up_to_date(*t));
}

TEST_F(PythonSetup, ADamagedArchiveIsDeletedAndFetchedAgain)
{
    testing_support::serve_archive(service, archive, ArchiveAnswer::damaged);
    EXPECT_EQ(setup(), failure("The Python download was damaged. It will be fetched again."));
    EXPECT_FALSE(fs::exists(work / "cpython.tar.gz"));
    // The download counts as done before its checksum is judged. A finished archive stands for the
    // whole share k_python_bytes, however small the test's own is.
    EXPECT_EQ(record_now().done_bytes, mp::k_python_bytes);

    testing_support::serve_archive(service, archive, ArchiveAnswer::whole);
    ASSERT_TRUE(setup());
    EXPECT_EQ(archive_requests().size(), 2U);
    // No Range, because the damaged file was deleted and there is nothing to go on from.
    EXPECT_EQ(archive_requests()[1].header("Range"), std::nullopt);
}

TEST_F(PythonSetup, ACompleteArchiveIsNotFetchedAndALargerOneIsFetchedAnew)
{
    testing_support::serve_archive(service, archive, ArchiveAnswer::whole);
    // A file of the right size and digest put there beforehand is taken as the finished download,
    // so the setup goes straight to unpacking.
    write_text(work / "cpython.tar.gz", archive.bytes);
    ASSERT_TRUE(setup());
    EXPECT_TRUE(archive_requests().empty());

    // One byte too many can't be mended by asking for more bytes, so the file is dropped and the
    // request below starts from the beginning.
    write_text(work / "cpython.tar.gz", archive.bytes + "x");
    fs::remove_all(data / "python");
    ASSERT_TRUE(setup());
    ASSERT_EQ(archive_requests().size(), 1U);
    EXPECT_EQ(archive_requests()[0].header("Range"), std::nullopt);
}

TEST_F(PythonSetup, AFailedStepIsNamedWithItsDetail)
{
    // This is 7 + 400 = 407 characters long; the sentence keeps the first 300, the prefix and 293
    // letters.
    std::string long_error = "ERROR: " + std::string(400, 'e');
    struct Case {
        const char* name;
        util::Json scenario;
        // Named like the function above: in the loop, failure(...) is the function and c.failure
        // is this text.
        std::string failure;
        std::string step;
        std::uint64_t done;
    };
    // The last line with ERROR wins over a note that comes after it; without one the last line
    // that isn't blank is used, trimmed. The byte count tells how far a setup came: during pip's
    // downloads it grows beyond k_python_bytes, once they are over it is k_tools_bytes, and at the
    // check it is the total.
    const Case cases[] = {
        {"pip's last ERROR line, cut",
         {{"pip", {{"fail_lines", {"ERROR: first", long_error, "a note after it"}}}}},
         "Couldn't install the editing tools: " + long_error.substr(0, 300),
         "Downloading editing tools",
         mp::k_python_bytes + 4096},
        {"pip's last line without one",
         {{"pip", {{"fail_lines", {"something went wrong", "  the last words  ", ""}}}}},
         "Couldn't install the editing tools: the last words",
         "Downloading editing tools",
         mp::k_python_bytes + 4096},
        {"pip past its downloads",
         {{"pip",
           {{"fail_after_installing", true}, {"cache_bytes", 10}, {"fail_lines", {"ERROR: disk full"}}}}},
         "Couldn't install the editing tools: ERROR: disk full",
         "Installing editing tools",
         mp::k_tools_bytes},
        {"the model step",
         {{"model", {{"program", "something else"}}}},
         "Couldn't download the sky model: ERROR: unexpected program: from huggingface_hub import "
         "snapshot_download",
         "Downloading the sky model",
         mp::k_tools_bytes},
        {"the import check",
         {{"check", {{"fail", "ModuleNotFoundError: No module named 'torch'"}}}},
         "Couldn't check the editing tools: ModuleNotFoundError: No module named 'torch'",
         "Checking",
         mp::k_total_bytes},
    };
    testing_support::serve_archive(service, archive, ArchiveAnswer::whole);
    for (const auto& c : cases) {
        stand_in(c.scenario);
        EXPECT_EQ(setup(), failure(c.failure)) << c.name;
        EXPECT_EQ(record_now().step, c.step) << c.name;
        EXPECT_EQ(record_now().done_bytes, c.done) << c.name;
        EXPECT_FALSE(fs::exists(data / "python")) << c.name;
        // The work folder outlives a failure, unlike the half-made Python, so the next case can go
        // on from the archive in it.
        EXPECT_TRUE(fs::exists(work)) << c.name;
    }
}

TEST_F(PythonSetup, TheDownloadAndTheUnpackingFailWithTheirOwnWords)
{
    testing_support::serve_archive(service, archive, ArchiveAnswer::missing);
    EXPECT_EQ(setup(), failure("Couldn't download Python: curl: (22) The requested URL returned error: 404"));

    testing_support::serve_archive(service, archive, ArchiveAnswer::whole);
    auto silent_tar = config;
    // This program fails without printing a word, so nothing follows the colon in the sentence.
    silent_tar.tar = "/bin/false";
    mp::set_config(*t, silent_tar);
    EXPECT_EQ(setup(), failure("Couldn't unpack Python: "));

    PythonArchive empty;
    empty.bytes =
        testing_support::make_package({testing_support::PackageEntry::file("python/README", "no python\n")});
    // The digest is taken from the new bytes, so that this archive passes the checksum and the
    // setup gets as far as looking for the interpreter.
    empty.sha256 = services::updater::sha256_hex(empty.bytes);
    FakeService other;
    testing_support::serve_archive(other, empty, ArchiveAnswer::whole);
    mp::set_config(*t, testing_support::test_python_config(other, empty));
    // The folder still holds the other archive, which isn't the one this config describes.
    fs::remove_all(work);
    EXPECT_EQ(setup(), failure("The Python download didn't contain bin/python3"));
}

TEST_F(PythonSetup, ModelFilesThatAreNotThePinnedOnesAreRemovedAndFailTheStep)
{
    testing_support::serve_archive(service, archive, ArchiveAnswer::whole);
    auto wrong = config;
    // One wrong digest is enough: the loop below expects all the pinned files to be gone, not just
    // the one that failed.
    wrong.model_files[2].second = std::string(64, '0');
    mp::set_config(*t, wrong);
    EXPECT_EQ(setup(), failure("Couldn't download the sky model: the model files failed their checksum"));
    fs::path snapshot = model() / "snapshots" / config.model_revision;
    for (const auto& [name, digest] : config.model_files) {
        // symlink_status looks at the entry itself. A link whose target had been deleted would
        // count as absent with a plain exists, and a leftover would go unnoticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(snapshot / name))) << name;
    }
    // The files in the snapshot are links into this folder, so the contents have to go as well, or
    // the bad copy would remain in the cache for the next try.
    EXPECT_TRUE(testing_support::files_in(model() / "blobs").empty());
    EXPECT_FALSE(fs::exists(data / "python"));
}

TEST_F(PythonSetup, ANewPythonSendsTheOldAsideUntilTheNextSetup)
{
    testing_support::serve_archive(service, archive, ArchiveAnswer::whole);
    // A Python without a stamp isn't up to date, so the setup builds a new one and has to move
    // this one out of the way.
    write_text(data / "python" / "bin" / "python3", "the old one");
    ASSERT_TRUE(setup());
    EXPECT_EQ(read_text(data / "python.old" / "bin" / "python3"), "the old one");
    EXPECT_NE(read_text(data / "python" / "bin" / "python3"), "the old one");

    // The next setup clears the old one first, whatever becomes of it.
    stand_in({{"check", {{"fail", "broken"}}}});
    // The setup fails only at its last check, yet the old copy is gone, because it was cleared at
    // the start and not after a success.
    EXPECT_FALSE(setup());
    EXPECT_FALSE(fs::exists(data / "python.old"));
}

TEST_F(PythonSetup, AFailedFinalRenamePutsTheOldPythonBack)
{
    testing_support::serve_archive(service, archive, ArchiveAnswer::whole);
    write_text(data / "python" / "bin" / "python3", "the old one");
    auto refuse_new = [&](const fs::path& from, const fs::path& to) {
        // Refuses only the move of the finished Python out of the stage. The moves of the old one,
        // aside and back again, go through the real rename.
        if (from == work / "stage" / "python") {
            return std::make_error_code(std::errc::permission_denied);
        }
        return services::rename_path(from, to);
    };
    EXPECT_EQ(setup(refuse_new), failure("Couldn't put Python in place: Permission denied"));
    EXPECT_EQ(read_text(data / "python" / "bin" / "python3"), "the old one");
    EXPECT_FALSE(fs::exists(data / "python.old"));
    // The archive is kept after the refusal, so another try needn't download it again.
    EXPECT_TRUE(fs::exists(work / "cpython.tar.gz"));
}

TEST_F(PythonSetup, KilledMidDownloadThenStartedAgainItGoesOnFromTheWorkFolder)
{
    std::size_t part = archive.bytes.size() / 3;
    testing_support::serve_archive(service, archive, ArchiveAnswer::stall_first, part);
    fs::path root = t.root.path();
    pid_t child = ::fork();
    if (child == 0) {
        // Another process over the same data folder, killed part way.
        TestApp again(TestApp::default_paths(root));
        mp::set_config(*again, config);
        (void)mp::setup_managed_python(*again);
        // Leaves without running destructors or exit handlers, so that the child doesn't clear
        // away folders the parent is still using.
        std::_Exit(0);
    }
    // A failed fork gives -1, and a kill sent to -1 reaches every process the user may signal, so
    // the test must stop here.
    ASSERT_GT(child, 0);
    // Killed once some of the archive is on disk.
    fs::path partial = work / "cpython.tar.gz";
    std::uintmax_t written = 0;
    for (int i = 0; i < 2000 && written == 0; ++i) {
        std::error_code ec;
        written = fs::file_size(partial, ec);
        // On an error file_size gives a huge number, not 0, which would end the loop as though
        // something had been written.
        written = ec ? 0 : written;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_GT(written, 0U) << "the first setup never got part of the archive";
    // Read again once the child has ended, since more may have arrived between the last look and
    // the kill. The server stalls after `part` bytes, so the file can't be larger than that.
    written = fs::file_size(partial);
    EXPECT_LE(written, part);

    ASSERT_TRUE(setup());
    auto asked = archive_requests();
    ASSERT_EQ(asked.size(), 2U);
    // The second setup shares nothing with the first but the folder on disk, and still goes on
    // from the very byte the killed one reached.
    EXPECT_EQ(asked[1].header("Range"), "bytes=" + std::to_string(written) + "-");
    EXPECT_TRUE(mp::managed_python_up_to_date(*t));
}

TEST_F(PythonSetup, TheWorkFolderAndTheStepLogArePrivateAndNoPlantedLinkIsFollowed)
{
    // A link planted where the work folder goes leads nowhere the setup writes.
    fs::path planted = runs / "planted";
    fs::create_directories(planted);
    fs::create_directories(data);
    fs::create_directory_symlink(planted, work);
    // Held in an optional so that the test can destroy it in mid-download and so end the stall.
    std::optional<FakeService> stalling(std::in_place);
    testing_support::serve_archive(*stalling, archive, ArchiveAnswer::stall_first, 1000);
    mp::set_config(*t, testing_support::test_python_config(*stalling, archive));
    // The setup blocks until the stall ends, so it needs a thread of its own. It is bound to fail,
    // and its result isn't of interest.
    std::thread running([&] { (void)setup(); });

    // While the download hangs, its log lies in a folder of the setup's own.
    std::vector<std::string> made;
    for (int i = 0; i < 2000 && made.empty(); ++i) {
        made = testing_support::files_in(temp.path());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(made.size(), 1U);
    EXPECT_TRUE(made[0].starts_with("palomex-python-setup-")) << made[0];
    auto mode = [](const fs::path& p) {
        // lstat describes a link itself and doesn't follow it. The mask 07777 keeps the setuid,
        // setgid and sticky bits too, so the comparisons below exclude them as well.
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(temp / made[0]), 0700U);
    // The folder is made before the log in it.
    const std::string log = "palomex-python-setup-" + std::to_string(::getpid()) + ".log";
    // The folder can be seen a moment before its log, so the test waits for the file before it
    // lists the folder.
    ASSERT_TRUE(testing_support::appears(temp / made[0] / log));
    EXPECT_EQ(testing_support::files_in(temp / made[0]), std::vector<std::string>{log});
    EXPECT_EQ(mode(temp / made[0] / log), 0600U);
    // Without its server the waiting curl fails and the setup returns; joining first would wait on
    // the stall.
    stalling.reset();
    running.join();

    // The link was replaced by a real folder with mode 0700. The check on `planted` below shows
    // that nothing had been written through the link before.
    EXPECT_FALSE(fs::is_symlink(work));
    EXPECT_EQ(mode(work), 0700U);
    EXPECT_TRUE(testing_support::files_in(planted).empty());
    EXPECT_TRUE(testing_support::files_in(temp.path()).empty());
}

TEST_F(PythonSetup, ABuildWithoutTheDownloadSettingsSaysSo)
{
    mp::set_config(*t, mp::built_in_config());
    // The setup gives up before any request goes out, as the fake service confirms below.
    EXPECT_EQ(setup(),
              failure("This copy of Palomex was built without the editing tools' download settings."));
    EXPECT_TRUE(service.requests().empty());
}

TEST(ManagedPython, TheBuildNamesTheModelAndTheProgramsTheSetupRuns)
{
    auto config = mp::built_in_config();
    // The model has to be named as owner/name, with one slash between two plain words.
    EXPECT_TRUE(std::regex_match(config.model_repo, std::regex("[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+")))
        << config.model_repo;
    for (const auto& program : {config.curl, config.tar}) {
        // An absolute path is run as it stands, so the PATH of whoever starts the app has no say
        // in which curl or tar is used.
        EXPECT_TRUE(fs::path(program).is_absolute()) << program;
        EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;
    }
}

TEST_F(PythonSetup, TheSetupThreadRecordsHowItEnded)
{
    testing_support::serve_archive(service, archive, ArchiveAnswer::missing);
    testing::internal::CaptureStderr();
    // Called directly, not in a thread, so the record is final when it returns.
    mp::setup_thread(*t);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[managed_python] setup failed: Couldn't download Python: curl: (22) "),
              std::string::npos);
    auto failed = record_now();
    EXPECT_FALSE(failed.running);
    EXPECT_EQ(failed.failure_count, 1U);
    // An exact comparison works because the fake clock moves only when a test advances it.
    EXPECT_EQ(failed.last_failure, t.clock.steady_now());
    ASSERT_TRUE(failed.error);
    EXPECT_TRUE(failed.error->starts_with("Couldn't download Python: "));

    testing_support::serve_archive(service, archive, ArchiveAnswer::whole);
    // This runs at once although the clock hasn't moved since the failure: the wait between tries
    // is kept by ensure_editing_tools, not here.
    mp::setup_thread(*t);
    auto ready = record_now();
    // One success wipes the count, the error and the time of the failure, so a later failure
    // begins again with the shortest wait.
    EXPECT_EQ(ready.failure_count, 0U);
    EXPECT_EQ(ready.error, std::nullopt);
    EXPECT_EQ(ready.last_failure, std::nullopt);
    EXPECT_EQ(ready.done_bytes, mp::k_total_bytes);
}

TEST(ManagedPython, IsUpToDateOnlyWithItsProgramAndTheStampOfThisLock)
{
    TestApp t;
    fs::path dir = *t->paths().app_data / "python";
    std::string digest = mp::lock_digest(*t);
    struct Case {
        const char* name;
        bool program;
        std::optional<std::string> stamp;
        bool up_to_date;
    };
    // Both halves are needed, the program at bin/python3 and a stamp equal to this lock's digest.
    // A line feed after the stamp is ignored. The program isn't run, so any file will do here.
    const Case cases[] = {
        {"nothing", false, std::nullopt, false},
        {"no stamp", true, std::nullopt, false},
        {"another lock's stamp", true, std::string(64, 'f'), false},
        {"the stamp", true, digest, true},
        {"the stamp and a line feed", true, digest + "\n", true},
        {"a stamp without its program", false, digest, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        if (c.program) {
            write_text(dir / "bin" / "python3", "#!/bin/sh\n");
        }
        if (c.stamp) {
            write_text(dir / ".palomex-lock", *c.stamp);
        }
        EXPECT_EQ(mp::managed_python_up_to_date(*t), c.up_to_date) << c.name;
    }
}

TEST(ManagedPython, ThePythonPathIsWrittenWholeAndOnlyWhenItChanges)
{
    TestApp t;
    fs::path file = *t->paths().app_data / "python_path.txt";
    mp::write_python_path(*t, "/opt/python/bin/python3");
    EXPECT_EQ(read_text(file), "/opt/python/bin/python3\n");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    mp::write_python_path(*t, "/opt/python/bin/python3");
    struct stat same {};
    ASSERT_EQ(::stat(file.c_str(), &same), 0);
    // The same inode shows that the second call left the file alone: a new file moved into its
    // place would usually have another number.
    EXPECT_EQ(same.st_ino, before.st_ino);
    mp::write_python_path(*t, "/other/python3");
    EXPECT_EQ(read_text(file), "/other/python3\n");
    // The new text goes through a temporary file, and none may be left behind in the data folder.
    for (const auto& name : testing_support::files_in(file.parent_path())) {
        EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
}

TEST(ManagedPython, TheHubCacheFollowsTheVariables)
{
    TestApp t;
    ::setenv("HF_HUB_CACHE", "/hub/cache", 1);
    ::setenv("HF_HOME", "/hf/home", 1);
    // HF_HUB_CACHE names the cache itself and wins; HF_HOME names a folder above it, so "hub" is
    // added. With neither, the place is taken from the home folder in the app's own paths.
    EXPECT_EQ(mp::hf_hub_cache(*t), "/hub/cache");
    ::unsetenv("HF_HUB_CACHE");
    EXPECT_EQ(mp::hf_hub_cache(*t), "/hf/home/hub");
    ::unsetenv("HF_HOME");
    EXPECT_EQ(mp::hf_hub_cache(*t), *t->paths().home / ".cache/huggingface/hub");
}

TEST(ManagedPython, AFolderMeasuresItsRegularFilesWithoutFollowingLinks)
{
    TempDir dir;
    write_text(dir / "a", std::string(10, 'a'));
    write_text(dir / "sub" / "b", std::string(5, 'b'));
    TempDir outside;
    write_text(outside / "big", std::string(1000, 'x'));
    fs::create_symlink(outside / "big", dir / "link");
    fs::create_directory_symlink(outside.path(), dir / "folder-link");
    // The regular files give 10 + 5 = 15. Following the link to the file would add 1000, and
    // following the one to the folder another 1000.
    EXPECT_EQ(mp::dir_size(dir.path()), 15U);
    // A folder that isn't there measures 0 and is no error, so progress can be measured before a
    // step has made its folder.
    EXPECT_EQ(mp::dir_size(dir / "missing"), 0U);
}

TEST(ManagedPython, AFailedStepIsNamedByItsLastTellingLine)
{
    struct Case {
        const char* log;
        const char* detail;
        const char* last_line;
    };
    // The two differ only in the first case: the detail prefers the last ERROR line, while the
    // last line is simply the last that isn't blank. Both come trimmed, and empty output gives an
    // empty text.
    const Case cases[] = {
        {"Collecting a\nERROR: one\nERROR: two\nnote\n", "ERROR: two", "note"},
        {"  curl: (6) Could not resolve host  \n\n", "curl: (6) Could not resolve host",
         "curl: (6) Could not resolve host"},
        {"plain words\n  \n", "plain words", "plain words"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mp::failure_detail(c.log), c.detail) << c.log;
        EXPECT_EQ(mp::last_output_line(c.log), c.last_line) << c.log;
    }
    // 400 characters are cut to 300, so one endless line of output can't flood a sentence.
    EXPECT_EQ(mp::last_output_line(std::string(400, 'x')), std::string(300, 'x'));
}

TEST(RequirementsLock, IsPipsHashCheckingFormWithTheNamedPinsAndIsTheOneBuiltIn)
{
    std::string lock = read_text(fs::path(PALOMEX_SOURCE_DIR) / "resources" / "requirements.lock");
    // The loop below relies on this: without a final line feed the last find would return npos,
    // npos + 1 wraps to 0, and the loop would start over forever.
    ASSERT_TRUE(lock.ends_with("\n"));
    std::vector<std::string> all;
    std::size_t start = 0;
    while (start < lock.size()) {
        std::size_t end = lock.find('\n', start);
        all.push_back(lock.substr(start, end - start));
        start = end + 1;
    }
    // Two comment lines, one blank line and at least the ten pins named below make 13.
    ASSERT_GE(all.size(), 13U);
    EXPECT_TRUE(all[0].starts_with("# "));
    EXPECT_TRUE(all[1].starts_with("# "));
    EXPECT_EQ(all[2], "");
    // One package to a line, with an exact version and one sha256 digest of 64 hex digits. A range
    // such as >= or a line without a hash doesn't match.
    const std::regex pin("[A-Za-z0-9_.-]+==[0-9][A-Za-z0-9.]* --hash=sha256:[0-9a-f]{64}");
    std::set<std::string> pins;
    for (std::size_t i = 3; i < all.size(); ++i) {
        EXPECT_TRUE(std::regex_match(all[i], pin)) << all[i];
        // Cuts the digest off for the search below: "scipy==1.13.1 --hash=..." is kept as
        // "scipy==1.13.1".
        pins.insert(all[i].substr(0, all[i].find(" --hash")));
    }
    for (const char* named : {"anthropic==0.77.1", "huggingface_hub==0.36.2", "numpy==2.0.2",
                              "opencv-python-headless==5.0.0.93", "pillow==11.3.0", "pymobiledevice3==7.8.3",
                              "rawpy==0.27.1", "scipy==1.13.1", "torch==2.8.0", "transformers==4.55.4"}) {
        EXPECT_TRUE(pins.contains(named)) << named;
    }
    // Compared byte for byte, so a program built before the lock was edited fails here.
    EXPECT_EQ(mp::built_in_config().lock_text, lock);
    TestApp t;
    // The digest covers the whole text, comments included, so any edit to the lock makes Pythons
    // already installed out of date.
    EXPECT_EQ(mp::lock_digest(*t), services::updater::sha256_hex(lock));
}

} // namespace
