#include "commands/jobs.hpp"
#include "commands/registry.hpp"
#include "services/jobs/jobs.hpp"
#include "services/jobs/qc_runs.hpp"
#include "services/qc/job_actions.hpp"
#include "services/tools/photo_qc.hpp"
#include "support/command_call.hpp"
#include "support/desktop_stand_ins.hpp"
#include "support/editing_tools_fixtures.hpp"
#include "support/fake_qc_queue.hpp"
#include "support/lightroom_fixtures.hpp"
#include "support/qc_run_fixtures.hpp"
#include "support/scoped_process_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace jobs = services::jobs;
using testing_support::beat;
using testing_support::DesktopStandIns;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

constexpr const char* k_not_on_record = "That job is no longer on record";

class JobActions : public ::testing::Test {
  protected:
    TestApp app;
    DesktopStandIns desktop{app};

    // A stored job, changed as given.
    void add(const std::string& id, services::JobKind kind, std::optional<fs::path> folder = {},
             std::optional<fs::path> log = {})
    {
        // The job is added first and then changed in place, since adding takes neither a folder
        // nor a log path. Leaving either argument out clears that field.
        jobs::add_job(*app, id, "12 Elm Road", kind, std::nullopt);
        jobs::update_job(*app, id, [&](services::Job& job) {
            job.folder = folder ? std::optional<std::string>(folder->string()) : std::nullopt;
            job.log_path = log ? std::optional<std::string>(log->string()) : std::nullopt;
        });
    }
};

TEST_F(JobActions, ShowingAFolderNeedsAJobOnRecordWithAFolderOnThisMachine)
{
    fs::path shoot = app.root / "Dropbox" / "12 Elm Road";
    fs::create_directories(shoot);
    // One folder exists, one path points nowhere and one job has no folder at all. The last two
    // share a sentence, while an unknown id gets its own.
    add("import-1", services::JobKind::import, shoot);
    add("import-2", services::JobKind::import, app.root / "gone");
    add("import-3", services::JobKind::import);

    EXPECT_EQ(jobs::show_in_finder(*app, "nobody").error(), k_not_on_record);
    EXPECT_EQ(jobs::show_in_finder(*app, "import-2").error(), "That folder isn't on this computer any more");
    EXPECT_EQ(jobs::show_in_finder(*app, "import-3").error(), "That folder isn't on this computer any more");
    ASSERT_TRUE(jobs::show_in_finder(*app, "import-1"));
    // The exact list of calls shows that the three refused requests before it never reached the
    // opener.
    EXPECT_EQ(desktop.opener.calls(), (std::vector<std::string>{"reveal " + shoot.string()}));

    desktop.opener.outcome = platform::OpenOutcome::refused;
    EXPECT_EQ(jobs::show_in_finder(*app, "import-1").error(), "The Finder wouldn't open that");
    // The outcome is still "refused" here, so this also shows that a specific failure text wins
    // over the general sentence.
    desktop.opener.failure = "/usr/bin/xdg-open: No such file or directory";
    EXPECT_EQ(jobs::show_in_finder(*app, "import-1").error(), "/usr/bin/xdg-open: No such file or directory");
}

TEST_F(JobActions, AShootWaitingInTheQueueHasNoFolderToShow)
{
    // A waiting shoot is listed as "waiting-" followed by its booking id, here "waiting-b-7". The
    // entry is found, so the answer is about the folder and not that the job is off the record.
    jobs::set_waiting_list(*app, {{"14 Oak Lane", "b-7"}});
    EXPECT_EQ(jobs::show_in_finder(*app, "waiting-b-7").error(),
              "That folder isn't on this computer any more");
}

TEST_F(JobActions, OpeningALogNeedsALogFileThatIsStillThere)
{
    fs::path log = app.root / "qc-logs" / "run.log";
    write_text(log, "[qc] 12 photos\n");
    add("import-1", services::JobKind::import);
    add("edit-1", services::JobKind::editing, std::nullopt, log);
    add("edit-2", services::JobKind::editing, std::nullopt, app.root / "qc-logs" / "deleted.log");
    // This path is a folder that does exist, created along with run.log above. Existing is not
    // enough: the log must be a file.
    add("edit-3", services::JobKind::editing, std::nullopt, app.root / "qc-logs");

    EXPECT_EQ(jobs::open_log(*app, "nobody").error(), k_not_on_record);
    for (const char* id : {"import-1", "edit-2", "edit-3"}) {
        EXPECT_EQ(jobs::open_log(*app, id).error(), "This job kept no log") << id;
    }
    ASSERT_TRUE(jobs::open_log(*app, "edit-1"));
    EXPECT_EQ(desktop.opener.calls(), (std::vector<std::string>{"open " + log.string()}));
    desktop.opener.outcome = platform::OpenOutcome::refused;
    EXPECT_EQ(jobs::open_log(*app, "edit-1").error(), "Couldn't open that");
}

