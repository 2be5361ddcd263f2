/*
 * Follows a sign-in through the browser from start to finish. Starting one opens a page whose
 * address carries a random state; the link that comes back must repeat that state, and its code is
 * then exchanged at the fake service for an API key. A single sign-in is pending at a time: a new
 * start replaces it, and a link with its state ends it, even when too late. The exchange of an
 * accepted link runs on its own thread, so tests wait for the event before they look at requests
 * or the stored account.
 */
#include "services/account/browser_signin.hpp"
#include "services/app/config_store.hpp"
#include "support/fake_service.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <set>

namespace fs = std::filesystem;
namespace signin = services::browser_signin;
namespace cs = services::config_store;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::TestApp;

namespace {

constexpr const char* k_exchange = "/api/desktop/signin/exchange";
constexpr const char* k_ignored = "[signin] ignored a sign-in link this app didn't start";
// An upper limit and not a delay, since the wait ends once the event has arrived.
constexpr auto k_signin_wait = std::chrono::seconds(10);

struct BrowserSigninTest : ::testing::Test {
    // The order of the members matters: the app takes its origin from the service, and `opened`
    // lies in the app's directory.
    FakeService fake;
    TestApp t{fake.origin()};
    fs::path opened = t.root / "opened.txt";

    void SetUp() override
    {
        // The opener records the page it was asked to open.
        fs::path opener = t.root / "opener.sh";
        // `printf '%s'` adds no newline, so the file holds exactly the address and the state can
        // be cut from its end.
        testing_support::write_text(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
        fs::permissions(opener, fs::perms::owner_all);
        signin::environment(*t).opener = opener.string();
        // The answer for tests that set none of their own; the tests of other outcomes replace it.
        fake.answer("POST", k_exchange,
                    FakeAnswer::json(
                        200, {{"apiKey", "browser-key"}, {"email", "e@x.io"}, {"hasAutoEnhanceKey", true}}));
    }

    // Starts a sign-in and answers the state the page was opened with.
    std::string start()
    {
        auto started = signin::start(*t);
        EXPECT_TRUE(started) << started.error();
        // Read without a wait, which relies on `start` returning only after the opener has
        // finished.
        std::string page = testing_support::read_text(opened);
        std::string prefix = fake.origin() + "/desktop/signin?state=";
        EXPECT_TRUE(page.starts_with(prefix)) << page;
        return page.substr(prefix.size());
    }

    // Delivers one report of links and answers what it logged.
    std::string deliver(const util::Json& urls)
    {
        // An exact comparison of the result suits only links that start no exchange. For an
        // accepted one, tests count the ignored links instead.
        testing::internal::CaptureStderr();
        signin::on_signin_link(*t, urls);
        return testing::internal::GetCapturedStderr();
    }

    // How many links a log reports as ignored. The exchange of an accepted link logs from its
    // own thread, so a log may hold its line too.
    static int ignored(const std::string& logged)
    {
        int n = 0;
        for (auto at = logged.find(k_ignored); at != std::string::npos; at = logged.find(k_ignored, at + 1)) {
            ++n;
        }
        return n;
    }

    static std::string link(const std::string& state, const std::string& code = "c0de")
    {
        // Both values go in unescaped, so a test that needs escapes in the code writes them
        // itself.
        return "palomexhq://signin?code=" + code + "&state=" + state;
    }

    std::vector<std::string> exchanged_codes() const
    {
        std::vector<std::string> codes;
        for (const auto& r : fake.requests_to("POST", k_exchange)) {
            codes.push_back(r.json()["code"].get<std::string>());
        }
        return codes;
    }
};

TEST_F(BrowserSigninTest, StateIsFreshRandomBase64UrlOpenedInTheBrowser)
{
    std::set<std::string> states;
    for (int i = 0; i < 20; ++i) {
        std::string state = start();
        // Padded base64 has a length divisible by 4, so 43 shows that the padding is left out; the
        // alphabet checked next has no `=` either.
        EXPECT_EQ(state.size(), 43u);
        EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << state;
        states.insert(state);
    }
    EXPECT_EQ(states.size(), 20u);
}

TEST_F(BrowserSigninTest, AnAcceptedLinkExchangesTheCodeAndSignsIn)
{
    std::string state = start();
    // The code is decoded before it is sent: `%2B` becomes a plus and a bare plus becomes a space,
    // so `a%2Bb+c` is exchanged as `a+b c`.
    EXPECT_EQ(ignored(deliver(util::Json::array({link(state, "a%2Bb+c")}))), 0);
    // The checks below read the account, the menu and the window request without another wait, so
    // all of these have to be done before the event is sent.
    ASSERT_TRUE(t.shell.wait_for_event("auth:signed-in", k_signin_wait));
    auto seen = fake.requests_to("POST", k_exchange);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"code":"a+b c"})");
    EXPECT_EQ(seen[0].header("x-api-key"), std::nullopt);
    EXPECT_EQ(t.shell.events_named("auth:signed-in")[0].payload,
              (util::Json{{"email", "e@x.io"}, {"hasAutoEnhanceKey", true}}));
    EXPECT_EQ(cs::api_key(*t), "browser-key");
    EXPECT_EQ(cs::email(*t), "e@x.io");
    EXPECT_TRUE(cs::has_auto_enhance_key(*t));
    EXPECT_EQ(t.shell.window_show_requests(), 1);
    ASSERT_FALSE(t.shell.tray_menus().empty());
    EXPECT_EQ(t.shell.tray_menus().back().front(), (platform::TrayMenuItem{"email_label", "e@x.io", false}));
    // Used once: the same link again is not honoured.
    EXPECT_EQ(deliver(util::Json::array({link(state)})), std::string(k_ignored) + "\n");
}

