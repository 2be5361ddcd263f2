// The stops the application runs before it quits.
#include "services/app/app.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using testing_support::TestApp;

TEST(AppQuit, RunsEachNamedStopOnceInTheOrderItWasFirstSetBeforeTheLoopEnds)
{
    TestApp t;
    std::vector<std::string> ran;
    t->stop_before_quit("worker", [&ran] { ran.push_back("first worker stop"); });
    t->stop_before_quit("helper", [&ran] { ran.push_back("helper"); });
    // A keeper that starts again sets its stop again: it replaces the first and keeps its place.
    t->stop_before_quit("worker", [&ran, &t] {
        ran.push_back("worker, loop running: " + std::string(t.shell.exit_code() ? "no" : "yes"));
    });
    t->quit(3);
    EXPECT_EQ(ran, (std::vector<std::string>{"worker, loop running: yes", "helper"}));
    EXPECT_EQ(t.shell.exit_code(), 3);
}

} // namespace
