/*
 * Runs the commands that edit a held scan result and compares the tables in the application state
 * afterwards. Each test gets a new fixture, which registers the commands and loads the same sample
 * scan, so tests do not see each other's changes. Commands go through call, and expect_untouched
 * describes the sample as loaded. A failure means the arguments were bad, while a request that
 * simply had no effect succeeds with false.
 */
#include "commands/registry.hpp"
#include "commands/review.hpp"
#include "services/app/app_state.hpp"
#include "support/command_call.hpp"
#include "support/held_scan.hpp"
#include "support/test_app.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing_support::TestApp;

namespace {

class ReviewCommands : public testing::Test {
  protected:
    ReviewCommands()
    {
        // Both steps may use app and registry although these are declared at the end of the class,
        // because members are constructed before the constructor body runs.
        commands::register_review_commands(registry);
        testing_support::hold_sample_scan(app->app_state());
    }

    util::Result<util::Json> call(const std::string& name, util::Json args)
    {
        return testing_support::call_command(registry, *app, name, std::move(args));
    }

    // Compares bookings, unmatched groups and categories with the sample as it was loaded. If the
    // sample scan changes, these literals and the final tables in ReplyWhetherTheHeldResultChanged
    // must change with it. The EXPECT macros let one run report differences in all three tables.
    void expect_untouched()
    {
        auto& state = app->app_state();
        EXPECT_EQ(testing_support::booking_names(state),
                  (testing_support::BookingNames{
                      {"bk-A", {"a1", "a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1"}}, {"bk-C", {}}}));
        EXPECT_EQ(testing_support::group_indices(state),
                  (testing_support::GroupIndices{{"unmatched-0", {6, 7}}, {"unmatched-1", {8}}}));
        EXPECT_EQ(
            testing_support::category_names(state),
            (testing_support::CategoryNames{{"a1", "interior"}, {"a2", "exterior"}, {"b1", "interior"}}));
    }

    TestApp app;
    commands::Registry registry;
};

// A command, its arguments as JSON text, and the key its error has to name.
struct BadArgs {
    const char* command;
    const char* args;
    // The key the failure names: the first in decoding order that is missing or mistyped.
    const char* key;
};

// The rows [0,-1] and [0,1.5] start with a valid index: the whole list must be refused, with
// nothing done for the 0 that came first. A null toBookingId is an error too, as the key is
// required and null does not stand for absent.
TEST_F(ReviewCommands, ArgumentsThatDoNotDecodeFailBeforeAnyChange)
{
    const BadArgs cases[] = {
        {"files_skip", R"({})", "fileIndices"},
        {"files_skip", R"({"fileIndices":[0,-1]})", "fileIndices"},
        {"files_skip", R"({"fileIndices":[0,1.5]})", "fileIndices"},
        {"files_skip", R"({"fileIndices":"0"})", "fileIndices"},
        {"files_reassign", R"({})", "fileIndices"},
        {"files_reassign", R"({"fileIndices":[0]})", "toBookingId"},
        {"files_reassign", R"({"fileIndices":[0],"toBookingId":7})", "toBookingId"},
        {"files_set_category", R"({"category":"aerial"})", "fileIndices"},
        {"files_set_category", R"({"fileIndices":[0],"category":1})", "category"},
        {"cluster_assign", R"({"bookingId":"bk-A"})", "clusterId"},
        {"cluster_assign", R"({"clusterId":"unmatched-0"})", "bookingId"},
        {"booking_reassign", R"({"toBookingId":"bk-B"})", "fromBookingId"},
        {"booking_reassign", R"({"fromBookingId":"bk-A","toBookingId":null})", "toBookingId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto reply = call(c.command, util::Json::parse(c.args));
        ASSERT_FALSE(reply);
        EXPECT_THAT(reply.error(), testing::StartsWith(fmt::format(
                                       "invalid args `{}` for command `{}`: ", c.key, c.command)));
        // Checked after each row, so a change is reported under the trace of the command that made
        // it.
        expect_untouched();
    }
}

// The replies depend on row order. Index 42 is not in the scan, so nothing changes. "Aerial" is
// not the category "aerial", and gives false instead of an error. unmatched-0 can be assigned
// once, since the first assignment removes the group. Moving bk-B to itself does nothing, and the
// second move to bk-A finds bk-B already empty.
TEST_F(ReviewCommands, ReplyWhetherTheHeldResultChanged)
{
    struct Case {
        const char* command;
        const char* args;
        util::Json reply;
    };
    // In this order, each on what the ones before left.
    const Case cases[] = {
        {"files_skip", R"({"fileIndices":[42]})", false},
        {"files_skip", R"({"fileIndices":[3]})", true},
        {"files_reassign", R"({"fileIndices":[42],"toBookingId":"bk-B"})", false},
        {"files_reassign", R"({"fileIndices":[1],"toBookingId":"bk-B"})", true},
        {"files_set_category", R"({"fileIndices":[0],"category":"Aerial"})", false},
        {"files_set_category", R"({"fileIndices":[0],"category":"aerial"})", true},
        {"cluster_assign", R"({"clusterId":"unmatched-0","bookingId":"bk-C"})", true},
        {"cluster_assign", R"({"clusterId":"unmatched-0","bookingId":"bk-C"})", false},
        {"booking_reassign", R"({"fromBookingId":"bk-B","toBookingId":"bk-B"})", false},
        {"booking_reassign", R"({"fromBookingId":"bk-B","toBookingId":"bk-A"})", true},
        {"booking_reassign", R"({"fromBookingId":"bk-B","toBookingId":"bk-A"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto reply = call(c.command, util::Json::parse(c.args));
        // Two separate questions: the Result must be a success, and the JSON value inside it is
        // the true or false being tested. A reply of false is still a success.
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, c.reply);
    }
    auto& state = app->app_state();
    // Index 1 is a2, which first moves from bk-A to bk-B. The last move brings it back together
    // with b1, and bk-A ends as a1, b1, a2: the arriving files are merged in between, not
    // appended. bk-B stays in the table with an empty list.
    EXPECT_EQ(testing_support::booking_names(state),
              (testing_support::BookingNames{
                  {"bk-A", {"a1", "b1", "a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {}}, {"bk-C", {"u2"}}}));
    // An assigned group disappears from the table, unlike a booking that has lost its files.
    EXPECT_EQ(testing_support::group_indices(state), (testing_support::GroupIndices{{"unmatched-1", {8}}}));
    EXPECT_EQ(testing_support::category_names(state)["a1"], "aerial");
}

// No scan is running here, and cancelling still succeeds with null. Unknown arguments are ignored,
// and the held result survives the call.
TEST_F(ReviewCommands, ScanCancelAnswersNullAndChangesNothing)
{
    for (const char* args : {R"({})", R"({"anything":1})"}) {
        auto reply = call("scan_cancel", util::Json::parse(args));
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_TRUE(reply->is_null());
        expect_untouched();
    }
}

} // namespace
