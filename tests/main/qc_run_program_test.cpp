// QC runs and their scripts through the real program killed at the worst moment: a run's script
// ends with it, and a swap of the scripts cut short is made good at the next start.
#include "support/editing_tools_fixtures.hpp"
#include "support/palomex_process.hpp"
#include "support/qc_run_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <csignal>
#include <fmt/core.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::k_home_data;
using testing_support::PalomexProcess;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

// Whether the process runs: it is there and not a zombie nobody has reaped yet.
bool runs(pid_t pid)
{
    std::string text = read_text(fmt::format("/proc/{}/stat", pid));
    auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// Editing tools ready in the program's data folder under `home`.
void install_tools(const TempDir& home, const TempDir& scratch)
{
    platform::SystemPaths paths = TestApp::default_paths(scratch.path());
    paths.app_data = home.path() / k_home_data;
    TestApp tools(paths);
    testing_support::install_ready_python(*tools);
}

TEST(QcRunProgram, ARunsScriptEndsWhenTheProgramIsKilled)
{
    TempDir home;
    TempDir scratch;
    fs::path shoot = home / "Shoots/12 Main St";
    write_text(shoot / "IMG_0001.jpg", "jpeg");
    install_tools(home, scratch);
    fs::path record = scratch / "runs.jsonl";
    testing_support::put_fake_script(scratch / "scripts", "run-qc.py",
                                     {{"record", record.string()}, {"sleep_ms", -1}});

    PalomexProcess palomex(home.path(), {{"PALOMEX_QC_SCRIPTS", (scratch / "scripts").string()}});
    auto started = palomex.invoke("qc_run_folder", {{"folder", shoot.string()}, {"dryRun", true}});
    ASSERT_EQ(started.status, 200) << started.body << palomex.stderr_text();
    ASSERT_TRUE(eventually([&] { return fs::exists(record) && !read_text(record).empty(); }, 60s))
        << palomex.stderr_text();
    pid_t script = testing_support::recorded_runs(record).at(0)["pid"].get<pid_t>();
    ASSERT_TRUE(runs(script));

    ::kill(palomex.pid(), SIGKILL);
    ASSERT_TRUE(palomex.wait_exit(10s));
    EXPECT_TRUE(eventually([&] { return !runs(script); }, 10s)) << "the script outlived the program";
}

// A warm helper that would outlive a killed program held its socket and its loaded libraries
// for ever: one that was still loading when its starter died never learnt of it. This one
// never looks for its starter, so only the program's own guard can end it.
TEST(QcRunProgram, TheWarmHelperEndsWhenTheProgramIsKilled)
{
    TempDir home;
    TempDir scratch;
    install_tools(home, scratch);
    fs::path pid_file = scratch / "helper.pid";
    write_text(scratch / "scripts" / "qc_worker.py", fmt::format("import os, time\n"
                                                                 "with open('{}', 'w') as f:\n"
                                                                 "    f.write(str(os.getpid()))\n"
                                                                 "time.sleep(600)\n",
                                                                 pid_file.string()));

    PalomexProcess palomex(home.path(), {{"PALOMEX_QC_SCRIPTS", (scratch / "scripts").string()}});
    ASSERT_TRUE(eventually([&] { return !read_text(pid_file).empty(); }, 60s)) << palomex.stderr_text();
    auto helper = static_cast<pid_t>(std::stoi(read_text(pid_file)));
    ASSERT_TRUE(runs(helper));

    ::kill(palomex.pid(), SIGKILL);
    ASSERT_TRUE(palomex.wait_exit(10s));
    EXPECT_TRUE(eventually([&] { return !runs(helper); }, 10s)) << "the warm helper outlived the program";
    if (runs(helper)) {
        ::kill(helper, SIGKILL);
    }
}

TEST(QcRunProgram, AScriptSwapCutShortIsMadeGoodBeforeTheProgramServes)
{
    struct Case {
        const char* name;
        const char* moved_aside;
        const char* staged;
        const char* live;
    };
    const Case cases[] = {
        {"the set moved aside", "1.0", "2.0", "1.0"},
        {"a whole staged set of a first install", nullptr, "2.0", "2.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        fs::path data = home.path() / k_home_data;
        auto plant = [&](const char* extension, const char* version) {
            if (version != nullptr) {
                fs::path folder = data / fmt::format("qc-scripts.{}", extension);
                write_text(folder / "run-qc.py", fmt::format("print('qc {}')\n", version));
                write_text(folder / ".version", version);
            }
        };
        plant("previous", c.moved_aside);
        plant("incoming", c.staged);

        PalomexProcess palomex(home.path());
        ASSERT_TRUE(palomex.answers_within(60s)) << palomex.stderr_text();
        EXPECT_EQ(read_text(data / "qc-scripts" / ".version"), c.live);
        EXPECT_EQ(read_text(data / "qc-scripts" / "run-qc.py"), fmt::format("print('qc {}')\n", c.live));
        EXPECT_FALSE(fs::exists(data / "qc-scripts.previous"));
        EXPECT_NE(palomex.stderr_text().find("[qc] an update of the QC scripts was cut short"),
                  std::string::npos)
            << palomex.stderr_text();
    }
}

} // namespace
