// The Levelora plug-in and presets as the application ships them, and the plug-in at work on a
// stand-in for the Lightroom SDK, answering the collection script as Lightroom would.
#include "services/lightroom/lr_plugin_install.hpp"
#include "support/child_program.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
namespace lr = services::lr_plugin_install;
using namespace std::chrono_literals;
using testing_support::TempDir;

namespace {

// Built from the source folder fixed at compile time, so the tests find the shipped files from
// whatever folder they are started in.
const fs::path k_shipped = fs::path(PALOMEX_SOURCE_DIR) / "scripts" / "photo-qc";

TEST(LeveloraPlugin, TheShippedPluginCarriesItsIdentifierAVersionAndLuaThatCompiles)
{
    const fs::path plugin = k_shipped / "lrplugin";
    EXPECT_TRUE(lr::has_required_files(plugin));
    auto info = testing_support::read_text(plugin / "Info.lua");
    EXPECT_NE(info.find("com.orvendale.levelora"), std::string::npos);
    EXPECT_TRUE(lr::read_plugin_version(plugin));
    // The names come from the plug-in folder itself, so a Lua file added later is checked without
    // changing this test.
    for (const auto& name : lr::plugin_files(plugin)) {
        if (!name.ends_with(".lua")) {
            continue;
        }
        util::ProcessOptions check;
        check.program = "/usr/bin/luac5.1";
        // With -p luac only parses and writes no output file, which leaves the source folder
        // untouched.
        check.args = {"-p", (plugin / name).string()};
        auto ran = util::run_process(check);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_TRUE(ran->success()) << name << ": " << ran->err;
    }
}

TEST(LeveloraPlugin, EveryDevelopPresetIsShippedUnderItsOwnName)
{
    // Copied under other file names, each is still known by the name it carries inside.
    TempDir dir;
    lr::AdobeFolders adobe = lr::adobe_support_dirs(dir.path());
    int i = 0;
    for (auto name : lr::k_develop_preset_names) {
        fs::path shipped = k_shipped / "presets" / fmt::format("{}.xmp", name);
        ASSERT_TRUE(fs::is_regular_file(shipped)) << name;
        fs::create_directories(adobe.camera_raw_settings);
        // The copies become p0.xmp, p1.xmp and so on. Since the file name no longer tells the
        // preset, a match below can only come from the name inside the file.
        fs::copy_file(shipped, adobe.camera_raw_settings / fmt::format("p{}.xmp", i++));
    }
    auto known = lr::known_preset_names(adobe);
    for (auto name : lr::k_develop_preset_names) {
        EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name;
    }
}

// The plug-in's Init.lua running outside Lightroom, with a catalog of the given collections.
class RunningPlugin {
  public:
    // Starts the plug-in at once on a thread of its own, because run_process returns only when the
    // program has ended. The folder given as home must outlive this object, since the destructor
    // still writes into it.
    RunningPlugin(const fs::path& home, std::string collections)
        : m_app_data(home / "Library/Application Support/Adobe/Lightroom"), m_stop(home / "stop"),
          m_shown(home / "shown")
    {
        util::ProcessOptions run;
        run.program = "/usr/bin/lua5.1";
        run.args = {(fs::path(PALOMEX_SOURCE_DIR) / "tests/support/lightroom_sdk_stand_in.lua").string()};
        run.env = {{"LEVELORA_PLUGIN", (k_shipped / "lrplugin").string()},
                   {"LEVELORA_APPDATA", m_app_data.string()},
                   {"LEVELORA_COLLECTIONS", std::move(collections)},
                   {"LEVELORA_SHOWN", m_shown.string()},
                   {"LEVELORA_STOP", m_stop.string()}};
        // Bounds the join in the destructor should the Lua program miss the stop file.
        run.timeout = 60s;
        // The thread starts in the body, after every member is built: m_result is declared after
        // m_thread, so a start in the initializer list could have the thread write to it too
        // early. The options are copied into the lambda because the local ends with the
        // constructor.
        m_thread = std::thread([run, this] { m_result = util::run_process(run); });
    }
    // The stop file has to be written before the join, or the join would wait for the timeout. A
    // thread destroyed while joinable would end the whole test program.
    ~RunningPlugin()
    {
        testing_support::write_text(m_stop, "");
        m_thread.join();
    }

