/*
 * Checks what a failed call to the service leaves in the log and what the user is told of it. One
 * app talks to a fake service that gives a whole answer on one path and a cut one on another; a
 * second app has no service behind it. Each case captures standard error around a single send,
 * then compares the text with the call just made. The last part turns the error of a refused
 * connection into the user's sentence.
 */
#include "services/service/service_call.hpp"
#include "support/fake_service.hpp"
#include "support/test_app.hpp"

#include <algorithm>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <optional>

namespace service = services::service;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::TestApp;

namespace {

// The library's words are logged once, where the call fails, so that every caller keeps them
// whatever sentence it passes on; neither the query nor the key reach the log.
TEST(ServiceCall, AFailureIsLoggedOnceWithTheLibrarysWordsAndNothingSecret)
{
    FakeService fake;
    fake.answer("GET", "/api/external/bookings", FakeAnswer::json(200, {{"bookings", util::Json::array()}}));
    FakeAnswer cut = FakeAnswer::json(200, {{"bookings", util::Json::array()}});
    cut.drop_body = true;
    fake.answer("GET", "/cut", cut);
    TestApp up{fake.origin()};
    TestApp down; // nothing listens at its origin
    struct Case {
        const char* name;
        TestApp& t;
        std::string path;
        bool log_failure;
        bool logged;
    };
    Case cases[] = {
        {"nothing listens", down, "/api/external/bookings", true, true},
        {"a body cut short", up, "/cut", true, true},
        {"a reply", up, "/api/external/bookings", true, false},
        {"a caller that logs its own way", down, "/api/external/bookings", false, false},
    };
    for (auto& c : cases) {
        service::Call call;
        call.path = c.path;
        call.query = {{"start_date", "2024-05-01"}};
        call.api_key = "secret-key-1";
        call.log_failure = c.log_failure;
        testing::internal::CaptureStderr();
        auto reply = service::send(*c.t, call);
        std::string logged = testing::internal::GetCapturedStderr();
        // A success and a silenced failure both ask for an empty log; the reply itself isn't
        // looked at here.
        if (!c.logged) {
            EXPECT_EQ(logged, "") << c.name;
            continue;
        }
        ASSERT_FALSE(reply) << c.name;
        EXPECT_TRUE(
            logged.starts_with(fmt::format("[service] GET {}{} failed: ", c.t->service_origin(), c.path)))
            << c.name << ": " << logged;
        EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << c.name << ": " << logged;
        EXPECT_NE(logged.find(util::http::log_text(reply.error())), std::string::npos)
            << c.name << ": " << logged;
        // The name x-api-key is looked for beside the key, so a log of the header would fail even
        // with its value masked.
        for (const char* secret : {"secret-key-1", "x-api-key", "start_date"}) {
            EXPECT_EQ(logged.find(secret), std::string::npos) << c.name << ": " << logged;
        }
    }
    // The sentence for the user names neither the address nor the port.
    service::Call call;
    call.path = "/api/external/bookings";
    testing::internal::CaptureStderr();
    auto reply = service::send(*down, call);
    // Ends the capture, as gtest allows one at a time; the text isn't needed.
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(reply);
    EXPECT_EQ(service::transport_error(reply.error()), "Network error: couldn't connect to the server");
}

} // namespace
