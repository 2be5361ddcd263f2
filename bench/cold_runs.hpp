// What the benchmarks that read a whole card share: the clock, medians, the page cache dropped
// between runs, and the machine's load to print beside the figures.
#pragma once

#include "util/file.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double seconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Writes out what is dirty and, as root, drops the page cache, so that the next run reads the
// card from the disk. Answers whether the cache was dropped.
inline bool drop_caches()
{
    ::sync();
    if (::geteuid() != 0) {
        return false;
    }
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
    return true;
}

// The load averages over 1, 5 and 15 minutes.
inline std::string load_average()
{
    std::string text = util::read_file("/proc/loadavg").value_or("?");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

} // namespace bench
