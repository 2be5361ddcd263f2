#include "services/app/app.hpp"
#include "services/dropbox/dropbox.hpp"
#include "services/import/upload_wait.hpp"
#include "support/dropbox_stand_in.hpp"
#include "support/test_app.hpp"
#include "util/file.hpp"
#include "util/json.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using services::dropbox::CloudStatus;
using testing_support::DropboxStandIn;
using testing_support::process_state;
using testing_support::TestApp;

// Waits until the process is (or is no longer) stopped: signals arrive asynchronously.
bool becomes(pid_t pid, bool stopped)
{
    for (int i = 0; i < 400; ++i) {
        if ((process_state(pid) == 'T') == stopped) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

fs::path record_of(TestApp& t)
{
    return *services::dropbox::places(*t).pause_record;
}

TEST(DropboxPause, StopsOnlyTheUsersClientAndLetsExactlyItGo)
{
    TestApp t;
    DropboxStandIn client(t.home, 200ms);
    // The same program outside the install folder is some other process of the user.
    DropboxStandIn::install(t.home / "elsewhere" / "dropbox");
    testing_support::ChildProgram::Options other;
    other.program = t.home / "elsewhere" / "dropbox";
    other.args = {"--folder", (t.home / "x").string(), "--socket", (t.home / "other.sock").string()};
    other.env = testing_support::ChildProgram::current_environment();
    other.ready = std::regex("ready ([0-9]+)");
    fs::create_directories(t.home / "x");
    testing_support::ChildProgram bystander(other);

    EXPECT_EQ(services::dropbox::find_clients(t.home / ".dropbox-dist"), std::vector<pid_t>{client.pid()});
    services::dropbox::pause(*t);
    ASSERT_TRUE(becomes(client.pid(), true));
    EXPECT_NE(process_state(bystander.pid()), 'T');
    auto record = util::parse_json_strict(*util::read_file(record_of(t)));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("pids").size(), 1u);
    EXPECT_EQ(record->at("pids")[0].at("pid"), client.pid());

    // A second import holds the pause too: Dropbox goes on only when both have ended.
    services::dropbox::pause(*t);
    services::dropbox::resume(*t);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(process_state(client.pid()), 'T');
    services::dropbox::resume(*t);
    EXPECT_TRUE(becomes(client.pid(), false));
    EXPECT_FALSE(fs::exists(record_of(t)));
    // Resuming with nothing paused does nothing.
    services::dropbox::resume(*t);
    services::dropbox::resume_recorded(services::dropbox::places(*t));
}

TEST(DropboxPause, StartUpLetsGoOnlyARecordedProcessThatStillRunsTheClient)
{
    TestApp t;
    DropboxStandIn client(t.home, 200ms);
    DropboxStandIn::install(t.home / "elsewhere" / "dropbox");
    testing_support::ChildProgram::Options other;
    other.program = t.home / "elsewhere" / "dropbox";
    other.args = {"--folder", (t.home / "x").string(), "--socket", (t.home / "other.sock").string()};
    other.env = testing_support::ChildProgram::current_environment();
    other.ready = std::regex("ready ([0-9]+)");
    fs::create_directories(t.home / "x");
    testing_support::ChildProgram bystander(other);

    // As a crashed run leaves it: the client stopped and recorded; and a stopped process whose
    // id the record names with another program (a reused id) is not touched.
    ::kill(client.pid(), SIGSTOP);
    ::kill(bystander.pid(), SIGSTOP);
    util::Json record = {{"pids",
                          {{{"pid", client.pid()}, {"exe", client.program().string()}},
                           {{"pid", bystander.pid()}, {"exe", client.program().string()}}}}};
    ASSERT_TRUE(util::write_record_atomic(record_of(t), record.dump()));
    services::dropbox::resume_recorded(services::dropbox::places(*t));
    EXPECT_TRUE(becomes(client.pid(), false));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(process_state(bystander.pid()), 'T');
    EXPECT_FALSE(fs::exists(record_of(t)));
    ::kill(bystander.pid(), SIGCONT);
}

TEST(DropboxPause, WithoutADataFolderNothingIsStopped)
{
    // A pause that could not be recorded could not be undone after a crash, so there is none.
    testing_support::TempDir root;
    auto paths = TestApp::default_paths(root.path());
    paths.app_data.reset();
    TestApp t(paths);
    DropboxStandIn client(*paths.home, 200ms);
    services::dropbox::pause(*t);
    std::this_thread::sleep_for(50ms);
    EXPECT_NE(process_state(client.pid()), 'T');
    services::dropbox::resume(*t);
}

TEST(DropboxStatus, TheClientSaysWhatItHasUploaded)
{
    testing_support::TempDir home;
    // Long enough that the first questions come before the upload even on a slow machine.
    DropboxStandIn client(home.path(), 3s);
    testing_support::write_text(client.folder() / "a.CR3", "x");
    std::string a = (client.folder() / "a.CR3").string();
    EXPECT_EQ(services::dropbox::file_status(client.socket(), a), CloudStatus::waiting);
    EXPECT_EQ(services::dropbox::file_status(client.socket(), (home / "outside.CR3").string()),
              CloudStatus::not_cloud);
    // A stopped client uploads nothing and answers nothing.
    ::kill(client.pid(), SIGSTOP);
    ASSERT_TRUE(becomes(client.pid(), true));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(services::dropbox::file_status(client.socket(), a, 300ms), CloudStatus::unknown);
    ::kill(client.pid(), SIGCONT);
    EXPECT_EQ(services::dropbox::file_status(client.socket(), a), CloudStatus::waiting);
    auto uploaded = [&] {
        return services::dropbox::file_status(client.socket(), a) == CloudStatus::uploaded;
    };
    for (int i = 0; i < 300 && !uploaded(); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(uploaded());
    // A path the protocol cannot carry gets no answer.
    EXPECT_EQ(services::dropbox::file_status(client.socket(), a + "\nx"), CloudStatus::unknown);
    // No client listening: nothing is synced.
    EXPECT_EQ(services::dropbox::file_status(home / "none.sock", a), CloudStatus::not_cloud);
}

// A clock that moves only when the wait sleeps.
struct SleepingClock {
    testing_support::FakeClock clock;
    int sleeps = 0;
    services::import::Sleep sleep()
    {
        return [this](std::chrono::seconds s) {
            ++sleeps;
            clock.advance(s);
        };
    }
};

TEST(UploadWait, AnswersByTheFilesStatusesOverTime)
{
    using S = CloudStatus;
    // Per file, its status at each pass (the last one repeats).
    struct Case {
        std::string name;
        std::vector<std::vector<S>> statuses;
        std::optional<bool> answer;
        int sleeps;
    };
    const int give_up = 300; // 600 s at one pass every 2 s
    std::vector<Case> cases = {
        {"no file", {}, std::nullopt, 0},
        {"nothing synced", {{S::not_cloud}, {S::not_cloud}}, std::nullopt, 0},
        {"all uploaded at once", {{S::uploaded}, {S::not_cloud}}, true, 0},
        {"uploads in turn", {{S::waiting, S::uploaded}, {S::waiting, S::waiting, S::uploaded}}, true, 2},
        {"never uploads", {{S::uploaded}, {S::waiting}}, false, give_up},
        // A file seen synced stays unresolved however its later answers go.
        {"seen synced, then lost", {{S::waiting, S::not_cloud}}, false, give_up},
        {"seen synced, then unclear", {{S::uploaded}, {S::waiting, S::unknown}}, false, give_up},
        {"unclear from the start", {{S::unknown}, {S::not_cloud}}, false, give_up},
    };
    for (const auto& c : cases) {
        std::vector<std::string> files;
        std::map<std::string, std::size_t> asked;
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            files.push_back("/d/f" + std::to_string(i));
        }
        auto status_of = [&](const std::string& path) {
            const auto& list = c.statuses.at(std::stoul(path.substr(4)));
            std::size_t n = asked[path]++;
            return list.at(std::min(n, list.size() - 1));
        };
        SleepingClock clock;
        auto answer = services::import::wait_for_upload(files, status_of, clock.clock, clock.sleep());
        EXPECT_EQ(answer, c.answer) << c.name;
        EXPECT_EQ(clock.sleeps, c.sleeps) << c.name;
    }
}

TEST(UploadWait, EachFileThatResolvesStartsTheWindowAgain)
{
    // One file uploads at minute 9, the other never: the wait gives up 600 s after minute 9.
    SleepingClock clock;
    auto start = clock.clock.steady_now();
    std::vector<std::string> files = {"/d/late", "/d/never"};
    auto status_of = [&](const std::string& path) {
        if (path == "/d/late" && clock.clock.steady_now() - start >= 540s) {
            return CloudStatus::uploaded;
        }
        return CloudStatus::waiting;
    };
    auto answer = services::import::wait_for_upload(files, status_of, clock.clock, clock.sleep());
    EXPECT_EQ(answer, false);
    EXPECT_EQ(clock.clock.steady_now() - start, 540s + 600s);
}

} // namespace
