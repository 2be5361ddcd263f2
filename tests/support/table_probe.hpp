#pragma once

#include "services/app/app_state.hpp"

#include <chrono>
#include <future>
#include <thread>

namespace testing_support {

// Tries, on its own thread, to take every AppState table at once, to show that whatever runs
// meanwhile holds none of them. Joins that thread when it goes away, so let the work that
// may hold a table go on before that.
class TableProbe {
  public:
    explicit TableProbe(services::AppState& state);
    ~TableProbe();
    TableProbe(const TableProbe&) = delete;
    TableProbe& operator=(const TableProbe&) = delete;

    // Whether all the tables were taken (and let go again) within the time-out.
    bool taken_within(std::chrono::milliseconds timeout);

  private:
    std::promise<void> m_taken;
    std::future<void> m_done;
    std::thread m_thread;
};

} // namespace testing_support
