// Exporting a shoot: reading what the script prints, and running a stand-in of the script.
#include "services/app/config_store.hpp"
#include "services/qc/shoot_export.hpp"
#include "services/tools/editing_tools.hpp"
#include "services/tools/qc_scripts.hpp"
#include "support/lightroom_fixtures.hpp"
#include "support/scoped_process_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/file.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using services::photo_qc::ExportResult;
using testing_support::TestApp;

namespace services::photo_qc {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// ExportResult. A failed comparison then shows the record as JSON.
void PrintTo(const ExportResult& result, std::ostream* out)
{
    *out << to_json(result).dump();
}
} // namespace services::photo_qc

namespace {

// Fills the record by position, so the two counts must keep their order: eligible first, then
// total. An empty optional means that no line named the value, which is not the same as 0.
ExportResult record(std::optional<std::string> collection, std::optional<std::uint32_t> eligible,
                    std::optional<std::uint32_t> total, std::optional<std::string> destination,
                    std::optional<std::uint32_t> exported, std::string message)
{
    return ExportResult{std::move(collection),  eligible, total,
                        std::move(destination), exported, std::move(message)};
}

// Each case compares the whole record, so it also shows which fields a line must leave alone.
TEST(ExportOutput, EachLineSetsWhatItNamesAndALaterLineWins)
{
    struct Case {
        const char* name;
        std::string out;
        std::string err;
        ExportResult expected;
    };
    // Ends in a newline so that a case can append a second line to it. The "[export] " tag is
    // expected to be gone from the message.
    const std::string source = "[export] active source: 12 Oak St (45 of 120 picks)\n";
    // In "(45 of 120 picks)" both counts are read, while "(45 of 120)" without the word gives 45
    // and no total. Each count stands or falls alone: 4294967296 is one more than 32 bits hold and
    // is left out, yet the +7 beside it is read as 7. The message is the last line that is not
    // blank, whether or not it set a field.
    const Case cases[] = {
        {"a tagged source line", source, "",
         record("12 Oak St", 45, 120, {}, {}, "active source: 12 Oak St (45 of 120 picks)")},
        {"a total followed by its parenthesis", "active source: Oak St (45 of 120)", "",
         record("Oak St", 45, {}, {}, {}, "active source: Oak St (45 of 120)")},
        {"a later source without counts keeps them", source + "active source: Elm Rd\n", "",
         record("Elm Rd", 45, 120, {}, {}, "active source: Elm Rd")},
        {"a name with its own parenthesis", "active source: 9 Bay (North) (3 of 4 picks)", "",
         record("9 Bay (North)", 3, 4, {}, {}, "active source: 9 Bay (North) (3 of 4 picks)")},
        {"counts that are no numbers", "active source: Oak (many of -4 picks)", "",
         record("Oak", {}, {}, {}, {}, "active source: Oak (many of -4 picks)")},
        {"a count past 32 bits", "active source: Oak (4294967296 of +7 picks)", "",
         record("Oak", {}, 7, {}, {}, "active source: Oak (4294967296 of +7 picks)")},
        {"the photos exported", "12 photos to /srv/Export\n", "",
         record({}, {}, {}, {}, 12, "12 photos to /srv/Export")},
        {"a line whose count is no number", "12 photos to /srv/Export\nExported 13 photos to the folder\n",
         "", record({}, {}, {}, {}, 12, "Exported 13 photos to the folder")},
        {"a destination", "destination:  /srv/Export \r\n", "",
         record({}, {}, {}, "/srv/Export", {}, "destination:  /srv/Export")},
        {"an empty destination is none", "destination: \n", "", record({}, {}, {}, {}, {}, "destination:")},
        {"standard error only", "", "[export] active source: Oak (1 of 2)\n[export] 1 photos to /x\n",
         record("Oak", 1, {}, {}, 1, "1 photos to /x")},
        {"standard error comes after standard output", "destination: /a\n", "[warn] slow\n  \n",
         record({}, {}, {}, "/a", {}, "slow")},
        {"invalid UTF-8 is read with replacements", "destination: /Shoots/\xff\n", "",
         record({}, {}, {}, "/Shoots/\xEF\xBF\xBD", {}, "destination: /Shoots/\xEF\xBF\xBD")},
        {"nothing printed", "", "\n \n", record({}, {}, {}, {}, {}, "")},
        {"a long last line is cut to 300 characters", std::string(400, 'x'), "",
         record({}, {}, {}, {}, {}, std::string(300, 'x'))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(services::photo_qc::read_export_output(c.out, c.err), c.expected) << c.name;
    }
}

// Compared as text, since a comparison of parsed JSON would not notice a changed key order. The
// missing total must appear as null and not be dropped.
TEST(ExportOutput, TheRecordIsWrittenWithEveryKeyInOrder)
{
    EXPECT_EQ(
        services::photo_qc::to_json(record("Oak", 1, {}, "/x", 1, "done")).dump(),
        R"({"collection":"Oak","eligible":1,"total":null,"destination":"/x","exported":1,"message":"done"})");
}

// A stand-in "export-shoot.py": it notes its arguments and environment, then prints and ends
// as "say.json" beside it tells it.
constexpr const char* k_stand_in = R"(import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "ran.json"), "w") as f:
    json.dump({"args": sys.argv[1:], "unbuffered": os.environ.get("PYTHONUNBUFFERED"),
               "dropbox": os.environ.get("PALOMEX_DROPBOX_DIR"),
               "sheltered": bool(sys.flags.ignore_environment and sys.flags.no_user_site)}, f)
say = json.load(open(os.path.join(here, "say.json")))
for line in say.get("out", []):
    print(line)
for line in say.get("err", []):
    print(line, file=sys.stderr)
sys.stdout.flush()
sys.stderr.flush()
if say.get("kill"):
    os.kill(os.getpid(), 9)
sys.exit(say.get("exit", 0))
)";

class ShootExport : public testing::Test {
  protected:
    void SetUp() override
    {
        ::unsetenv("PALOMEX_QC_PYTHON");
        ::setenv("PALOMEX_QC_SCRIPTS", scripts.path().c_str(), 1);
        // Only the script is written here. It opens say.json on each start, so a test has to call
        // say() before a run that is meant to succeed.
        testing_support::write_text(scripts.path() / "export-shoot.py", k_stand_in);
        // With no installed Python to find and the override variable unset, the system path below
        // is the one these tests rely on.
        search.installed.clear();
        search.system = "/usr/bin/python3";
        testing_support::beat(t);
    }
    // The variable belongs to the whole process and would otherwise lead later tests to a folder
    // that is gone.
    void TearDown() override { ::unsetenv("PALOMEX_QC_SCRIPTS"); }

