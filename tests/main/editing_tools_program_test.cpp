// The editing tools through the real program: the program folder with its shipped QC scripts,
// the private Python set up from nothing, the warm worker stopped on quit, and the QC-script
// bundle from the fake-service program.
#include "services/app/config_store.hpp"
#include "services/tools/qc_scripts.hpp"
#include "support/editing_tools_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/fake_service_process.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/update_feed.hpp"
#include "util/process.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
using testing_support::appears;
using testing_support::k_home_data;
using testing_support::PalomexProcess;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// The relative paths of every file under a folder, sorted.
std::vector<std::string> files_below(const fs::path& folder)
{
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            // Paths are taken relative to the folder so that two copies under different roots give
            // equal lists. Folders are left out, so an empty one makes no difference to a
            // comparison.
            out.push_back(fs::relative(entry.path(), folder).string());
        }
    }
    // The directory iterator promises no order; unsorted, two equal trees could compare as
    // different.
    std::sort(out.begin(), out.end());
    return out;
}

// Runs the install script into a temporary home, starts the program from where it was installed,
// and follows the scripts from there to the plugin in a separate Lightroom home.
TEST(EditingToolsProgram, AnInstalledProgramFolderFindsItsQcScriptsAndInstallsItsPlugin)
{
    TempDir home;
    TempDir lightroom_home;
    TempDir source;
    // The scripts as they are shipped; until the shipped run-qc.py is among them a stand-in of
    // it is shipped in this copy, so that the search through the folder is seen to find one.
    fs::copy(fs::path(PALOMEX_SOURCE_DIR) / "scripts", source / "scripts", fs::copy_options::recursive);
    fs::path shipped = source / "scripts" / "photo-qc";
    // Byte code another test's Python left in the source tree is not shipped.
    fs::remove_all(shipped / "__pycache__");
    if (!fs::exists(shipped / "run-qc.py")) {
        testing_support::put_fake_script(shipped, "run-qc.py");
    }
    util::ProcessOptions install;
    install.program = (source / "scripts" / "install-program.sh").string();
    install.args = {PALOMEX_BINARY_DIR};
    // The script installs below HOME, so this keeps it to the temporary home, where the program
    // folder is looked for next.
    install.env = {{"HOME", home.path().string()}};
    install.timeout = std::chrono::seconds(120);
    auto installed = util::run_process(install);
    // A script that could not be run has no result to read, so the message is then the error
    // itself; otherwise it is what the script wrote to stderr.
    ASSERT_TRUE(installed && installed->success()) << (installed ? installed->err : installed.error());

    fs::path folder = home / ".local/opt/palomex";
    fs::path carried = folder / "bin/_up_/_up_/scripts/photo-qc";
    // This compares names, not contents: a script missing from the installed folder fails it, and
    // so does a stray one.
    EXPECT_EQ(files_below(carried), files_below(shipped));

    // Written before the program starts, so that the setting is already there when it comes up.
    write_text(home.path() / k_home_data / "palomex-ingest.json", R"({"qcEnabled": true})");
    PalomexProcess palomex(home.path(), {{"PALOMEX_LR_HOME", lightroom_home.path().string()}}, {},
                           folder / "palomex");
    // The file is written by the running program, so it is waited for before it is read; if it
    // never comes, the program's stderr says more than the missing file.
    ASSERT_TRUE(appears(home.path() / k_home_data / "scripts_dir.txt")) << palomex.stderr_text();
    EXPECT_EQ(read_text(home.path() / k_home_data / "scripts_dir.txt"), carried.string() + "\n");

    auto status = palomex.invoke("lr_plugin_status");
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.body["state"], "installed") << status.body;
    fs::path plugin =
        lightroom_home / "Library/Application Support/Adobe/Lightroom/Modules/Levelora.lrplugin";
    // Goes through the carried files, so each must be in the plugin folder with the same bytes; an
    // extra file in the plugin folder would go unnoticed.
    for (const auto& entry : fs::directory_iterator(carried / "lrplugin")) {
        EXPECT_EQ(read_text(plugin / entry.path().filename()), read_text(entry.path())) << entry.path();
    }
}

TEST(EditingToolsProgram, QuitStopsTheWarmWorker)
{
    TempDir home;
    TempDir scripts;
    fs::path stopped = scripts / "stopped.txt";
    testing_support::put_fake_script(
        scripts.path(), "qc_worker.py",
        {{"listen", true}, {"sleep_ms", -1}, {"sigterm_record", stopped.string()}});
    // The editing tools are Debian's own Python, found by the program.
    PalomexProcess palomex(home.path(), {{"PALOMEX_QC_SCRIPTS", scripts.path().string()}});
    // The socket shows that the worker is up. Quitting before that could pass through a program
    // with no worker to stop.
    ASSERT_TRUE(appears(home.path() / k_home_data / "qc-worker.sock")) << palomex.stderr_text();

    EXPECT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(std::chrono::seconds(20)), 0);
    // Read after the program's exit and without a wait, so the worker must have had its signal and
    // recorded it by then.
    EXPECT_EQ(read_text(stopped), "SIGTERM\n");
}

