/*
 * Checks how remembered routes and shoot categories are read from the service's reply, and how
 * they are fetched. The first tests hand reply text straight to the reader; the fixture's tests go
 * through the whole fetch against a fake service with a stored key. Both ways end in either a
 * routing with two tables or an error text, and the tests pin down which replies count as empty
 * and which as failures.
 */
#include "services/app/config_store.hpp"
#include "services/scan/remembered_routing.hpp"
#include "support/fake_service.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace remembered = services::remembered_routing;
using services::Category;
using services::routes::Route;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::TestApp;

namespace {

constexpr const char* k_routes = "/api/desktop/routes";

TEST(RememberedRouting, ReadsCategoriesAndRoutesDroppingNullEntries)
{
    // "b2" has an empty category, which is kept, and a null route entry, which is dropped. The
    // unknown member is passed over without an error.
    auto routing = remembered::read_routes_reply(R"({
        "categories": {"b1": "luxury", "b2": ""},
        "defaults": {"b1": {"interior": {"kind": "editor", "editor_id": "e1"}}, "b2": null},
        "unknown": [1, 2]
    })");
    ASSERT_TRUE(routing) << routing.error();
    EXPECT_EQ(routing->categories,
              (std::unordered_map<std::string, std::string>{{"b1", "luxury"}, {"b2", ""}}));
    ASSERT_EQ(routing->routes.size(), 1u);
    const auto& b1 = routing->routes.at("b1");
    EXPECT_EQ(b1[Category::interior].kind, Route::Kind::editor);
    EXPECT_EQ(b1[Category::interior].editor_id, "e1");
    // A category the reply does not name holds a default route, so callers can index by any
    // category without checking first.
    EXPECT_EQ(b1[Category::aerial], Route{});

    for (const char* empty : {"{}", R"({"categories": null, "defaults": null})"}) {
        auto nothing = remembered::read_routes_reply(empty);
        ASSERT_TRUE(nothing) << empty;
        EXPECT_TRUE(nothing->categories.empty() && nothing->routes.empty()) << empty;
    }
}

TEST(RememberedRouting, AnyBrokenPartFailsTheWholeReply)
{
    struct Case {
        const char* reply;
        const char* says;
    };
    // An empty `says` is found in any text, so those rows only require that the reply is refused.
    // They cover repeated keys, a top level that is no object, and text after the end.
    const Case cases[] = {
        {R"({"categories": {"b1": 3}})", "categories: b1"},
        {R"({"categories": []})", "`categories`"},
        {R"({"defaults": {"b1": {"interior": {"kind": "robot"}}}})", "defaults: b1: interior"},
        {R"({"defaults": "none"})", "`defaults`"},
        {R"({"categories": {}, "categories": {}})", ""},
        {R"({"defaults": {"b1": null, "b1": null}})", ""},
        {R"([])", ""},
        {R"({} trailing)", ""},
    };
    for (const auto& c : cases) {
        auto routing = remembered::read_routes_reply(c.reply);
        ASSERT_FALSE(routing) << c.reply;
        EXPECT_NE(routing.error().find(c.says), std::string::npos) << c.reply << " -> " << routing.error();
    }
}

struct RememberedRoutingCall : ::testing::Test {
    FakeService fake;
    TestApp t{fake.origin()};

    // Without a stored key the fetch ends with "not signed in" before any request is made.
    void SetUp() override { services::config_store::set_api_key(*t, "key-7"); }
};

TEST_F(RememberedRoutingCall, AsksForTheBookingsJoinedWithTheKey)
{
    fake.answer("GET", k_routes,
                FakeAnswer::json(200, {{"defaults", {{"b2", {{"exterior", {{"kind", "autoenhance"}}}}}}}}));
    auto routing = remembered::fetch(*t, {"b2", "b1"});
    ASSERT_TRUE(routing) << routing.error();
    EXPECT_EQ(routing->routes.at("b2")[Category::exterior].kind, Route::Kind::autoenhance);
    auto seen = fake.requests_to("GET", k_routes);
    ASSERT_EQ(seen.size(), 1u);
    // The ids go out as one parameter in the order the caller gave them, here "b2,b1"; the fetch
    // does not sort them.
    EXPECT_EQ(seen[0].query_pairs, (testing_support::TextPairs{{"bookings", "b2,b1"}}));
    EXPECT_EQ(seen[0].header("x-api-key"), "key-7");
}

TEST_F(RememberedRoutingCall, FailuresAreWordedForTheLogAndA404IsNothingRemembered)
{
    struct Case {
        const char* what;
        FakeAnswer answer;
        // None: success with nothing remembered; else a failure holding this text.
        std::optional<std::string> failure;
    };
    FakeAnswer cut = FakeAnswer::json(200, {{"categories", util::Json::object()}});
    cut.drop_body = true;
    const Case cases[] = {
        {"404", FakeAnswer::text(404, "no such thing"), std::nullopt},
        {"500", FakeAnswer::text(500, "boom"), "routes returned 500 Internal Server Error"},
        {"401", FakeAnswer::text(401, ""), "routes returned 401 Unauthorized"},
        {"not JSON", FakeAnswer::text(200, "<html>"), "parse"},
        {"body cut short", cut, ""},
    };
    for (const auto& c : cases) {
        fake.answer("GET", k_routes, c.answer);
        auto routing = remembered::fetch(*t, {"b1"});
        // A 404 is a success with both tables empty, so callers need no special case for a service
        // that remembers nothing.
        if (!c.failure) {
            ASSERT_TRUE(routing) << c.what << ": " << routing.error();
            EXPECT_TRUE(routing->routes.empty() && routing->categories.empty()) << c.what;
            continue;
        }
        ASSERT_FALSE(routing) << c.what;
        // The row for the body cut short searches for an empty text, which matches even an empty
        // error. This check is what demands a message there.
        EXPECT_FALSE(routing.error().empty()) << c.what;
        EXPECT_NE(routing.error().find(*c.failure), std::string::npos) << c.what << ": " << routing.error();
    }
}

TEST_F(RememberedRoutingCall, WithoutAKeyOrBookingsNothingIsAsked)
{
    // With a key, an empty list of bookings succeeds at once with nothing remembered.
    auto none = remembered::fetch(*t, {});
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->routes.empty());
    services::config_store::set_api_key(*t, "");
    // Without a key even the empty list fails, so the key is checked before the list of ids.
    for (const auto& ids : {std::vector<std::string>{}, std::vector<std::string>{"b1"}}) {
        auto routing = remembered::fetch(*t, ids);
        ASSERT_FALSE(routing);
        EXPECT_EQ(routing.error(), "not signed in");
    }
    // Counted once at the end, this covers all three calls above.
    EXPECT_TRUE(fake.requests_to("GET", k_routes).empty());
}

} // namespace