TEST_F(JobActions, ARetryNeedsARecentRunWithTheIdAndAnswersWhyItsRunCannotStart)
{
    // The same id is tried before and after its run is recorded. The first answer is that it is
    // not on record; the second gets as far as the search for Python and explains what is missing.
    EXPECT_EQ(jobs::retry_job(*app, "20260301-140509123").error(), k_not_on_record);
    testing_support::record_run(app, services::QcRunStatus::failed);
    testing_support::without_system_python(app);
    EXPECT_EQ(jobs::retry_job(*app, "20260301-140509123").error(),
              "The editing tools need python3, python3-opencv, python3-numpy and python3-pil, which aren't "
              "installed on this computer. To install them: sudo apt-get install python3 python3-opencv "
              "python3-numpy python3-pil");
    // Differs from the recorded id in its last digit. With Python still missing, the answer shows
    // that the record is looked up first.
    EXPECT_EQ(jobs::retry_job(*app, "20260301-140509124").error(), k_not_on_record);
}

// A retry from the job list as the page asks for it, with the stand-in run-qc.py ready to run.
class JobRetryCommand : public ::testing::Test, protected testing_support::QcRunFixture {
  protected:
    // Registering the commands lets the test go by name and JSON arguments, the way the page calls
    // them.
    JobRetryCommand() { commands::register_jobs_commands(registry); }
    commands::Registry registry;
};

TEST_F(JobRetryCommand, AFailedQcRunRetriedAnswersNullAndRunsAgainUnderItsBookingId)
{
    services::QcRun failed;
    failed.id = "20200101-000000000";
    failed.shoot = "12 Elm Road";
    failed.folder = shoot.string();
    failed.booking_id = "bk-5";
    failed.collection = "Elm Road";
    // Set so the test can show that a retry does not copy it: the new run below is a real one, and
    // its arguments carry no dry-run flag.
    failed.dry_run = true;
    failed.status = services::QcRunStatus::failed;
    failed.started_at = "2020-01-01T00:00:00+00:00";
    failed.finished_at = "2020-01-01T00:01:00+00:00";
    failed.error = "Couldn't read IMG_0002.JPG";
    services::photo_qc::record_qc_run(*t, failed);
    testing_support::keep_qc_queue(service, {{"shoots", util::Json::array()}});

    auto answer = testing_support::call_command(registry, *t, "jobs_retry", {{"id", failed.id}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, util::Json(nullptr));
    auto runs = services::photo_qc::qc_runs_snapshot(*t);
    // The retry adds a record instead of reusing the old one. The newest comes first, so index 0
    // is the new run and index 1 must equal the failed one in every field.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1], failed);
    services::QcRun again = finished(runs[0].id);
    EXPECT_NE(again.id, failed.id);
    EXPECT_EQ(again.status, services::QcRunStatus::done);
    EXPECT_EQ(again.booking_id, "bk-5");
    EXPECT_EQ(again.folder, shoot.string());
    EXPECT_FALSE(again.dry_run);
    // The collection comes from the old record, while the progress file is named after the new
    // run's id, so the two runs never share one.
    std::vector<std::string> argv = testing_support::recorded_runs(record).at(0)["argv"];
    EXPECT_EQ(argv,
              (std::vector<std::string>{(scripts / "run-qc.py").string(), shoot.string(), "--progress",
                                        (*t->paths().app_data / "qc-progress" / (again.id + ".txt")).string(),
                                        "--collection", "Elm Road"}));
    // Its end goes to the QC queue under the old run's booking id.
    EXPECT_TRUE(
        service.wait_for_requests("POST", "/api/desktop/qc-queue/bk-5/done", std::chrono::seconds(10)));
}

// The collection script as a test writes it: what it does is given as Python.
class Collection : public JobActions {
  protected:
    fs::path scripts = app.root / "qc-scripts-override";
    fs::path argv_log = app.root / "argv.json";
    // The development layout above the working folder would otherwise supply the real script.
    testing_support::ScopedWorkingFolder working{app.root.path()};

    Collection()
    {
        ::setenv("PALOMEX_QC_PYTHON", "/usr/bin/python3", 1);
        ::setenv("PALOMEX_QC_SCRIPTS", scripts.c_str(), 1);
        // Writes a fresh Lightroom heartbeat, which the app reads as Lightroom being open. Without
        // it the tests would stop at that check and never reach the script.
        beat(app);
    }
    // Environment variables belong to the whole process, so they are removed here to keep them
    // from reaching later tests.
    ~Collection() override
    {
        ::unsetenv("PALOMEX_QC_PYTHON");
        ::unsetenv("PALOMEX_QC_SCRIPTS");
    }

    // Puts a recording step ahead of the given body, so the arguments are on disk even when the
    // body exits at once or kills itself. The log path is written as a JSON string, which escapes
    // quotes and backslashes in a way Python also reads.
    void script(std::string_view body)
    {
        write_text(
            scripts / "show-collection.py",
            "import json, os, sys\n"
            "json.dump({'argv': sys.argv[1:], 'unbuffered': os.environ.get('PYTHONUNBUFFERED'),\n"
            "           'sheltered': bool(sys.flags.ignore_environment and sys.flags.no_user_site)}, open(" +
                util::dump_json(argv_log.string()) + ", 'w'))\n" + std::string(body) + "\n");
    }

    // Folds the result into one string, so success and each failure can be compared the same way.
    std::string view(std::string_view name)
    {
        auto shown = jobs::view_collection(*app, name);
        return shown ? "ok" : shown.error();
    }
};

TEST_F(Collection, TheChecksComeInTheirOrder)
{
    EXPECT_EQ(view("   "), "This shoot has no collection yet");
    // With the heartbeat gone, a blank name still gets the collection sentence, so the name is
    // checked before Lightroom.
    fs::remove(app.home / "Library/Application Support/Adobe/Lightroom/Levelora/lr_heartbeat.txt");
    EXPECT_EQ(view("   "), "This shoot has no collection yet");
    EXPECT_EQ(view("12 Elm Road"), "Open Lightroom with Levelora enabled, then try again");
    beat(app);
    // No script has been written in this test, so this sentence appears once the earlier checks
    // pass.
    EXPECT_EQ(view("12 Elm Road"), "This version of the QC scripts has no show-collection.py");

    // A QC run going on keeps Lightroom busy, whatever else is missing.
    auto run = testing_support::record_run(app, services::QcRunStatus::running);
    // The script is still missing, yet the busy sentence wins. The run is then removed so that it
    // does not mask the next check.
    EXPECT_EQ(view("12 Elm Road"), "Lightroom is busy with a pass. Try again when it finishes.");
    services::photo_qc::remove_qc_run(*app, run.id);

    ::unsetenv("PALOMEX_QC_PYTHON");
    // An empty search keeps a Python installed on the test machine from being found. Its sentence
    // comes up while the script is missing too, so Python is checked before the script.
    services::photo_qc::PythonSearch nowhere;
    nowhere.installed = {};
    nowhere.system = app.root / "no-system-python";
    EXPECT_EQ(
        jobs::view_collection(*app, "12 Elm Road", nowhere).error(),
        "Palomex's editing tools aren't set up yet. Turn on editing on this computer in Preferences to set "
        "them up.");
}

TEST_F(Collection, TheNameGoesToTheScriptAsOneArgumentAndLightroomComesToTheFront)
{
    script("sys.exit(0)");
    // The outer spaces are trimmed and the rest must arrive unchanged as a single argument. If a
    // shell handled it, the quotes would disappear and a file named "pwned" would appear.
    const std::string name = "  12 Elm Road; $(touch pwned) \"quoted\"  ";
    EXPECT_EQ(view(name), "ok");
    auto seen = util::parse_json_strict(testing_support::read_text(argv_log));
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["argv"].size(), 1u);
    EXPECT_EQ((*seen)["argv"][0], "12 Elm Road; $(touch pwned) \"quoted\"");
    EXPECT_EQ((*seen)["unbuffered"], "1");
    EXPECT_TRUE((*seen)["sheltered"]);
    EXPECT_FALSE(fs::exists(app.root / "pwned"));
    auto calls = desktop.launcher.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bundle_id, "com.adobe.LightroomClassicCC7");
    // A background launch would leave Lightroom behind the app's window, where the user would not
    // see the collection.
    EXPECT_FALSE(calls[0].request.background);
}