    fs::path folder() const { return m_app_data / "Levelora"; }
    // Empty text means that no collection has been shown yet, as the file appears only with the
    // first one.
    std::string shown() const { return fs::exists(m_shown) ? testing_support::read_text(m_shown) : ""; }

  private:
    fs::path m_app_data;
    fs::path m_stop;
    fs::path m_shown;
    std::thread m_thread;
    util::Result<util::ProcessResult> m_result = util::fail("not run");
};

// Runs the shipped script with HOME set to the test's folder, so that it meets the same plug-in
// folder as RunningPlugin. If the script cannot be run, the test is marked failed and an empty
// result is returned, so the caller can go on.
util::ProcessResult show_collection(const fs::path& home, const std::string& name)
{
    util::ProcessOptions run;
    run.program = "/usr/bin/python3";
    run.args = {"-u", (k_shipped / "show-collection.py").string(), name};
    run.env = {{"HOME", home.string()}, {"PYTHONUNBUFFERED", "1"}};
    run.timeout = 60s;
    auto ran = util::run_process(run);
    EXPECT_TRUE(ran) << ran.error();
    return ran ? *ran : util::ProcessResult{};
}

TEST(LeveloraPlugin, ThePluginKeepsItsHeartbeatAndShowsACollectionTheScriptAsksFor)
{
    TempDir home;
    // Declared after the folder and therefore destroyed before it, which lets the stop file still
    // be written.
    RunningPlugin plugin(home.path(), "Kitchen|Clients/2026/12 Elm Road");
    // Polls for at most 200 times 25 ms, about 5 seconds, and goes on as soon as the heartbeat
    // exists.
    for (int i = 0; i < 200 && !fs::exists(plugin.folder() / "lr_heartbeat.txt"); ++i) {
        std::this_thread::sleep_for(25ms);
    }
    // Throws if the heartbeat never came, which fails the test here.
    auto age = fs::file_time_type::clock::now() - fs::last_write_time(plugin.folder() / "lr_heartbeat.txt");
    EXPECT_LT(age, 60s);

    auto shown = show_collection(home.path(), "12 Elm Road");
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ(plugin.shown(), "12 Elm Road\n");

    auto missing = show_collection(home.path(), "14 Oak Lane");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "There is no collection called \"14 Oak Lane\" in this catalog\n");
    // Still one line: the failed request neither added to what was shown nor replaced it.
    EXPECT_EQ(plugin.shown(), "12 Elm Road\n");
    // Answered requests leave nothing behind.
    EXPECT_TRUE(fs::is_empty(plugin.folder() / "requests"));
    EXPECT_TRUE(fs::is_empty(plugin.folder() / "replies"));
}

TEST(LeveloraPlugin, TheScriptGivesUpQuietlyWhenLightroomNeverAnswers)
{
    TempDir home;
    // A plug-in that keeps its heartbeat fresh but never takes a request.
    testing_support::write_text(
        home / "Library/Application Support/Adobe/Lightroom/Levelora/lr_heartbeat.txt", "");
    // The run name is not __main__, so loading the script does not start it by itself.
    // WAIT_SECONDS is set through main's own globals, because run_path returns a copy that main
    // would not read.
    util::ProcessOptions run;
    run.program = "/usr/bin/python3";
    // The script as it ships, with its wait cut short.
    run.args = {"-c",
                "import runpy, sys\n"
                "main = runpy.run_path(sys.argv[1], run_name='levelora')['main']\n"
                "main.__globals__['WAIT_SECONDS'] = 0.3\n"
                "sys.exit(main(['show-collection.py', 'Kitchen']))\n",
                (k_shipped / "show-collection.py").string()};
    run.env = {{"HOME", home.path().string()}};
    auto ran = util::run_process(run);
    ASSERT_TRUE(ran) << ran.error();
    // The exit code is 1, as for an unknown collection, but nothing is printed, so the code alone
    // does not tell the two apart.
    EXPECT_EQ(ran->exit_code, 1);
    EXPECT_EQ(ran->err, "");
    // The request it left is taken back, so a later Lightroom does not act on it.
    EXPECT_TRUE(fs::is_empty(home / "Library/Application Support/Adobe/Lightroom/Levelora/requests"));
}

} // namespace