TEST(EditingToolsProgram, AnEmptyDataFolderBecomesReady)
{
    TempDir home;
    TempDir work;
    TempDir hub;
    testing_support::PythonArchive archive;
    // The fake service is a process of its own and gets the archive as a file path, so the file
    // has to be there before it starts.
    write_text(work / "cpython.tar.gz", archive.bytes);
    testing_support::FakeServiceProcess fake(
        work.path(), {{"python_archive", {{"file", (work / "cpython.tar.gz").string()}}}});
    // The config holds the service's origin, which is known once the fake service runs; hence it
    // is written after that and before the program that reads it.
    fs::path config = work / "python-config.json";
    write_text(config, util::dump_json(testing_support::python_config_json(
                           testing_support::test_python_config(fake.origin(), archive))));
    fs::path data = home.path() / k_home_data;
    // Guards the premise: with a data folder left from elsewhere, a Python found there could pass
    // for one set up here.
    ASSERT_FALSE(fs::exists(data));

    PalomexProcess palomex(
        home.path(), {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                      {"PALOMEX_TEST_PYTHON_CONFIG", config.string()},
                      {"HF_HUB_CACHE", hub.path().string()},
                      {"STAND_IN_PYTHON",
                       util::dump_json({{"model", {{"files", testing_support::stand_in_model_files()}}}})}});
    ASSERT_EQ(palomex.invoke("config_set", {{"key", "qcEnabled"}, {"value", true}}).status, 200);
    // Kept outside the wait so that the checks below see the last answer. If the wait ends on a
    // failed call, this is still null or an answer whose "ok" wasn't true, and the assertion after
    // it stops the test.
    util::Json python;
    testing_support::eventually(
        [&] {
            auto status = palomex.invoke("qc_status");
            // A status that can't be asked for ends the wait, and the test with it.
            if (status.status != 200) {
                ADD_FAILURE() << "qc_status answered " << status.status << ": " << status.body;
                return true;
            }
            python = status.body["python"];
            return python["ok"] == true;
        },
        std::chrono::seconds(90), std::chrono::milliseconds(50));
    ASSERT_EQ(python["ok"], true) << python << palomex.stderr_text();
    fs::path private_python = data / "python" / "bin" / "python3";
    EXPECT_EQ(python["path"], private_python.string());
    EXPECT_EQ(read_text(data / "python_path.txt"), private_python.string() + "\n");
    // However often the status was asked for, the archive was downloaded once.
    EXPECT_EQ(fake.requests_to("GET", testing_support::k_archive_path).size(), 1U);
}

TEST(FakeServiceProgram, ServesTheQcScriptBundleAndItsFailures)
{
    TempDir folder;
    testing_support::ReleaseSigner signer;
    testing_support::QcBundle bundle;
    bundle.version = "3.1";
    bundle.files = {{"run-qc.py", "print()\n"}};
    struct Case {
        const char* mode;
        // Tells three outcomes apart: a version that was installed, a success with no version (the
        // "missing" bundle), and a refusal or failure with its exact text.
        util::Result<std::optional<std::string>> expected;
    };
    const Case cases[] = {
        {"normal", std::optional<std::string>("3.1")},
        {"missing", std::optional<std::string>()},
        {"broken", util::fail("server said 500 Internal Server Error")},
        {"unsigned", util::fail("the script bundle isn't signed, refusing it")},
        {"tampered", util::fail("the script bundle's signature doesn't match it, refusing it")},
        {"oversize", util::fail("script bundle is 4096KB, refusing it")},
    };
    for (const auto& c : cases) {
        // Each case gets a new service and a new app, so the version 3.1 installed by "normal"
        // can't affect the cases after it.
        testing_support::FakeServiceProcess fake(
            folder.path(), {{"qc_scripts", testing_support::bundle_state(bundle, signer, c.mode)}});
        testing_support::TestApp t;
        // The app is given the public key of the signer that the bundle is made with, so "normal"
        // passes the signature check and "tampered" fails on its content.
        t.init(testing_support::TestApp::default_paths(t.root.path()), fake.origin(), signer.public_key());
        services::config_store::set_api_key(*t, "key-1");
        auto updated = services::qc_scripts::update_scripts(*t);
        EXPECT_EQ(updated.has_value(), c.expected.has_value()) << c.mode;
        // The values are compared when both sides have one, and the errors when neither has; a mix
        // has already failed above, and reading the absent side would be invalid.
        if (updated && c.expected) {
            EXPECT_EQ(*updated, *c.expected) << c.mode;
        } else if (!updated && !c.expected) {
            EXPECT_EQ(updated.error(), c.expected.error()) << c.mode;
        }
        // A refused or failed bundle is not asked for again within the same update, and each
        // result did come from a request to the service.
        EXPECT_EQ(fake.requests_to("GET", "/api/desktop/qc-scripts").size(), 1U) << c.mode;
    }
}

} // namespace
