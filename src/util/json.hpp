#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Key order matters in replies, records and request bodies, so ordered JSON is the default.
using Json = nlohmann::ordered_json;

// Parses one JSON document, as strictly as the service replies and the recovery files
// need: a key given twice in one object fails, and so does anything but whitespace after
// the value. The failure is the reader's explanation (no sentence around it).
Result<Json> parse_json_strict(std::string_view text);

// Serialises a value; text that is not valid UTF-8 is written with replacement characters
// rather than failing. `indent` < 0 gives the compact form.
std::string dump_json(const Json& value, int indent = -1);

// The member of an object, none when it is absent (or the value is no object).
const Json* find_member(const Json& object, std::string_view key);

// Field readers for records read strictly. A required field that is missing, or any field
// of the wrong type, fails with an explanation naming the key; an optional field that is
// missing or null reads as none. Integers are told from fractions: 3.0 is not an integer.
Result<std::string> get_string(const Json& object, std::string_view key);
Result<std::optional<std::string>> get_optional_string(const Json& object, std::string_view key);
Result<bool> get_bool(const Json& object, std::string_view key);
Result<std::optional<bool>> get_optional_bool(const Json& object, std::string_view key);
Result<std::int64_t> get_int(const Json& object, std::string_view key);
Result<std::optional<std::int64_t>> get_optional_int(const Json& object, std::string_view key);
Result<std::uint64_t> get_unsigned(const Json& object, std::string_view key);
Result<double> get_number(const Json& object, std::string_view key);
Result<std::optional<double>> get_optional_number(const Json& object, std::string_view key);

// The JSON type name used in explanations ("a string", "an integer", ...).
std::string describe_type(const Json& value);

} // namespace util