TEST_F(Collection, AFailedScriptGivesItsFirstLineOrTheNoAnswerSentence)
{
    struct Case {
        const char* body;
        std::string sentence;
    };
    // Each letter takes two bytes, so the line is 800 bytes long. The expected 600 bytes are 300
    // whole letters, and a cut through the middle of one would fail the comparison.
    std::string long_line;
    for (int i = 0; i < 400; ++i) {
        long_line += "\xc3\xa9";
    }
    // The sentence is the first line of the error output that is not blank, trimmed. Standard
    // output is ignored, and a byte that is not valid UTF-8 becomes the replacement character.
    // With nothing usable there, the general sentence stands in, also for a script killed by a
    // signal.
    const Case cases[] = {
        {"sys.stderr.write('\\n  \\n   There is no collection called X  \\nmore\\n'); sys.exit(1)",
         "There is no collection called X"},
        {"sys.exit(1)", "Lightroom didn't answer"},
        {"sys.stderr.write('\\n\\t\\n'); sys.exit(3)", "Lightroom didn't answer"},
        {"sys.stdout.buffer.write(b'Done?\\n'); sys.stderr.buffer.write(b'bad \\xff byte'); sys.exit(1)",
         "bad \xef\xbf\xbd byte"},
        {"sys.stderr.write('\\u00e9' * 400); sys.exit(1)", std::string(long_line, 0, 600)},
        {"import signal; os.kill(os.getpid(), signal.SIGKILL)", "Lightroom didn't answer"},
    };
    for (const auto& c : cases) {
        script(c.body);
        EXPECT_EQ(view("12 Elm Road"), c.sentence) << c.body;
    }
    // Lightroom is brought forward only after the script succeeds, so none of these failures may
    // launch it.
    EXPECT_TRUE(desktop.launcher.calls().empty());
}

} // namespace
