#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The text without leading and trailing white space.
std::string_view trim(std::string_view text);

// The first `count` characters (not bytes) of UTF-8 text; all of it when it is shorter.
std::string_view first_characters(std::string_view utf8, std::size_t count);

// Only the ASCII letters, digits and "-" of an id from the service, in order: what is left may go
// into a URL path or a file name as it stands. Empty when nothing is left.
std::string id_characters(std::string_view id);
// A count written by a script: ASCII digits after an optional "+", at most 4,294,967,295; none
// for any other text.
std::optional<std::uint32_t> decimal_u32(std::string_view text);

// The pieces of the text between runs of the separator; none empty.
std::vector<std::string_view> split_runs(std::string_view text, char separator);

// A finite number as the shortest decimal text that reads back to the same value, never in
// exponent form and without a fraction when whole: 40.7128, -74.006, 40.
std::string shortest_decimal(double value);

// Compares two texts in time that depends only on their lengths (for tokens and states).
bool constant_time_equal(std::string_view a, std::string_view b);

// The bytes as base64 text with padding (RFC 4648, section 4).
std::string base64(std::span<const unsigned char> bytes);

// The value of a standard base64 symbol ("A"-"Z", "a"-"z", "0"-"9", "+", "/"), -1 for any other
// character.
int base64_symbol_value(char c);

// Standard base64 (with its padding) decoded; none when the text is not that.
std::optional<std::vector<unsigned char>> from_base64(std::string_view text);

// The bytes as base64url text without padding (RFC 4648, section 5).
std::string base64url(std::span<const unsigned char> bytes);

// `count` random bytes from the system's generator, as unpadded base64url text.
std::string random_token(std::size_t count);

} // namespace util
