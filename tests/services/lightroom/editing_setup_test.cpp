// The editing-tools setup pass: the plug-in installer on every pass, the two pointer files at
// once and then every 900 s, 20 s passes while a plug-in update is pending.
#include "services/lightroom/editing_setup.hpp"
#include "services/tools/managed_python.hpp"
#include "support/lightroom_fixtures.hpp"
#include "support/scoped_process_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
namespace es = services::editing_setup;
using namespace std::chrono_literals;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

struct SetupPass : ::testing::Test {
    TestApp t;
    TempDir scripts;
    TempDir elsewhere;
    // No development layout above the working folder holds run-qc.py.
    testing_support::ScopedWorkingFolder working{elsewhere.path()};
    fs::path data = *t->paths().app_data;
    es::PassState state;
    int installs = 0;
    bool pending = false;

    void SetUp() override
    {
        ::unsetenv("PALOMEX_QC_PYTHON");
        ::setenv("PALOMEX_QC_SCRIPTS", scripts.path().c_str(), 1);
        write_text(scripts / "run-qc.py", "print()\n");
    }
    void TearDown() override
    {
        ::unsetenv("PALOMEX_QC_SCRIPTS");
        ::unsetenv("PALOMEX_QC_PYTHON");
    }

    std::chrono::seconds pass()
    {
        return es::run_pass(*t, state, [this] {
            ++installs;
            return pending;
        });
    }

    // A private Python set up, whose probe passes.
    fs::path ready_private_python()
    {
        fs::path python = data / "python" / "bin" / "python3";
        write_text(python, "#!/bin/sh\nexit 0\n");
        fs::permissions(python, fs::perms::owner_all);
        write_text(data / "python" / ".palomex-lock", services::managed_python::lock_digest(*t));
        return python;
    }

    // A Python that finds torch and transformers but lacks anthropic.
    fs::path python_without_anthropic()
    {
        fs::path python = scripts / "python3";
        // Run isolated, as every probe must be; any other run fails.
        write_text(python,
                   "#!/bin/sh\ncase \"$1 $2 $3\" in\n  \"-I -c \"*\"('torch', 'transformers')\"*) exit 0;;\n"
                   "  \"-I -c \"*) printf anthropic;;\n  *) exit 9;;\nesac\n");
        fs::permissions(python, fs::perms::owner_all);
        return python;
    }
};

TEST_F(SetupPass, TheFirstPassInstallsThePluginAndWritesBothFilesAtOnce)
{
    fs::path python = ready_private_python();
    EXPECT_EQ(pass(), 900s);
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(read_text(data / "scripts_dir.txt"), scripts.path().string() + "\n");
    EXPECT_EQ(read_text(data / "python_path.txt"), python.string() + "\n");
    for (const auto& name : testing_support::files_in(data)) {
        EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
}

TEST_F(SetupPass, EachPointerFileIsReplacedWholeNeverRewrittenInPlace)
{
    // A reader that opened the old file goes on reading it whole: the new one is another file put
    // in its place, so the plug-in never reads a path cut short.
    fs::path python = ready_private_python();
    const std::pair<const char*, std::string> files[] = {{"scripts_dir.txt", scripts.path().string() + "\n"},
                                                         {"python_path.txt", python.string() + "\n"}};
    std::vector<std::ifstream> readers;
    for (const auto& [name, content] : files) {
        write_text(data / name, "/where/it/was\n");
        readers.emplace_back(data / name);
    }
    pass();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        // Through a string stream: g++ 12 sees a null dereference in istreambuf_iterator here.
        std::ostringstream old_text;
        old_text << readers[i].rdbuf();
        EXPECT_EQ(old_text.str(), "/where/it/was\n") << files[i].first;
        EXPECT_EQ(read_text(data / files[i].first), files[i].second) << files[i].first;
    }
}

TEST_F(SetupPass, DebiansOwnPythonReadyForTheScriptsIsNamedWithoutTorch)
{
    pass();
    EXPECT_EQ(read_text(data / "python_path.txt"), "/usr/bin/python3\n");
}

TEST_F(SetupPass, APythonWithTorchAndTransformersIsNamedEvenWhenItLacksAnotherModule)
{
    fs::path python = python_without_anthropic();
    ::setenv("PALOMEX_QC_PYTHON", python.c_str(), 1);
    pass();
    EXPECT_EQ(read_text(data / "python_path.txt"), python.string() + "\n");
}

TEST_F(SetupPass, WithoutAToolsPythonItsFileGoesAndTheScriptsFolderIsStillNamed)
{
    testing_support::without_system_python(t);
    write_text(data / "python_path.txt", "/old/python3\n");
    pass();
    EXPECT_FALSE(fs::exists(data / "python_path.txt"));
    EXPECT_EQ(read_text(data / "scripts_dir.txt"), scripts.path().string() + "\n");

    // A Python that fails the probe counts as none.
    write_text(data / "python_path.txt", "/old/python3\n");
    fs::path failing = scripts / "failing-python";
    write_text(failing, "#!/bin/sh\nexit 1\n");
    fs::permissions(failing, fs::perms::owner_all);
    ::setenv("PALOMEX_QC_PYTHON", failing.c_str(), 1);
    t.clock.advance(900s);
    pass();
    EXPECT_FALSE(fs::exists(data / "python_path.txt"));
}

TEST_F(SetupPass, NoFolderWithRunQcLeavesTheOldScriptsFileAsItWas)
{
    write_text(data / "scripts_dir.txt", "/where/it/was\n");
    fs::remove(scripts / "run-qc.py");
    pass();
    EXPECT_EQ(read_text(data / "scripts_dir.txt"), "/where/it/was\n");
}

TEST_F(SetupPass, APendingUpdateBringsThePassBackIn20sButThePointersStayUntilTheirTime)
{
    pending = true;
    EXPECT_EQ(pass(), 20s);
    fs::remove(data / "scripts_dir.txt");
    for (auto step : {20s, 879s}) {
        t.clock.advance(step);
        EXPECT_EQ(pass(), 20s);
        EXPECT_FALSE(fs::exists(data / "scripts_dir.txt")) << step.count();
    }
    t.clock.advance(1s);
    pending = false;
    EXPECT_EQ(pass(), 900s);
    EXPECT_TRUE(fs::exists(data / "scripts_dir.txt"));
    EXPECT_EQ(installs, 4);
}

TEST_F(SetupPass, TheThreadPassesAtOnceAndThenAfterEachWait)
{
    std::vector<std::chrono::seconds> waits;
    std::vector<bool> answers = {true, false, false};
    es::PassHooks hooks;
    hooks.install_plugin = [&] {
        bool answer = answers[installs];
        ++installs;
        return answer;
    };
    hooks.sleep = [&](std::chrono::seconds wait) {
        waits.push_back(wait);
        return waits.size() < 3;
    };
    es::editing_setup_thread(*t, hooks);
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{20s, 900s, 900s}));
    EXPECT_TRUE(fs::exists(data / "scripts_dir.txt"));
}

} // namespace
