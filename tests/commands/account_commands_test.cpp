/*
 * Runs the account commands by name through a command table built from the auth, shoots and team
 * registrations. Each test builds its own table, and call() wraps a name and its arguments in a
 * message, dispatches it and blocks until the reply comes, so answers can be compared as ordinary
 * results. The cases cover the table itself, bad login arguments refused with no request reaching
 * the fake service, and the answers of an application nobody has signed in to.
 */
#include "commands/auth.hpp"
#include "commands/registry.hpp"
#include "commands/shoots.hpp"
#include "commands/team.hpp"
#include "support/fake_service.hpp"
#include "support/test_app.hpp"

#include <future>
#include <gtest/gtest.h>

using commands::Mode;
using testing_support::FakeService;
using testing_support::TestApp;

namespace {

commands::Registry account_registry()
{
    commands::Registry r;
    commands::register_auth_commands(r);
    commands::register_shoots_commands(r);
    commands::register_team_commands(r);
    return r;
}

// Turns the reply callback into a return value: the callback fulfils the promise and get() waits
// for that, whichever thread answers. The callback refers to a promise in this frame, so a command
// has to reply exactly once; without a reply get() would not return.
util::Result<util::Json> call(const commands::Registry& registry, services::App& app, std::string name,
                              util::Json args)
{
    std::promise<util::Result<util::Json>> promise;
    auto future = promise.get_future();
    platform::CommandMessage message{
        std::move(name), std::move(args),
        platform::Reply([&promise](util::Result<util::Json> r) { promise.set_value(std::move(r)); })};
    EXPECT_TRUE(registry.dispatch(app, message));
    return future.get();
}

TEST(AccountCommands, NamesAndModes)
{
    using Names = std::vector<std::pair<std::string, Mode>>;
    // Vectors compare element by element, so the order counts too: names come out alphabetically,
    // not in the order of registration.
    EXPECT_EQ(account_registry().names(), (Names{{"auth_browser_start", Mode::task},
                                                 {"auth_login", Mode::task},
                                                 {"auth_logout", Mode::spot},
                                                 {"auth_session", Mode::spot},
                                                 {"editing_options", Mode::task},
                                                 {"shoot_create", Mode::task},
                                                 {"shoots_list", Mode::task}}));
}

TEST(AccountCommands, LoginArgumentsAreCheckedBeforeAnythingIsSent)
{
    FakeService fake;
    TestApp t(fake.origin());
    auto r = account_registry();
    struct Case {
        util::Json args;
        std::string failure;
    };
    // Each case has a single fault. In the last one the password is present but a number, so it
    // fails for its type and not as a missing key.
    const Case cases[] = {
        {{{"password", "p"}},
         "invalid args `email` for command `auth_login`: command auth_login missing required key email"},
        {{{"email", "e"}},
         "invalid args `password` for command `auth_login`: command auth_login missing required key "
         "password"},
        {{{"email", "e"}, {"password", 5}},
         "invalid args `password` for command `auth_login`: invalid type: an integer, expected a string"},
    };
    for (const auto& c : cases) {
        auto answer = call(r, *t, "auth_login", c.args);
        ASSERT_FALSE(answer) << c.args;
        EXPECT_EQ(answer.error(), c.failure);
    }
    EXPECT_TRUE(fake.requests().empty());
}

TEST(AccountCommands, CommandsWithoutArgumentsIgnoreExtraKeys)
{
    TestApp t;
    auto r = account_registry();
    auto session = call(r, *t, "auth_session", {{"unused", true}});
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)["loggedIn"], false);
    auto logout = call(r, *t, "auth_logout", {{"unused", true}});
    ASSERT_TRUE(logout);
    EXPECT_EQ(*logout, nullptr);
    // Nobody is signed in here, so both commands fail, each with its own wording.
    auto shoots = call(r, *t, "shoots_list", util::Json::object());
    ASSERT_FALSE(shoots);
    EXPECT_EQ(shoots.error(), "Not logged in");
    auto options = call(r, *t, "editing_options", util::Json::object());
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error(), "not signed in");
}

} // namespace
