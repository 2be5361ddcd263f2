// `make demo`'s starter (palomex_demo) as a newcomer runs it, without a display: it prints the
// sign-in, the program serves its page against the demo's own service, and a browser signs in
// with what was printed and finds the shoots and the card to import
// (frontend/e2e/demo-flow.mjs). Quitting the program ends the service; Ctrl-C ends both.
#include "support/child_program.hpp"
#include "support/fake_service.hpp"
#include "support/page_flow.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <memory>
#include <regex>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProgram;
using testing_support::TempDir;

namespace {

// The demo started in `folder`, once the program has said where it serves its page.
struct Demo {
    std::unique_ptr<ChildProgram> child;
    std::string email, password, service, address;
    int port = 0;
    std::string token;

    explicit Demo(const fs::path& folder, const std::map<std::string, std::string>& env = {})
    {
        ChildProgram::Options options;
        options.program = fs::path(PALOMEX_BINARY_DIR) / "tests" / "palomex_demo";
        options.args = {folder.string()};
        options.env = ChildProgram::current_environment();
        options.env.erase("DISPLAY");
        for (const auto& [k, v] : env) {
            options.env[k] = v;
        }
        options.ready =
            std::regex(R"(service \(on this computer only\) is at (http://127\.0\.0\.1:\d+)\.)"
                       R"([\s\S]*Sign in with the email (\S+) and the password (\S+)\.)"
                       R"([\s\S]*running at (http://127\.0\.0\.1:(\d+)/\?token=([A-Za-z0-9_-]+)))");
        // The card's pictures are drawn and tagged first, then the sanitized program starts: on a
        // machine busy with the rest of the suite that takes more than a minute.
        options.ready_timeout = 150s;
        child = std::make_unique<ChildProgram>(std::move(options));
        const auto& g = child->ready_groups();
        service = g.at(1);
        email = g.at(2);
        password = g.at(3);
        address = g.at(4);
        port = std::stoi(g.at(5));
        token = g.at(6);
    }

