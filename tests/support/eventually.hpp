#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// A wait for a condition, asked every `every`: true once it holds, false when it still does not
// once the time-out has passed.
template <class Test>
bool eventually(Test test, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(5))
{
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!test()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(every);
    }
    return true;
}

} // namespace testing_support
