#pragma once

#include <chrono>
#include <cstdint>

namespace util {

// The two clocks the application reads, behind one interface so tests can move time.
class Clock {
  public:
    virtual ~Clock() = default;
    // Wall-clock time, milliseconds since 1970-01-01T00:00:00Z.
    virtual std::int64_t now_ms() const = 0;
    // Monotonic time, for expiries and retry intervals.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The real clocks.
Clock& system_clock();

} // namespace util
