#pragma once

#include <fmt/core.h>
#include <string_view>

namespace util {

enum class Stream { out, err };

// Writes one diagnostic line "[area] text" to standard error (or standard output where a
// line is meant for it). Newlines inside the text are replaced so a line stays one line.
// Callers never pass a secret: keys, passwords, sign-in codes and states are not logged.
void log_line(std::string_view area, std::string_view text, Stream stream = Stream::err);

template <class... Args> void log(std::string_view area, fmt::format_string<Args...> format, Args&&... args)
{
    log_line(area, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void log_out(std::string_view area, fmt::format_string<Args...> format, Args&&... args)
{
    log_line(area, fmt::format(format, std::forward<Args>(args)...), Stream::out);
}

} // namespace util
