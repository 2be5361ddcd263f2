/*
 * Checks how a place reply is parsed and how a coordinate look-up behaves against a fake HTTP
 * service. The parsing test feeds raw JSON straight to the reader. The look-up tests first
 * register an answer for the route, then call through a test app pointed at the fake's origin,
 * then inspect the requests the fake recorded. A failed look-up is expected to give an empty
 * result with no reason attached.
 */
#include "services/account/places.hpp"
#include "support/fake_service.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <limits>

using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::TestApp;

namespace {

constexpr const char* k_where = "/api/external/where";

TEST(Places, RepliesReadEveryKeyAsOptionalText)
{
    auto full = services::places::read_place_reply(
        R"({"address": "1 Main St", "city": "Springfield", "state": "NY", "postal_code": "12345", "country": "US"})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->place, "1 Main St");
    EXPECT_EQ(full->city, "Springfield");
    EXPECT_EQ(full->state, "NY");
    EXPECT_EQ(full->postal_code, "12345");

    auto partial = services::places::read_place_reply(R"({"city": null, "state": "NY"})");
    ASSERT_TRUE(partial) << partial.error();
    // A missing address and a null city both come out as nullopt.
    EXPECT_EQ(partial->place, std::nullopt);
    EXPECT_EQ(partial->city, std::nullopt);
    EXPECT_EQ(partial->state, "NY");

    // A wrong type, a repeated key, a root that is no object and trailing text each fail the
    // entire reply.
    for (const char* broken :
         {R"({"city": 5})", R"({"city": "a", "city": "b"})", "[]", R"({"address": "x"} x)"}) {
        EXPECT_FALSE(services::places::read_place_reply(broken)) << broken;
    }
}

struct PlaceLookUp : ::testing::Test {
    // Declared before the app, because the app's initializer needs the fake's origin.
    FakeService fake;
    TestApp t{fake.origin()};
};

TEST_F(PlaceLookUp, AsksWithTheShortestCoordinatesAndTheKeyAsGiven)
{
    fake.answer("GET", k_where, FakeAnswer::json(200, {{"address", "1 Main St"}, {"postal_code", "12345"}}));
    auto place = services::places::look_up(*t, "k-9", {40.7128, -74.006});
    ASSERT_TRUE(place);
    EXPECT_EQ(place->place, "1 Main St");
    EXPECT_EQ(place->postal_code, "12345");
    // An empty key still sends the request, and 40.0 is written as "40", without a decimal part.
    ASSERT_TRUE(services::places::look_up(*t, "", {40.0, -74.0}));
    auto seen = fake.requests_to("GET", k_where);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].query, "lat=40.7128&lng=-74.006");
    EXPECT_EQ(seen[0].header("x-api-key"), "k-9");
    EXPECT_EQ(seen[1].query, "lat=40&lng=-74");
}

TEST_F(PlaceLookUp, EveryFailureIsNoPlace)
{
    FakeAnswer cut = FakeAnswer::json(200, {{"address", "x"}});
    cut.drop_body = true;
    for (const auto& answer : {FakeAnswer::text(500, "{}"), FakeAnswer::text(404, "{}"),
                               FakeAnswer::text(200, "nope"), FakeAnswer::json(200, {{"address", 1}}), cut}) {
        fake.answer("GET", k_where, answer);
        EXPECT_FALSE(services::places::look_up(*t, "k", {40.0, -74.0})) << answer.body;
    }
    // Five answers gave five requests, so a failure is not retried.
    EXPECT_EQ(fake.requests_to("GET", k_where).size(), 5u);
    // A position that is not a number is never sent.
    EXPECT_FALSE(services::places::look_up(*t, "k", {std::numeric_limits<double>::quiet_NaN(), 1.0}));
    EXPECT_EQ(fake.requests_to("GET", k_where).size(), 5u);
}

TEST_F(PlaceLookUp, AServiceThatDoesNotAnswerWithinTheLimitIsNoPlace)
{
    FakeAnswer stalled = FakeAnswer::json(200, {{"address", "1 Main St"}});
    stalled.delay = std::chrono::milliseconds(10'000);
    fake.answer("GET", k_where, stalled);
    // Waited for in full, the stalled reply would name the place.
    EXPECT_FALSE(services::places::look_up(*t, "k", {40.0, -74.0}, std::chrono::milliseconds(300)));
}

TEST(PlaceLookUpOffline, NoServiceIsNoPlace)
{
    // A loopback port where no listener is expected, so the connection itself fails.
    TestApp t{"http://127.0.0.1:9"};
    EXPECT_FALSE(services::places::look_up(*t, "k", {40.0, -74.0}));
}

} // namespace
