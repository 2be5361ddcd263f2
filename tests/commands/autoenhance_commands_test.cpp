// The auto-enhancement commands against the fake service.
#include "commands/autoenhance.hpp"
#include "commands/registry.hpp"
#include "services/app/config_store.hpp"
#include "services/import/autoenhance.hpp"
#include "support/command_call.hpp"
#include "support/fake_service.hpp"
#include "support/stalled_listener.hpp"
#include "support/test_app.hpp"

#include <chrono>
#include <gtest/gtest.h>

namespace {

using testing_support::FakeAnswer;
using testing_support::TestApp;

// Gives each test its own fake service, application and command table. Members are built in the
// order they are declared, so the fake service has to stand before the application, which takes
// its address from it.
class AutoEnhanceCommands : public testing::Test {
  protected:
    AutoEnhanceCommands() { commands::register_autoenhance_commands(registry); }

    util::Result<util::Json> call(const std::string& name, util::Json args)
    {
        return testing_support::call_command(registry, *t, name, std::move(args));
    }

    // Flattens each request to method, path and body in order of arrival, so one comparison checks
    // order, escaping and content. A request without a body ends in a space, as in "reserve ".
    std::vector<std::string> paths()
    {
        std::vector<std::string> out;
        for (const auto& r : fake.requests()) {
            out.push_back(r.method + " " + r.path + " " + r.body);
        }
        return out;
    }

    testing_support::FakeService fake;
    TestApp t{fake.origin()};
    commands::Registry registry;
};

TEST_F(AutoEnhanceCommands, SignedOutNothingIsSent)
{
    EXPECT_EQ(call("autoenhance_reserve", {{"bookingIds", {"b1"}}}), util::Json(nullptr));
    EXPECT_EQ(call("autoenhance_trigger", {{"bookingIds", {"b1", "b2"}}}), util::Json(nullptr));
    EXPECT_TRUE(fake.requests().empty());
    // Called directly, the function reports why nothing was sent; the command above swallows that
    // failure and answers null.
    EXPECT_EQ(services::autoenhance::trigger_autoenhance(*t, "b1", {"a.CR3"}),
              util::Status(util::fail("not signed in")));
    // Arguments are still checked when signed out: a bare string in place of a list is refused,
    // not ignored.
    EXPECT_FALSE(call("autoenhance_trigger", {{"bookingIds", "b1"}}));
}

TEST_F(AutoEnhanceCommands, EachBookingIsAskedInTurnWhateverTheServiceSays)
{
    services::config_store::set_api_key(*t, "key-1");
    // The first booking fails on purpose, so the request for b2 shows that one failure doesn't end
    // the loop.
    fake.answer("POST", "/api/bookings/b1/autoenhance", FakeAnswer::json(500, {}));
    fake.answer("POST", "/api/bookings/b2/autoenhance", FakeAnswer::json(200, {}));
    // A refused reservation looks like any other.
    EXPECT_EQ(call("autoenhance_reserve", {{"bookingIds", {"b1", "a/../b", ""}}}), util::Json(nullptr));
    EXPECT_EQ(call("autoenhance_trigger", {{"bookingIds", {"b1", "b2"}}}), util::Json(nullptr));
    // Three ids were reserved but only two requests appear, because the empty id is skipped. The
    // id "a/../b" becomes a%2F%2E%2E%2Fb, a single path segment that can't lead to another route.
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST /api/bookings/b1/autoenhance/reserve ",
                                                 "POST /api/bookings/a%2F%2E%2E%2Fb/autoenhance/reserve ",
                                                 R"(POST /api/bookings/b1/autoenhance {"files":[]})",
                                                 R"(POST /api/bookings/b2/autoenhance {"files":[]})"}));
    for (const auto& r : fake.requests()) {
        EXPECT_EQ(r.header("x-api-key"), "key-1");
    }
    EXPECT_EQ(services::autoenhance::trigger_autoenhance(*t, "b1", {"IMG_1.CR3"}),
              util::Status(util::fail("AutoEnhance returned 500 Internal Server Error")));
    EXPECT_EQ(fake.requests().back().body, R"({"files":["IMG_1.CR3"]})");
    EXPECT_EQ(call("autoenhance_trigger", {{"bookingIds", util::Json::array()}}), util::Json(nullptr));
    // Four requests from the commands and one from the direct call make five; the empty list added
    // none.
    EXPECT_EQ(fake.requests().size(), 5u);
}

TEST_F(AutoEnhanceCommands, AServiceThatCannotBeReachedGivesTheClientsFailure)
{
    TestApp nowhere("http://127.0.0.1:9");
    services::config_store::set_api_key(*nowhere, "key-1");
    // The wording of a failed connection belongs to the HTTP client, so the test asks only that
    // there is some.
    auto refused = services::autoenhance::trigger_autoenhance(*nowhere, "b1", {});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
}

TEST(AutoEnhanceTimeOuts, AServiceWhoseConnectionIsNeverSetUpIsGivenUpOnAtTheConnectTimeOut)
{
    // The limits the import uses unless told otherwise.
    EXPECT_EQ(services::autoenhance::Limits{}.connect, std::chrono::seconds(30));
    EXPECT_EQ(services::autoenhance::Limits{}.overall, std::chrono::seconds(120));

    testing_support::StalledListener stalled;
    TestApp t(stalled.origin());
    services::config_store::set_api_key(*t, "key-1");
    // The two limits lie far apart, so the time taken tells which of them ended an attempt.
    services::autoenhance::Limits limits{std::chrono::milliseconds(300), std::chrono::seconds(60)};
    auto started = std::chrono::steady_clock::now();
    // The reservation ends without a word, one booking after the other.
    services::autoenhance::reserve_autoenhance(*t, {"b1", "b2"}, limits);
    auto trigger = services::autoenhance::trigger_autoenhance(*t, "b1", {"IMG_1.CR3"}, limits);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(trigger);
    EXPECT_FALSE(trigger.error().empty());
    // This prefix goes with a status the service sent, and here no answer ever came.
    EXPECT_EQ(trigger.error().find("AutoEnhance returned"), std::string::npos) << trigger.error();
    // Two reservations and one trigger at 300 ms each take about 900 ms. The lower bound of 750 ms
    // allows for timer slack yet is more than two attempts could take (600 ms); the upper one is
    // well below a single overall limit of 60 s.
    EXPECT_GE(took, std::chrono::milliseconds(750));
    EXPECT_LT(took, std::chrono::seconds(20));
}

} // namespace