    void say(const util::Json& what)
    {
        testing_support::write_text(scripts.path() / "say.json", what.dump());
    }

    util::Result<ExportResult> run(std::uint8_t stars, bool dry, std::optional<std::string> collection = {})
    {
        return services::photo_qc::export_shoot(*t, stars, dry, collection, search);
    }

    // Null means the script has not started so far in this test. The file is not removed between
    // runs, so a null check proves something only before the first start.
    util::Json ran() const
    {
        auto text = util::read_file(scripts.path() / "ran.json");
        return text ? util::Json::parse(*text) : util::Json(nullptr);
    }

    testing_support::TempDir scripts;
    TestApp t;
    services::photo_qc::PythonSearch search;
};

TEST_F(ShootExport, TheScriptGetsItsArgumentsAndItsLinesBecomeTheResult)
{
    testing_support::TempDir dropbox;
    services::config_store::set_value(*t, "dropboxRoot", dropbox.path().string());
    // The three printed lines set collection, counts, destination and 45 exported. The line on
    // standard error is read after them and begins with no count, so it changes the message alone.
    say({{"out",
          {"[export] active source: 12 Oak St (45 of 120 picks)", "destination: /srv/Export/12 Oak St",
           "45 photos to /srv/Export/12 Oak St"}},
         {"err", {"[export] Done: 45 photos"}}});
    // The blanks and the newline around the collection must be trimmed before it reaches the
    // command line.
    EXPECT_EQ(run(3, false, "  12 Oak St \n"),
              record("12 Oak St", 45, 120, "/srv/Export/12 Oak St", 45, "Done: 45 photos"));
    util::Json expected_args = {
        "-u", (scripts.path() / "export-shoot.py").string(), "--min-stars", "3", "--collection", "12 Oak St"};
    // The first argument is Python's own.
    EXPECT_EQ(ran()["args"], util::Json(expected_args.begin() + 2, expected_args.end()));
    EXPECT_EQ(ran()["unbuffered"], "1");
    // Both flags must be set: Python then ignores its own PYTHON variables and the user's site
    // folder. The variable checked above still shows in os.environ, as ignoring it does not remove
    // it.
    EXPECT_TRUE(ran()["sheltered"]);
    // The script exports only photos inside Dropbox, and only into it.
    EXPECT_EQ(ran()["dropbox"], dropbox.path().string());

    say(util::Json::object());
    // A script that succeeds in silence gets a default message. A collection of blanks counts as
    // none and adds no argument, whereas 0 stars is still passed on.
    EXPECT_EQ(run(0, true, "   "), record({}, {}, {}, {}, {}, "Exported."));
    EXPECT_EQ(ran()["args"], (util::Json{"--min-stars", "0", "--dry-run"}));
}

TEST_F(ShootExport, AScriptThatEndsBadlyFailsWithItsLastLine)
{
    struct Case {
        const char* name;
        util::Json say;
        std::string sentence;
    };
    // The blank line after "Lightroom is busy" is passed over and the tag dropped. Death by signal
    // is treated like a bad exit status: the last line if there is one, otherwise the general
    // sentence.
    const Case cases[] = {
        {"its last line",
         {{"out", {"active source: Oak (1 of 2)"}}, {"err", {"[export] Lightroom is busy", ""}}, {"exit", 2}},
         "Lightroom is busy"},
        {"nothing said", {{"exit", 1}}, "Export failed."},
        {"killed", {{"out", {"12 photos to /x"}}, {"kill", true}}, "12 photos to /x"},
        {"killed silently", {{"kill", true}}, "Export failed."},
    };
    for (const auto& c : cases) {
        say(c.say);
        EXPECT_EQ(run(2, false), util::Result<ExportResult>(util::fail(c.sentence))) << c.name;
    }
}

TEST_F(ShootExport, NothingStartsWithoutAPythonTheScriptOrAnAnsweringPlugIn)
{
    say(util::Json::object());
    // Builds the whole failed result, so a comparison checks the exact sentence as well as the
    // failure.
    auto refused = [&](std::string sentence) {
        return util::Result<ExportResult>(util::fail(std::move(sentence)));
    };

    // Where Lightroom is found, checked in this order: the Python first, even with no plug-in
    // answering.
    testing_support::install_lightroom_folder(t);
    // An hour-old heartbeat stands for a plug-in that no longer answers. It stays in place for the
    // first refusal, which shows that the missing Python is reported ahead of it.
    testing_support::write_plugin_file(t, "lr_heartbeat.txt", std::chrono::hours(1));
    // A copy, so that run() keeps a Python that works.
    services::photo_qc::PythonSearch none = search;
    none.system = scripts.path() / "no-python";
    EXPECT_EQ(
        services::photo_qc::export_shoot(*t, 2, true, {}, none),
        refused(
            "Palomex's editing tools aren't set up yet. Turn on editing on this computer in Preferences to "
            "set them up."));
    // A dry run asks the plug-in too.
    EXPECT_EQ(run(2, true), refused("Open Lightroom with Levelora enabled, then try again"));
    EXPECT_EQ(ran(), nullptr);

    // With the plug-in answering again, the missing script is the only thing left to refuse.
    testing_support::beat(t);
    fs::remove(scripts.path() / "export-shoot.py");
    // A copy in the download folder is no bundle whose signature was checked: it never runs.
    fs::path downloaded = services::qc_scripts::scripts_root(*t);
    fs::create_directories(downloaded);
    testing_support::write_text(downloaded / "export-shoot.py", k_stand_in);
    {
        // Away from the source tree, whose scripts folder ships an export-shoot.py of its own.
        testing_support::TempDir elsewhere;
        testing_support::ScopedWorkingFolder working(elsewhere.path());
        EXPECT_EQ(run(2, false), refused("Couldn't find the photo QC scripts"));
    }
    EXPECT_FALSE(fs::exists(downloaded / "ran.json"));

    // A Python that cannot be started.
    testing_support::write_text(scripts.path() / "export-shoot.py", k_stand_in);
    // The file exists, so the failure comes from starting it and not from looking for it.
    testing_support::write_text(scripts.path() / "python3", "not a program");
    services::photo_qc::PythonSearch broken = search;
    broken.system = scripts.path() / "python3";
    auto started = services::photo_qc::export_shoot(*t, 2, false, {}, broken);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("Couldn't start Python: ")) << started.error();
    // The sentence gives the reason but must not show the user the path of the interpreter.
    EXPECT_EQ(started.error().find(broken.system.string()), std::string::npos) << started.error();
    EXPECT_EQ(ran(), nullptr);
}

// Without Lightroom the script exports from the scripts' catalog itself: no plug-in is asked, the
// editing tools must be ready.
TEST_F(ShootExport, WithoutLightroomTheScriptRunsOnceTheEditingToolsAreReady)
{
    say({{"out", {"12 photos to /tmp/out"}}});
    // This stale heartbeat would refuse the run if the plug-in were asked. It is never renewed in
    // this test, so the export that succeeds further down shows that it was not.
    testing_support::write_plugin_file(t, "lr_heartbeat.txt", std::chrono::hours(1));
    testing_support::without_system_python(t);
    // A dry run needs the tools as well.
    auto refused = run(2, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The editing tools need python3, python3-opencv, python3-numpy and python3-pil, which "
              "aren't installed on this computer. To install them: sudo apt-get install python3 "
              "python3-opencv python3-numpy python3-pil");
    EXPECT_EQ(ran(), nullptr);

    services::photo_qc::set_system_editing_tools(*t, {});
    auto exported = run(2, false);
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(exported->exported, 12U);
    EXPECT_EQ(ran()["args"], util::Json({"--min-stars", "2"}));
}

} // namespace
