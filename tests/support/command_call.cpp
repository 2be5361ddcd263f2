/*
 * Turns a command's reply callback into a return value: the callback fulfils a promise, and the
 * calling thread waits on its future. A missing registration or a late answer is recorded as a
 * test failure without throwing.
 */
#include "support/command_call.hpp"

#include <future>
#include <gtest/gtest.h>
#include <memory>

namespace testing_support {

util::Result<util::Json> call_command(const commands::Registry& registry, services::App& app,
                                      std::string name, util::Json args, std::chrono::seconds timeout)
{
    // Shared, so that an answer arriving after the time-out has somewhere to go.
    auto answered = std::make_shared<std::promise<util::Result<util::Json>>>();
    auto answer = answered->get_future();
    platform::CommandMessage message{
        name, std::move(args),
        platform::Reply([answered](util::Result<util::Json> r) { answered->set_value(std::move(r)); })};
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void.
    EXPECT_TRUE(registry.dispatch(app, message)) << name << " is not registered";
    if (answer.wait_for(timeout) != std::future_status::ready) {
        ADD_FAILURE() << name << " did not answer";
        return util::fail("no answer");
    }
    return answer.get();
}

} // namespace testing_support
