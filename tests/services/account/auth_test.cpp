/*
 * Drives password sign-in, sign-out and the session report, and checks their effects together: the
 * JSON result, the stored account and the tray menu. A successful login stores the account and
 * publishes a new menu, while a failed one must leave both as they were. The fixture pairs the app
 * with a fake HTTP service whose answers each test sets; tests that need no answer build a bare
 * app. One test also runs a worker thread, to show that storing an account wakes it.
 */
#include "services/account/auth.hpp"
#include "services/app/config_store.hpp"
#include "services/app/worker.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/test_app.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

namespace auth = services::auth;
namespace cs = services::config_store;
using platform::TrayMenuItem;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::TestApp;

namespace {

constexpr const char* k_login = "/api/desktop/login";

// With nobody signed in, the email and Sign Out entries are gone and only this one remains.
const std::vector<TrayMenuItem> k_signed_out_menu = {{"quit", "Quit Palomex", true}};

struct AuthTest : ::testing::Test {
    // Declared before the app, whose initializer asks it for its origin. Members are destroyed in
    // reverse, so the service also outlives the app that calls it.
    FakeService fake;
    TestApp t{fake.origin()};
};

TEST_F(AuthTest, LoginSendsTheCredentialsAsTypedWithoutAKeyAndStoresTheAccount)
{
    // A key from an earlier account is in place, so the missing `x-api-key` header checked below
    // shows that login leaves it out even when there is one to send.
    cs::set_api_key(*t, "old-key");
    fake.answer("POST", k_login, FakeAnswer::json(200, {{"apiKey", "new-key"}, {"hasAutoEnhanceKey", true}}));
    // The capture covers the login call alone, so `logged` can be searched for the password and
    // the new key afterwards.
    testing::internal::CaptureStderr();
    util::Json result = auth::login(*t, " Ann@Example.COM ", "pa ss+word");
    std::string logged = testing::internal::GetCapturedStderr();

    EXPECT_EQ(util::dump_json(result), R"({"success":true,"error":null,"hasAutoEnhanceKey":true})");
    auto seen = fake.requests_to("POST", k_login);
    ASSERT_EQ(seen.size(), 1u);
    // Outer spaces, letter case and the plus sign must arrive unchanged. Trimming or form encoding
    // would turn the password into a different one.
    EXPECT_EQ(seen[0].body, R"({"email":" Ann@Example.COM ","password":"pa ss+word"})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("x-api-key"), std::nullopt);

    EXPECT_EQ(cs::api_key(*t), "new-key");
    EXPECT_EQ(cs::email(*t), " Ann@Example.COM ");
    EXPECT_TRUE(cs::has_auto_enhance_key(*t));
    ASSERT_FALSE(t.shell.tray_menus().empty());
    EXPECT_EQ(t.shell.tray_menus().back(),
              (std::vector<TrayMenuItem>{{"email_label", " Ann@Example.COM ", false},
                                         {"sign_out", "Sign Out", true},
                                         {"quit", "Quit Palomex", true}}));
    // The key lives in the secret store, never in the settings file; nothing secret is logged.
    cs::flush(*t);
    // Read only after the flush: a file that was still out of date would lack the new key anyway,
    // and the search would prove nothing.
    std::string settings = testing_support::read_text(*t->paths().app_data / "palomex-ingest.json");
    EXPECT_EQ(settings.find("new-key"), std::string::npos);
    EXPECT_EQ(t.secrets->get("api-key").value(), "new-key");
    EXPECT_EQ(logged.find("pa ss+word"), std::string::npos);
    EXPECT_EQ(logged.find("new-key"), std::string::npos);
}

TEST_F(AuthTest, LoginOutcomesWhenTheServiceRefusesOrAnswersBadly)
{
    // The status is 200 and the JSON was good when sent, but the body doesn't arrive whole, so the
    // key in it must not be used.
    FakeAnswer cut = FakeAnswer::json(200, {{"apiKey", "k"}});
    cut.drop_body = true;
    struct Case {
        const char* name;
        FakeAnswer answer;
        const char* error;
    };
    // A readable answer gives its own reason or, without one, plain "Login failed". A body that is
    // no JSON object of the expected shape adds the status, as in "Login failed (HTTP 502)". The
    // status is judged before the key, so a 401 that carries a usable key still fails.
    const Case cases[] = {
        {"refused with a reason", FakeAnswer::json(200, {{"error", "Wrong password, try again."}}),
         "Wrong password, try again."},
        {"status decides", FakeAnswer::json(401, {{"apiKey", "k"}, {"error", "Account locked"}}),
         "Account locked"},
        {"status decides, no reason", FakeAnswer::json(401, {{"apiKey", "k"}}), "Login failed"},
        {"null key", FakeAnswer::json(200, {{"apiKey", nullptr}}), "Login failed"},
        // An empty key would sign the account out while reporting success.
        {"empty key", FakeAnswer::json(200, {{"apiKey", ""}}), "Login failed"},
        {"empty key with reason",
         FakeAnswer::json(200, {{"apiKey", ""}, {"error", "No key for this account"}}),
         "No key for this account"},
        {"empty body", FakeAnswer::text(200, ""), "Login failed (HTTP 200)"},
        {"html page", FakeAnswer::text(502, "<html>Bad gateway</html>", "text/html"),
         "Login failed (HTTP 502)"},
        {"wrong type", FakeAnswer::json(200, {{"apiKey", 5}}), "Login failed (HTTP 200)"},
        {"flag of wrong type", FakeAnswer::json(200, {{"apiKey", "k"}, {"hasAutoEnhanceKey", "yes"}}),
         "Login failed (HTTP 200)"},
        {"not an object", FakeAnswer::json(200, util::Json::array({"k"})), "Login failed (HTTP 200)"},
        {"duplicate key", FakeAnswer::text(200, R"({"apiKey":"a","apiKey":"b"})"), "Login failed (HTTP 200)"},
        {"body cut short", cut, "Login failed (HTTP 200)"},
    };
    // The account is filled first, so a failure that cleared or overwrote any part of it would
    // show. The stored flag is true while each failed result reports false, so the result can't be
    // a copy of the stored flag.
    cs::set_api_key(*t, "kept");
    cs::set_email(*t, "kept@example.com");
    cs::set_has_auto_enhance_key(*t, true);
    for (const auto& c : cases) {
        fake.answer("POST", k_login, c.answer);
        util::Json result = auth::login(*t, "a@b.c", "pw");
        EXPECT_EQ(result, (util::Json{{"success", false}, {"error", c.error}, {"hasAutoEnhanceKey", false}}))
            << c.name;
        EXPECT_EQ(cs::api_key(*t), "kept") << c.name;
        EXPECT_EQ(cs::email(*t), "kept@example.com") << c.name;
        EXPECT_TRUE(cs::has_auto_enhance_key(*t)) << c.name;
    }
    // Neither the setters above nor any of the failed logins published a menu.
    EXPECT_TRUE(t.shell.tray_menus().empty());
}

TEST_F(AuthTest, ASuccessWithoutTheFlagStoresFalse)
{
    cs::set_has_auto_enhance_key(*t, true);
    // A 201 counts as success too. The null flag is read as false and replaces the stored true;
    // otherwise a new account would inherit the flag of the one before it.
    fake.answer("POST", k_login, FakeAnswer::json(201, {{"apiKey", "k"}, {"hasAutoEnhanceKey", nullptr}}));
    EXPECT_EQ(auth::login(*t, "a@b.c", "pw")["success"], true);
    EXPECT_FALSE(cs::has_auto_enhance_key(*t));
}

// A worker of the service's work that found nobody signed in waits minutes before its next pass;
// a sign-in (by password or in the browser, both stored here) wakes it at once, also one made
// while that pass still ran.
TEST(Auth, ASignInWakesTheWorkersOfTheServicesWork)
{
    using namespace std::chrono_literals;
    // The two orders differ for the worker: a wake-up that comes during a pass finds nobody
    // asleep. It has to be remembered until the next wait, or the worker would sleep its full ten
    // minutes.
    for (bool during_the_pass : {false, true}) {
        SCOPED_TRACE(during_the_pass ? "signed in during a pass" : "signed in while it waits");
        // Atomic because the worker thread counts while this thread polls. It is declared before
        // the app so that it is destroyed after it, as the worker keeps a reference to it.
        std::atomic<int> passes{0};
        TestApp t;
        t->start_thread([&] {
            services::run_worker({
                .area = "test",
                .first_wait = std::nullopt,
                .pass =
                    [&] {
                        // The increment comes first, so only the first pass signs in. If the
                        // second did too, it would wake the worker for a third pass.
                        if (++passes == 1 && during_the_pass) {
                            auth::store_account(*t, "key-7", std::nullopt, false);
                        }
                        // Far longer than the test is meant to wait, so a second pass has to come
                        // from the wake-up and not from the timer.
                        return std::chrono::milliseconds(10min);
                    },
                .failed = "a pass ended with an error",
                .after_failure = 10min,
                .sleep = services::app_sleep(*t),
            });
        });
        // At least 1 and not exactly 1: with the sign-in made inside the pass, the count may
        // already be 2 at the first look.
        ASSERT_TRUE(testing_support::eventually([&] { return passes >= 1; }));
        if (!during_the_pass) {
            auth::store_account(*t, "key-7", std::nullopt, false);
        }
        EXPECT_TRUE(testing_support::eventually([&] { return passes == 2; }));
    }
}

TEST(Auth, NoServiceIsANetworkError)
{
    TestApp t;
    util::Json result = auth::login(*t, "a@b.c", "pw");
    EXPECT_EQ(result["success"], false);
    // Only the start of the text is fixed, because the rest depends on how the connection failed.
    EXPECT_TRUE(result["error"].get<std::string>().starts_with("Network error: ")) << result;
}

TEST(Auth, SessionReportsTheStoredAccount)
{
    TestApp t;
    EXPECT_EQ(util::dump_json(auth::session(*t)),
              R"({"loggedIn":false,"serviceId":null,"hasAutoEnhanceKey":false,"keepsSignIn":false})");
    // The key alone decides `loggedIn`; no email has been stored at this point.
    cs::set_api_key(*t, "k");
    EXPECT_EQ(util::dump_json(auth::session(*t)),
              R"({"loggedIn":true,"serviceId":null,"hasAutoEnhanceKey":false,"keepsSignIn":false})");
    cs::set_value(*t, "serviceId", "palomex");
    cs::set_has_auto_enhance_key(*t, true);
    EXPECT_EQ(util::dump_json(auth::session(*t)),
              R"({"loggedIn":true,"serviceId":"palomex","hasAutoEnhanceKey":true,"keepsSignIn":false})");
}

// A keyring that keeps the key across restarts: the session says the sign-in is kept.
class KeepingSecrets final : public platform::SecretStore {
  public:
    util::Result<std::optional<std::string>> get(std::string_view account) override
    {
        return m_memory->get(account);
    }
    util::Status set(std::string_view account, std::string_view secret) override
    {
        return m_memory->set(account, secret);
    }
    util::Status erase(std::string_view account) override { return m_memory->erase(account); }

  private:
    // The secrets still live in memory only. This class forwards three calls and adds nothing
    // else, so what marks a store as keeping its secrets comes from the base class, not from the
    // store wrapped here.
    std::unique_ptr<platform::SecretStore> m_memory = platform::make_memory_secret_store();
};

TEST(Auth, SessionSaysWhetherTheSignInOutlivesThisRun)
{
    TestApp t;
    cs::set_api_key(*t, "k");
    EXPECT_EQ(auth::session(*t)["keepsSignIn"], false);
    // The old app goes before the store it was using is replaced. The new store starts empty, so
    // the key has to be set again before the session is asked.
    t.app.reset();
    t.secrets = std::make_unique<KeepingSecrets>();
    t.init(TestApp::default_paths(t.root.path()));
    cs::set_api_key(*t, "k");
    EXPECT_EQ(auth::session(*t)["keepsSignIn"], true);
}

TEST(Auth, LogoutClearsKeyAndEmailOnly)
{
    TestApp t;
    cs::set_api_key(*t, "k");
    cs::set_email(*t, "a@b.c");
    cs::set_has_auto_enhance_key(*t, true);
    cs::set_value(*t, "serviceId", "palomex");
    auth::logout(*t);
    EXPECT_EQ(cs::api_key(*t), "");
    EXPECT_EQ(cs::email(*t), "");
    // Signing out removes the entry. The empty text that `api_key` returns stands for a missing
    // secret, not for an empty one that was stored.
    EXPECT_EQ(t.secrets->get("api-key").value(), std::nullopt);
    // The flag and `serviceId` survive a logout. The next successful login overwrites the flag,
    // with false if the answer doesn't give one.
    EXPECT_EQ(util::dump_json(auth::session(*t)),
              R"({"loggedIn":false,"serviceId":"palomex","hasAutoEnhanceKey":true,"keepsSignIn":false})");
    ASSERT_EQ(t.shell.tray_menus().size(), 1u);
    EXPECT_EQ(t.shell.tray_menus().back(), k_signed_out_menu);
    EXPECT_TRUE(t.shell.events().empty());
}

} // namespace