TEST_F(BrowserSigninTest, ASecondStartReplacesTheFirst)
{
    std::string first = start();
    std::string second = start();
    // A link with the wrong state is refused but doesn't end the pending sign-in, which is why the
    // second link still works right after it.
    EXPECT_EQ(deliver(util::Json::array({link(first)})), std::string(k_ignored) + "\n");
    EXPECT_EQ(ignored(deliver(util::Json::array({link(second, "second")}))), 0);
    ASSERT_TRUE(t.shell.wait_for_event("auth:signed-in", k_signin_wait));
    EXPECT_EQ(exchanged_codes(), std::vector<std::string>{"second"});
}

TEST_F(BrowserSigninTest, AStartedSignInExpiresAfterNineHundredSeconds)
{
    std::string state = start();
    // The clock is moved by hand, so no real time passes. 899.5 s is still within the limit.
    t.clock.advance(std::chrono::milliseconds(899'500));
    EXPECT_EQ(ignored(deliver(util::Json::array({link(state, "in-time")}))), 0);
    ASSERT_TRUE(t.shell.wait_for_event("auth:signed-in", k_signin_wait));

    state = start();
    // Exactly 900 s is already too late, so the limit itself is excluded.
    t.clock.advance(std::chrono::seconds(900));
    EXPECT_EQ(deliver(util::Json::array({link(state, "late")})), std::string(k_ignored) + "\n");
    // The late link ended that sign-in, so even a correct link now finds nothing.
    EXPECT_EQ(deliver(util::Json::array({link(state, "late")})), std::string(k_ignored) + "\n");
    EXPECT_EQ(exchanged_codes(), std::vector<std::string>{"in-time"});
}

TEST_F(BrowserSigninTest, LinksThatAreNotSignInLinksAreSkippedSilently)
{
    std::string state = start();
    // These have the wrong letter case in the name after the slashes, lack the code or the state,
    // or have another name, no slashes or another scheme. They leave no log line, unlike a
    // well-formed link whose state doesn't match.
    const std::vector<std::string> skipped = {
        "palomexhq://SignIn?code=c&state=" + state, "palomexhq://signin?code=c",
        "palomexhq://signin?state=" + state,        "palomexhq://other?code=c&state=" + state,
        "palomexhq:signin?code=c&state=" + state,   "https://signin?code=c&state=" + state,
    };
    for (const auto& url : skipped) {
        EXPECT_EQ(deliver(util::Json::array({url})), "") << url;
    }
    // Unreadable reports are dropped whole, even with a good link inside.
    for (const util::Json& report : {util::Json("not a list"), util::Json::array({link(state), 5}),
                                     util::Json::array({link(state), "no scheme"}), util::Json::object()}) {
        EXPECT_EQ(deliver(report), "") << report;
    }
    EXPECT_TRUE(fake.requests().empty());
    // The sign-in is still pending; the scheme's letter case does not matter.
    EXPECT_EQ(ignored(deliver(util::Json::array(
                  {"PALOMEXHQ://signin?state=x&code=first&state=" + state + "&code=last"}))),
              0);
    ASSERT_TRUE(t.shell.wait_for_event("auth:signed-in", k_signin_wait));
    // When a parameter is repeated, its last value counts: the true state overrides `state=x`, and
    // `last` overrides `first`.
    EXPECT_EQ(exchanged_codes(), std::vector<std::string>{"last"});
}

TEST_F(BrowserSigninTest, TwoGoodLinksInOneReportSignInOnce)
{
    std::string state = start();
    // The mail link is a readable address of another kind, so it is passed over without spoiling
    // the report, whereas a text with no scheme drops the report whole. The first good link uses
    // up the sign-in and the second finds none, which gives the one ignored link.
    EXPECT_EQ(ignored(deliver(util::Json::array({"mailto:x@y.z", link(state, "one"), link(state, "two")}))),
              1);
    ASSERT_TRUE(t.shell.wait_for_event("auth:signed-in", k_signin_wait));
    EXPECT_EQ(exchanged_codes(), std::vector<std::string>{"one"});
}

TEST_F(BrowserSigninTest, ALinkWithoutAStartedSignInIsIgnored)
{
    // No sign-in was started here, so no state can match, and the link is refused before any
    // request goes out.
    EXPECT_EQ(deliver(util::Json::array({link("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")})),
              std::string(k_ignored) + "\n");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(BrowserSigninTest, StartFailsWithoutRandomnessAndKeepsTheEarlierSignIn)
{
    std::string state = start();
    // The earlier start left this file behind. With it removed, its return would show that a
    // failed start had still opened the page.
    fs::remove(opened);
    // The first source can't be opened; the second opens but yields no bytes. A short read has to
    // fail too, or the state would not be random.
    for (const fs::path& source : {t.root / "missing", fs::path("/dev/null")}) {
        signin::environment(*t).random_source = source;
        auto failed = signin::start(*t);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().starts_with("no randomness: ")) << failed.error();
        EXPECT_FALSE(fs::exists(opened));
    }
    // The random bytes must be in hand before the pending sign-in is replaced; otherwise a failed
    // start would make the earlier link useless.
    EXPECT_EQ(ignored(deliver(util::Json::array({link(state)}))), 0);
    EXPECT_TRUE(t.shell.wait_for_event("auth:signed-in", k_signin_wait));
}

TEST_F(BrowserSigninTest, AnOpenerThatOpensNoBrowserGivesTheAddressToOpenByHand)
{
    fs::path found_none = t.root / "no-browser.sh";
    testing_support::write_text(found_none,
                                "#!/bin/sh\necho 'no method available for opening it' >&2\nexit 3\n");
    fs::permissions(found_none, fs::perms::owner_all);
    fs::path killed = t.root / "killed.sh";
    // The script kills itself, so it ends by a signal and returns no exit code. That has to count
    // as a failure just like the exit code 3 above.
    testing_support::write_text(killed, "#!/bin/sh\nkill -9 $$\n");
    fs::permissions(killed, fs::perms::owner_all);
    const std::string prefix =
        "No browser opened. To sign in, open this address in a browser: " + fake.origin() +
        "/desktop/signin?state=";
    for (const fs::path& opener : {t.root / "no-such-opener", found_none, killed}) {
        signin::environment(*t).opener = opener.string();
        testing::internal::CaptureStderr();
        // This start reports failure yet leaves its new sign-in pending, unlike one that fails for
        // lack of randomness, because the user can still open the address given in the error.
        auto failed = signin::start(*t);
        std::string logged = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(failed) << opener;
        ASSERT_TRUE(failed.error().starts_with(prefix)) << failed.error();
        std::string state = failed.error().substr(prefix.size());
        EXPECT_EQ(state.size(), 43u) << failed.error();
        // The state goes to the page only, never to the log.
        EXPECT_EQ(logged.find(state), std::string::npos) << logged;
        EXPECT_NE(logged.find("[signin] "), std::string::npos) << opener;
        // Opened by hand, the page's link comes back and is taken.
        EXPECT_EQ(ignored(deliver(util::Json::array({link(state)}))), 0) << opener;
    }
    // Waits for three events, one for each opener in the loop.
    EXPECT_TRUE(t.shell.wait_for_event("auth:signed-in", k_signin_wait, 3));
}

TEST_F(BrowserSigninTest, ExchangeOutcomes)
{
    FakeAnswer cut = FakeAnswer::json(200, {{"apiKey", "k"}});
    cut.drop_body = true;
    struct Case {
        const char* name;
        FakeAnswer answer;
        const char* error;
    };
    // Only a reason given by the service is shown; the other failures share one text without the
    // status. A 403 fails even with a key in it, and an email of the wrong type spoils an answer
    // whose key is good.
    const Case cases[] = {
        {"refused with a reason", FakeAnswer::json(403, {{"error", "This link has expired."}}),
         "This link has expired."},
        {"refused with a key", FakeAnswer::json(403, {{"apiKey", "k"}}), "Sign-in didn't finish. Try again."},
        {"no key", FakeAnswer::json(200, util::Json::object()), "Sign-in didn't finish. Try again."},
        // An empty key would report "signed in" while the account stays signed out.
        {"empty key", FakeAnswer::json(200, {{"apiKey", ""}}), "Sign-in didn't finish. Try again."},
        {"html page", FakeAnswer::text(500, "<html>", "text/html"), "Sign-in didn't finish. Try again."},
        {"wrong type", FakeAnswer::json(200, {{"apiKey", "k"}, {"email", 5}}),
         "Sign-in didn't finish. Try again."},
        {"body cut short", cut, "Sign-in didn't finish. Try again."},
    };
    cs::set_api_key(*t, "kept");
    std::size_t n = 0;
    for (const auto& c : cases) {
        fake.answer("POST", k_exchange, c.answer);
        // Called directly, the exchange runs on this thread, so its event can be read at once.
        signin::exchange_code(*t, "code");
        auto errors = t.shell.events_named("auth:signin-error");
        // Each case must add exactly one error. The count is checked before `back()`, which needs
        // a list that isn't empty.
        ASSERT_EQ(errors.size(), ++n) << c.name;
        EXPECT_EQ(errors.back().payload, c.error) << c.name;
    }
    EXPECT_EQ(cs::api_key(*t), "kept");
    EXPECT_TRUE(t.shell.events_named("auth:signed-in").empty());
    EXPECT_TRUE(t.shell.tray_menus().empty());
}

TEST_F(BrowserSigninTest, AnExchangeWithoutEmailKeepsTheStoredOne)
{
    cs::set_email(*t, "before@x.io");
    // A null email leaves the stored address alone, while the event passes the null on. The flag
    // is missing from this answer and is reported as false.
    fake.answer("POST", k_exchange, FakeAnswer::json(200, {{"apiKey", "k2"}, {"email", nullptr}}));
    testing::internal::CaptureStderr();
    signin::exchange_code(*t, "code");
    // The whole log is compared, so neither the code nor the key can appear in it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[signin] signed in from the browser\n");
    ASSERT_EQ(t.shell.events_named("auth:signed-in").size(), 1u);
    EXPECT_EQ(util::dump_json(t.shell.events_named("auth:signed-in")[0].payload),
              R"({"email":null,"hasAutoEnhanceKey":false})");
    EXPECT_EQ(cs::api_key(*t), "k2");
    EXPECT_EQ(cs::email(*t), "before@x.io");
}

TEST(BrowserSignin, NoServiceNamesTheHostToCheck)
{
    TestApp t; // nothing listens at its origin
    signin::exchange_code(*t, "code");
    auto errors = t.shell.events_named("auth:signin-error");
    ASSERT_EQ(errors.size(), 1u);
    // The message names the host alone, without the scheme or the path of the request.
    EXPECT_EQ(errors[0].payload, "Couldn't reach 127.0.0.1. Check the connection and try again.");
}

} // namespace
