#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Key order matters in replies, records and request bodies, so ordered JSON is the default.
using Json = nlohmann::ordered_json;

// Arrays and objects may nest this deep in what is read; deeper text is refused, since every
// copy, comparison and write of a value goes down it level by level.
inline constexpr std::size_t k_max_json_depth = 128;

// Parses one JSON document, as strictly as the service replies and the recovery files
// need: a key given twice in one object fails, and so does anything but whitespace after
// the value, or nesting deeper than k_max_json_depth. The failure is the reader's
// explanation (no sentence around it).
Result<Json> parse_json_strict(std::string_view text);

// The same, but a key given twice may be allowed (the last one counts), for files people edit.
enum class DuplicateKeys { refuse, last_wins };
Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates);

// Read strictly, each list holding at most `max_items` of its elements: the ones after are read
// through (and must be sound) but not kept, so that a reply of endless entries costs no more
// than its first ones.
struct BoundedJson {
    Json value;
    // The elements dropped, over every list.
    std::size_t left_out = 0;
};
Result<BoundedJson> parse_json_strict_bounded(std::string_view text, std::size_t max_items);

// Serialises a value; text that is not valid UTF-8 is written with replacement characters
// rather than failing. A bytes value (bytes_value) is written as the list of its byte values.
// `indent` < 0 gives the compact form.
std::string dump_json(const Json& value, int indent = -1);

// A reply that is raw bytes (a picture): shells that can carry bytes more cheaply than a list
// of numbers do so; the others write the list.
Json bytes_value(std::vector<std::uint8_t> bytes);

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

// The same for members that hold objects, lists and maps. `expected` names what the member
// must be in the explanation ("an object", "a map", ...); lists are "a sequence".
Result<const Json*> get_object(const Json& object, std::string_view key,
                               std::string_view expected = "an object");
// None (a null pointer) when the member is absent or null.
Result<const Json*> get_optional_object(const Json& object, std::string_view key,
                                        std::string_view expected = "an object");
// An array member, which may hold anything.
Result<const Json*> get_array(const Json& object, std::string_view key);
// A list of texts; an element of another type fails as "{key}: invalid type: ...".
Result<std::vector<std::string>> get_text_list(const Json& object, std::string_view key);
// A map from key to text, empty when the member is absent or null; a value of another type fails
// as "invalid type for `{key}.{entry}`: ...".
Result<std::map<std::string, std::string>> get_optional_text_map(const Json& object, std::string_view key);
// A non-negative integer no larger than `max`; `expected` names the range ("u8"). A number out
// of range fails with "invalid value for `{key}`: integer `{n}`, expected {expected}".
Result<std::optional<std::uint64_t>> get_optional_unsigned_up_to(const Json& object, std::string_view key,
                                                                 std::uint64_t max,
                                                                 std::string_view expected);

// The one wording of a value of the wrong type: "invalid type: {type}, expected {expected}", or
// with a key "invalid type for `{key}`: {type}, expected {expected}".
std::string invalid_type(const Json& value, std::string_view expected, std::string_view key = {});

// Readers of one value (an element, a whole reply), explained without a key.
// "invalid type: {type}, expected {expected}" unless the value is an object.
Status expect_object(const Json& value, std::string_view expected);
Result<std::string> as_text(const Json& value);
// A list ("a sequence") whose every element `read` takes; the first element it refuses fails
// the list with its explanation.
template <class Read>
auto as_list(const Json& value, Read read) -> Result<std::vector<typename decltype(read(value))::value_type>>
{
    using Element = typename decltype(read(value))::value_type;
    if (!value.is_array()) {
        return fail(invalid_type(value, "a sequence"));
    }
    std::vector<Element> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        out.push_back(PALOMEX_TRY(read(element)));
    }
    return out;
}
// "{key}[{i}]: {explanation}": the explanation of a list's element.
std::string indexed(std::string_view key, std::size_t i, std::string_view explanation);

// The elements of a list member, each read by `read`; the first it refuses fails the list as
// "{key}[{i}]: {explanation}".
template <class Read>
auto get_list(const Json& object, std::string_view key, Read read)
    -> Result<std::vector<typename decltype(read(object))::value_type>>
{
    using Element = typename decltype(read(object))::value_type;
    const Json* list = PALOMEX_TRY(get_array(object, key));
    std::vector<Element> out;
    out.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto element = read((*list)[i]);
        if (!element) {
            return fail(indexed(key, i, element.error()));
        }
        out.push_back(std::move(*element));
    }
    return out;
}
// A list of texts ("a sequence" of "a string").
Result<std::vector<std::string>> as_text_list(const Json& value);
// As get_optional_unsigned_up_to, for a value: "invalid value: integer `{n}`, expected {expected}".
Result<std::uint64_t> as_unsigned_up_to(const Json& value, std::uint64_t max, std::string_view expected);

// The JSON type name used in explanations ("a string", "an integer", ...).
std::string describe_type(const Json& value);

} // namespace util
