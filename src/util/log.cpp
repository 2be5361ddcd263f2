/*
 * Builds the whole line in memory and writes it once under a process-wide lock, so lines from
 * several threads do not mix.
 */
#include "util/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace util {

void log_line(std::string_view area, std::string_view text, Stream stream)
{
    std::string line;
    // The 4 covers "[", "] " and the newline.
    line.reserve(area.size() + text.size() + 4);
    line += '[';
    line += area;
    line += "] ";
    for (char c : text) {
        line += (c == '\n' || c == '\r') ? ' ' : c;
    }
    line += '\n';
    static std::mutex write_mutex;
    std::lock_guard lock(write_mutex);
    FILE* out = stream == Stream::out ? stdout : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

} // namespace util