    // Ends the demo should a test stop half-way, so that it stops its program too.
    ~Demo()
    {
        if (!child->wait_exit(0ms)) {
            ::kill(child->pid(), SIGTERM);
            child->wait_exit(20s);
        }
    }
};

bool answers(const std::string& origin)
{
    httplib::Client client(origin);
    client.set_connection_timeout(2, 0);
    return static_cast<bool>(client.Get("/"));
}

TEST(Demo, SignsInWithWhatItPrintsAndHomeOffersTheCardThenQuittingEndsTheService)
{
    TempDir folder;
    Demo demo(folder.path());
    EXPECT_EQ(demo.email, "demo@palomex.test");
    fs::path home = folder / "home";

    util::ProcessOptions flow;
    flow.program = "node";
    fs::path frontend = fs::path(PALOMEX_SOURCE_DIR) / "frontend";
    flow.args = {(frontend / "e2e" / "demo-flow.mjs").string()};
    flow.cwd = frontend;
    flow.env["PALOMEX_ADDRESS"] = demo.address;
    flow.env["PALOMEX_ARTEFACTS"] = testing_support::page_artefacts().string();
    flow.env["PALOMEX_DEMO_EMAIL"] = demo.email;
    flow.env["PALOMEX_DEMO_PASSWORD"] = demo.password;
    flow.env["PALOMEX_DEMO_CARD"] = (folder / "media" / "EOS_DIGITAL").string();
    // The scan is the long part, slower still in the sanitizer build.
    flow.timeout = 4min;
    auto run = util::run_process(flow);
    ASSERT_TRUE(run) << run.error();
    std::string log = testing_support::read_text(folder / "palomex.log");
    EXPECT_TRUE(run->success()) << run->out << run->err << "\npalomex:\n" << log;
    EXPECT_NE(run->out.find("demo flow passed"), std::string::npos) << run->out;
    EXPECT_TRUE(fs::exists(testing_support::page_artefacts() / "demo-home.png"));
    // The settings, the login item and the Dropbox folder the set-up chose are the demo's own.
    util::Json settings = util::Json::parse(
        testing_support::read_text(home / testing_support::k_home_data / "palomex-ingest.json"));
    EXPECT_EQ(settings.value("dropboxRoot", ""), (home / "Dropbox").string()) << settings;
    EXPECT_TRUE(fs::exists(home / ".config" / "autostart" / "palomex.desktop"));
    // The key the demo's service gave at the sign-in is kept out of the log.
    EXPECT_EQ(log.find("demo-key"), std::string::npos) << log;

    // The flow ends with Quit Palomex from the page's menu: the demo then ends its service.
    EXPECT_EQ(demo.child->wait_exit(30s), 0) << demo.child->stderr_text();
    EXPECT_FALSE(answers(demo.service));
}

// The rest of a first day: the demo's own first screens, the queued work taken up once editing
// on this computer is on, and its results seen as pictures (frontend/e2e/demo-day.mjs).
TEST(Demo, ItsFirstScreensSayWhatTheDemoLeavesOutAndItsQueuedWorkEndsAsPicturesInThePage)
{
    TempDir folder;
    // The queue workers' first looks come soon, as they would by the time one has signed in.
    Demo demo(folder.path(), {{"PALOMEX_TEST_IN_HOUSE_WAIT_MS", "2000"},
                              {"PALOMEX_TEST_SKY_FIRST_WAIT_MS", "2000"},
                              {"PALOMEX_TEST_SKY_CYCLE_WAIT_MS", "2000"},
                              {"PALOMEX_TEST_PUBLISH_FIRST_WAIT_MS", "2000"}});
    util::ProcessOptions flow;
    flow.program = "node";
    fs::path frontend = fs::path(PALOMEX_SOURCE_DIR) / "frontend";
    flow.args = {(frontend / "e2e" / "demo-day.mjs").string()};
    flow.cwd = frontend;
    flow.env["PALOMEX_ADDRESS"] = demo.address;
    flow.env["PALOMEX_ARTEFACTS"] = testing_support::page_artefacts().string();
    flow.env["PALOMEX_DEMO_EMAIL"] = demo.email;
    flow.env["PALOMEX_DEMO_PASSWORD"] = demo.password;
    flow.timeout = 8min;
    auto run = util::run_process(flow);
    ASSERT_TRUE(run) << run.error();
    std::string log = testing_support::read_text(folder / "palomex.log");
    EXPECT_TRUE(run->success()) << run->out << run->err << "\npalomex:\n" << log;
    EXPECT_NE(run->out.find("demo day passed"), std::string::npos) << run->out;
    // What the work made is in the demo's Dropbox folder, where the page's pictures came from.
    fs::path shoot = folder / "home" / "Dropbox" / "Shoots" / "21 Bay Rd";
    EXPECT_TRUE(fs::exists(shoot / "Edited" / "IMG_0101_SKY.jpg"));
    EXPECT_EQ(demo.child->wait_exit(30s), 0) << demo.child->stderr_text();
}

// The stand-in's control paths answer only its own token: any other local user gets neither
// what was sent to it (the sign-in's password among it) nor a way to script its answers.
TEST(Demo, TheStandInsControlPathsAnswerNoOneWithoutItsToken)
{
    TempDir folder;
    Demo demo(folder.path());
    httplib::Client service(demo.service);
    auto signed_in = service.Post("/api/desktop/login",
                                  util::dump_json({{"email", demo.email}, {"password", demo.password}}),
                                  "application/json");
    ASSERT_TRUE(signed_in);
    ASSERT_EQ(signed_in->status, 200);

    for (const httplib::Headers& headers :
         {httplib::Headers{}, httplib::Headers{{testing_support::k_control_token_header, "guessed"}}}) {
        auto listed = service.Get("/__fake/requests", headers);
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->status, 403);
        EXPECT_EQ(listed->body.find(demo.password), std::string::npos) << listed->body;
        EXPECT_EQ(listed->body.find(demo.email), std::string::npos) << listed->body;
        auto scripted = service.Post("/__fake/answer", headers,
                                     R"({"method": "POST", "path": "/api/desktop/login", "status": 200,
                                         "json": {"apiKey": "anyone's"}})",
                                     "application/json");
        ASSERT_TRUE(scripted);
        EXPECT_EQ(scripted->status, 403);
    }
    // The sign-in still answers as the demo set it up.
    auto wrong = service.Post("/api/desktop/login", R"({"email": "x@example.com", "password": "y"})",
                              "application/json");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    ::kill(demo.child->pid(), SIGINT);
    EXPECT_EQ(demo.child->wait_exit(30s), 0) << demo.child->stderr_text();
}

TEST(Demo, CtrlCEndsTheProgramAndTheService)
{
    TempDir folder;
    Demo demo(folder.path());
    std::string page = "http://127.0.0.1:" + std::to_string(demo.port);
    ASSERT_TRUE(answers(page));
    ASSERT_TRUE(answers(demo.service));
    ::kill(demo.child->pid(), SIGINT);
    EXPECT_EQ(demo.child->wait_exit(30s), 0) << demo.child->stderr_text();
    EXPECT_FALSE(answers(page));
    EXPECT_FALSE(answers(demo.service));
}

} // namespace
