/*
 * Reads wall-clock and steady time from the standard library through one shared Clock object.
 */
#include "util/clock.hpp"

namespace util {

namespace {

class SystemClock final : public Clock {
  public:
    std::int64_t now_ms() const override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
    std::chrono::steady_clock::time_point steady_now() const override
    {
        return std::chrono::steady_clock::now();
    }
};

} // namespace

Clock& system_clock()
{
    // Made on the first call, even with several threads calling.
    static SystemClock clock;
    return clock;
}

} // namespace util
