// Signs in through the real program's browser shell against the fake-service program.
#include "support/fake_service_process.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
using testing_support::endpoint;
using testing_support::FakeServiceProcess;
using testing_support::k_home_data;
using testing_support::PalomexProcess;
using testing_support::TempDir;

namespace {

// V names A as its parent, so it has to come back as a return visit of A and not as a shoot. The
// bookings are given oldest first, while the list is expected newest first, so the reply can't
// pass by keeping the order.
util::Json bookings_reply()
{
    return {
        {"bookings", util::Json::array({
                         {{"id", "A"}, {"start_time", "2024-05-01T10:00:00Z"}, {"client", {{"name", "Ann"}}}},
                         {{"id", "V"}, {"start_time", "2024-05-02T10:00:00Z"}, {"parent_booking_id", "A"}},
                         {{"id", "B"}, {"start_time", "2024-05-03T10:00:00Z"}},
                     })}};
}

// Polls until the session reports `logged_in`, up to a few seconds.
bool session_becomes(const PalomexProcess& palomex, bool logged_in)
{
    // A hundred tries with 50 ms between them make about five seconds, plus the time the calls
    // take.
    for (int i = 0; i < 100; ++i) {
        auto reply = palomex.invoke("auth_session");
        // The status is checked first, so the body is looked into only after a call that
        // succeeded.
        if (reply.status == 200 && reply.body["loggedIn"] == logged_in) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(AccountProgram, SignsInListsShootsAndSignsOutKeepingTheKeyOutOfTheSettingsFile)
{
    TempDir home;
    // The fake service has to be running before the program starts, because its origin is handed
    // over in the program's environment. The home comes before both, since each is given its path.
    FakeServiceProcess fake(
        home.path(), {{"endpoints", util::Json::array({
                                        endpoint("POST", "/api/desktop/login", 200,
                                                 {{"apiKey", "real-key-123"}, {"hasAutoEnhanceKey", true}}),
                                        endpoint("GET", "/api/external/bookings", 200, bookings_reply()),
                                    })}});
    PalomexProcess palomex(home.path(), {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()}});

    auto login = palomex.invoke("auth_login", {{"email", "ann@example.com"}, {"password", "s3cret pw"}});
    ASSERT_EQ(login.status, 200) << login.body;
    // The reply is compared as text, so the order of its members and the absence of others, such
    // as the key itself, are checked too.
    EXPECT_EQ(util::dump_json(login.body), R"({"success":true,"error":null,"hasAutoEnhanceKey":true})");
    auto session = palomex.invoke("auth_session");
    EXPECT_EQ(util::dump_json(session.body),
              R"({"loggedIn":true,"serviceId":null,"hasAutoEnhanceKey":true,"keepsSignIn":false})");

    auto shoots = palomex.invoke("shoots_list");
    ASSERT_EQ(shoots.status, 200) << shoots.body;
    // Three bookings make two shoots: B, and A with the time of V among its return visits.
    ASSERT_EQ(shoots.body.size(), 2u) << shoots.body;
    EXPECT_EQ(shoots.body[0]["id"], "B");
    EXPECT_EQ(shoots.body[1]["id"], "A");
    EXPECT_EQ(shoots.body[1]["returnVisits"], util::Json::array({"2024-05-02T10:00:00Z"}));
    auto fetches = fake.requests_to("GET", "/api/external/bookings");
    ASSERT_EQ(fetches.size(), 1u);
    // Headers are recorded as pairs of name and value, so the search is for the whole pair. It
    // shows that the key from the login reply is the one sent with later requests.
    EXPECT_NE(fetches[0]["headers"].dump().find(R"(["x-api-key","real-key-123"])"), std::string::npos)
        << fetches[0];
    auto logins = fake.requests_to("POST", "/api/desktop/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["body"], R"({"email":"ann@example.com","password":"s3cret pw"})");

    EXPECT_EQ(palomex.invoke("auth_logout").body, nullptr);
    EXPECT_EQ(palomex.invoke("auth_session").body["loggedIn"], false);
    // After the sign-out the command is refused with a plain sentence as the body, and no old list
    // is shown.
    auto refused = palomex.invoke("shoots_list");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Not logged in");

    // The program is ended before its settings are read, so the file is checked in the state it is
    // left in.
    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    ASSERT_EQ(palomex.wait_exit(std::chrono::seconds(10)), 0);
    std::string settings = testing_support::read_text(home.path() / k_home_data / "palomex-ingest.json");
    EXPECT_EQ(settings.find("real-key-123"), std::string::npos) << settings;
    EXPECT_EQ(util::Json::parse(settings)["email"], "");
    // Neither the key nor the password may show up in the log, whatever the program wrote over the
    // whole run.
    std::string logged = palomex.stderr_text();
    EXPECT_EQ(logged.find("real-key-123"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("s3cret pw"), std::string::npos) << logged;
}

TEST(AccountProgram, ABrowserSignInCompletesThroughALinkHandedOverByASecondLaunch)
{
    TempDir home;
    FakeServiceProcess fake(home.path(),
                            {{"endpoints", util::Json::array({
                                               endpoint("POST", "/api/desktop/signin/exchange", 200,
                                                        {{"apiKey", "browser-key"}, {"email", "b@x.io"}}),
                                           })}});
    // The desktop's opener, replaced by one that records the page it was given.
    fs::path bin = home / "bin";
    fs::path opened = home / "opened.txt";
    // The script writes its first argument without a line break, so the file holds exactly the
    // address, and what follows the prefix below is exactly the state.
    testing_support::write_text(bin / "xdg-open",
                                "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
    // Without the right to execute, the search through PATH would pass over this file.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The folder of the script goes in front so that its xdg-open is found first; the rest of PATH
    // stays for other programs.
    std::map<std::string, std::string> env = {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                              {"PATH", bin.string() + ":" + std::getenv("PATH")}};
    PalomexProcess palomex(home.path(), env);

    auto started = palomex.invoke("auth_browser_start");
    ASSERT_EQ(started.status, 200) << started.body;
    // The file is read as soon as the command has answered, so the test counts on the opener
    // having run by then.
    std::string page = testing_support::read_text(opened);
    std::string prefix = fake.origin() + "/desktop/signin?state=";
    ASSERT_TRUE(page.starts_with(prefix)) << page;
    std::string state = page.substr(prefix.size());

    // The second launch gets the link as its argument and the same home and settings as the first.
    // clear_env keeps the test runner's own variables out, and the timeout ends a launch that
    // would go on running instead of handing the link over.
    util::ProcessOptions second;
    second.program = PalomexProcess::binary().string();
    second.args = {"palomexhq://signin?code=one-time&state=" + state};
    second.clear_env = true;
    for (const auto& [k, v] : PalomexProcess::environment(home.path(), env)) {
        second.env[k] = v;
    }
    second.timeout = std::chrono::seconds(20);
    auto handed = util::run_process(second);
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_EQ(handed->exit_code, 0) << handed->err;
    // A launch that starts serving says where it is running. The missing line shows that this one
    // only passed the link on.
    EXPECT_EQ(handed->out.find("running at"), std::string::npos) << handed->out;

    // The second launch may end before the first has finished the exchange, so the session is
    // polled and not read once.
    ASSERT_TRUE(session_becomes(palomex, true)) << palomex.stderr_text();
    auto exchanges = fake.requests_to("POST", "/api/desktop/signin/exchange");
    ASSERT_EQ(exchanges.size(), 1u);
    // Only the code goes to the service. The state has done its work in the program and is sent no
    // further, nor may it appear in the log.
    EXPECT_EQ(exchanges[0]["body"], R"({"code":"one-time"})");
    EXPECT_NE(palomex.stderr_text().find("[signin] signed in from the browser"), std::string::npos);
    EXPECT_EQ(palomex.stderr_text().find(state), std::string::npos);
}

TEST(AccountProgram, ALinkThatStartsTheProgramFindsNoSignInToFinish)
{
    TempDir home;
    // Here the link starts the first and only launch. No sign-in was begun in it, so there is no
    // state that "s" could match.
    PalomexProcess palomex(home.path(), {}, {"palomexhq://signin?code=c&state=s"});
    // A successful answer shows that the program is up and didn't stop over the link.
    ASSERT_EQ(palomex.invoke("auth_session").status, 200);
    std::string logged;
    // The line may be written some time after the first answer, so the log is read again until it
    // appears, for about five seconds. If it never does, the check below fails and prints the log.
    for (int i = 0; i < 100 && logged.find("[signin] ignored") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        logged = palomex.stderr_text();
    }
    EXPECT_NE(logged.find("[signin] ignored a sign-in link this app didn't start"), std::string::npos)
        << logged;
}

} // namespace
