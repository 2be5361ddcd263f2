#pragma once

#include "commands/registry.hpp"
#include "services/app/app.hpp"

#include <chrono>

namespace testing_support {

// Runs one command as the page does (a task on the App's runtime, a spot command at once) and
// waits for its answer; a command that has not answered after the time-out fails the test.
util::Result<util::Json> call_command(const commands::Registry& registry, services::App& app,
                                      std::string name, util::Json args,
                                      std::chrono::seconds timeout = std::chrono::seconds(60));

} // namespace testing_support
