#pragma once

#include <string>
#include <string_view>

namespace util {

// The text without leading and trailing white space.
std::string_view trim(std::string_view text);

// A shoot's short display name: the text before " - " and before the first comma, trimmed.
std::string short_name(std::string_view name);

// Compares two texts in time that depends only on their lengths (for tokens and states).
bool constant_time_equal(std::string_view a, std::string_view b);

// `count` random bytes from the system's generator, as unpadded base64url text.
std::string random_token(std::size_t count);

} // namespace util
