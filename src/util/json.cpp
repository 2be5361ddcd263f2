/*
 * Parses JSON text through a parser callback that refuses deep nesting and, when asked, repeated
 * keys, and that can cap lists while the text is still being read. The field readers look a member
 * up, settle what absence and null mean, then pass the value to a small converter that answers
 * nothing for a wrong type. Failures travel back as explanations in a Result, handed upwards by
 * PALOMEX_TRY, so malformed text or a bad field is not reported by an exception. Readers that
 * answer a `const Json*` point into the value they were given, which must outlive the pointer and
 * stay unchanged meanwhile.
 */
#include "util/json.hpp"

#include <fmt/core.h>
#include <set>
#include <stdexcept>
#include <vector>

namespace util {

namespace {

// Why the reader stopped before the parser would have: a key given twice, or nesting too deep.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string missing(std::string_view key)
{
    return fmt::format("missing field `{}`", key);
}

std::string wrong_type(std::string_view key, const Json& value, std::string_view expected)
{
    return invalid_type(value, expected, key);
}

// " for `{key}`" when there is a key: where the explanations name the member.
std::string for_key(std::string_view key)
{
    return key.empty() ? std::string() : fmt::format(" for `{}`", key);
}

// Tells a number out of range from a value of the wrong type. With max 255, 300 and -1 fail as
// "invalid value" and show the number, while 3.0 or a text fails as "invalid type".
Result<std::uint64_t> unsigned_up_to(const Json& v, std::uint64_t max, std::string_view expected,
                                     std::string_view key)
{
    // Parsed text stores non-negative integers as unsigned, but a Json built from a signed C++
    // integer keeps the signed kind, so both are accepted here.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        auto n = v.get<std::uint64_t>();
        if (n <= max) {
            return n;
        }
        return fail(fmt::format("invalid value{}: integer `{}`, expected {}", for_key(key), n, expected));
    }
    // is_number_integer is true for both integer kinds; only negative ones are left at this point,
    // so they are read as signed to be shown with their sign.
    if (v.is_number_integer()) {
        return fail(fmt::format("invalid value{}: integer `{}`, expected {}", for_key(key),
                                v.get<std::int64_t>(), expected));
    }
    return fail(invalid_type(v, expected, key));
}

// Whether an absent member (and a null one) fails or reads as none.
enum class Absent { fails, is_none };

// The member to read; none when it may be absent and is (or is null).
Result<const Json*> member_to_read(const Json& object, std::string_view key, Absent absent)
{
    const Json* field = find_member(object, key);
    // find_member also answers null when `object` is no object, so a required field of a list or a
    // text is reported as missing.
    if (field == nullptr && absent == Absent::fails) {
        return fail(missing(key));
    }
    // A null member is turned into none only for optional fields. For a required one it is passed
    // on, and the type check that follows refuses it as "null".
    if (field == nullptr || (absent == Absent::is_none && field->is_null())) {
        return nullptr;
    }
    return field;
}

// Reads a field through `read`, which answers the value or nothing for a wrong type.
template <class T, class Read>
Result<std::optional<T>> read_optional(const Json& object, std::string_view key, std::string_view expected,
                                       Read read)
{
    const Json* field = PALOMEX_TRY(member_to_read(object, key, Absent::is_none));
    if (field == nullptr) {
        return std::optional<T>();
    }
    std::optional<T> value = read(*field);
    if (!value) {
        return fail(wrong_type(key, *field, expected));
    }
    return value;
}

// A null value reaches `read` like any other and is refused there: a null `name` read as text
// gives "invalid type for `name`: null, expected a string".
template <class T, class Read>
Result<T> read_required(const Json& object, std::string_view key, std::string_view expected, Read read)
{
    const Json* field = PALOMEX_TRY(member_to_read(object, key, Absent::fails));
    // Absent::fails never yields a null pointer, so the dereference needs no check.
    std::optional<T> value = read(*field);
    if (!value) {
        return fail(wrong_type(key, *field, expected));
    }
    return *value;
}

// The member itself when it is of the type `is` tests for.
Result<const Json*> typed_member(const Json& object, std::string_view key, bool (Json::*is)() const noexcept,
                                 std::string_view expected, Absent absent)
{
    const Json* member = PALOMEX_TRY(member_to_read(object, key, absent));
    // The pointer is null only when the caller allowed absence; it then passes through untested
    // and means none.
    if (member != nullptr && !(member->*is)()) {
        return fail(wrong_type(key, *member, expected));
    }
    return member;
}

std::optional<std::string> as_string(const Json& v)
{
    if (!v.is_string()) {
        return std::nullopt;
    }
    return v.get<std::string>();
}

std::optional<bool> as_bool(const Json& v)
{
    if (!v.is_boolean()) {
        return std::nullopt;
    }
    return v.get<bool>();
}

std::optional<std::int64_t> as_int(const Json& v)
{
    // Unsigned is tested first because is_number_integer is true for it as well, and reading a
    // large unsigned value as signed would wrap to a negative number. 9223372036854775807 is the
    // largest value accepted.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        return v.get<std::int64_t>();
    }
    return std::nullopt;
}

std::optional<std::uint64_t> as_unsigned(const Json& v)
{
    if (v.is_number_unsigned()) {
        return v.get<std::uint64_t>();
    }
    // Covers signed values built in code; -1 falls through to none instead of wrapping to a huge
    // number.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    return std::nullopt;
}

// Integers are accepted too: 3 reads as 3.0. Those beyond 2^53 may be rounded to the nearest
// double.
std::optional<double> as_number(const Json& v)
{
    if (!v.is_number()) {
        return std::nullopt;
    }
    return v.get<double>();
}

} // namespace

Result<Json> parse_json_strict(std::string_view text)
{
    return parse_json(text, DuplicateKeys::refuse);
}

namespace {

// Reads with the checks of the strict reader; with a bound, each list keeps that many elements
// and counts the ones it drops.
Result<Json> parse_checked(std::string_view text, DuplicateKeys duplicates,
                           std::optional<std::size_t> max_items, std::size_t* left_out)
{
    // Each list or object being read, innermost last: the elements a list has kept, the keys an
    // object has had.
    struct Open {
        bool list = false;
        std::size_t kept = 0;
        // Stays empty under DuplicateKeys::last_wins, where keys are not recorded.
        std::set<std::string> keys;
    };
    // Start events push and end events pop, so the back is the container that directly holds
    // whatever is being read.
    std::vector<Open> open;
    // A whole element was read: kept while its list has room.
    auto element_done = [&]() {
        // Without a bound, for the outermost value and for members of an object, nothing is
        // counted or dropped. This also keeps `left_out` untouched when there is no bound, so it
        // may be null then.
        if (!max_items || open.empty() || !open.back().list) {
            return true;
        }
        if (open.back().kept < *max_items) {
            ++open.back().kept;
            return true;
        }
        // Returning false makes the parser discard the element. With a bound of 2, [[1,2,3],4,5]
        // becomes [[1,2],4] and the count is 2: the 3 from the inner list and the 5 from the outer
        // one.
        ++*left_out;
        return false;
    };
    Json::parser_callback_t check_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::array_start:
            // The outermost container starts at depth 0, so with a limit of 128 the depths 0 to
            // 127 are allowed and the 129th level is refused. Throwing stops the parse at once,
            // before the deeper value is built.
            if (depth >= static_cast<int>(k_max_json_depth)) {
                throw Refused(fmt::format("nested too deeply: more than {} levels", k_max_json_depth));
            }
            open.push_back({true, 0, {}});
            break;
        case Json::parse_event_t::object_start:
            if (depth >= static_cast<int>(k_max_json_depth)) {
                throw Refused(fmt::format("nested too deeply: more than {} levels", k_max_json_depth));
            }
            open.emplace_back();
            break;
        case Json::parse_event_t::array_end:
            // The finished list must come off first, so that element_done counts it as one element
            // of its parent and not against its own room.
            open.pop_back();
            return element_done();
        case Json::parse_event_t::object_end:
            open.pop_back();
            return element_done();
        case Json::parse_event_t::value:
            return element_done();
        case Json::parse_event_t::key: {
            if (duplicates == DuplicateKeys::last_wins) {
                break;
            }
            const auto& key = parsed.get_ref<const std::string&>();
            if (!open.back().keys.insert(key).second) {
                throw Refused(fmt::format("duplicate field `{}`", key));
            }
            break;
        }
        default:
            break;
        }
        // Start and key events always let the parser go on; whether a nested container is kept is
        // decided at its end event, after its contents were checked.
        return true;
    };
    try {
        // The callback's Refused passes out through the parser, and the parser throws its own
        // exception for bad syntax or text after the value; both become plain failures below.
        return Json::parse(text.begin(), text.end(), check_keys);
    } catch (const Refused& e) {
        return fail(e.what());
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

} // namespace

Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates)
{
    // The null counter is allowed because it is written only when there is a bound.
    return parse_checked(text, duplicates, std::nullopt, nullptr);
}

Result<BoundedJson> parse_json_strict_bounded(std::string_view text, std::size_t max_items)
{
    BoundedJson read;
    // The count starts at zero and is raised during the parse, through the pointer, in the same
    // object that receives the value.
    read.value = PALOMEX_TRY(parse_checked(text, DuplicateKeys::refuse, max_items, &read.left_out));
    return read;
}

const Json* find_member(const Json& object, std::string_view key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    // Ordered JSON keeps its members in a sequence, so the search walks them one by one and slows
    // with the size of the object.
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

std::string dump_json(const Json& value, int indent)
{
    // The library would write binary as an object with "bytes" and "subtype"; copying it into a
    // list of numbers gives [1,255] for the bytes 1 and 255.
    if (value.is_binary()) {
        const auto& bytes = value.get_binary();
        return Json(std::vector<std::uint8_t>(bytes.begin(), bytes.end())).dump(indent);
    }
    // The default handler would throw on text that is not valid UTF-8. The `false` leaves
    // non-ASCII characters as they are instead of escaping them.
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string invalid_type(const Json& value, std::string_view expected, std::string_view key)
{
    return fmt::format("invalid type{}: {}, expected {}", for_key(key), describe_type(value), expected);
}

Json bytes_value(std::vector<std::uint8_t> bytes)
{
    return Json::binary(std::move(bytes));
}

std::string describe_type(const Json& value)
{
    using Type = Json::value_t;
    // Both integer kinds share one name, since the difference is only how the number is stored.
    // Kinds not listed, such as binary, end as "an unknown value".
    static constexpr std::pair<Type, std::string_view> k_names[] = {
        {Type::null, "null"},
        {Type::boolean, "a boolean"},
        {Type::string, "a string"},
        {Type::number_integer, "an integer"},
        {Type::number_unsigned, "an integer"},
        {Type::number_float, "a floating-point number"},
        {Type::object, "an object"},
        {Type::array, "an array"},
    };
    for (auto [type, name] : k_names) {
        if (value.type() == type) {
            return std::string(name);
        }
    }
    return "an unknown value";
}

Result<std::string> get_string(const Json& object, std::string_view key)
{
    return read_required<std::string>(object, key, "a string", as_string);
}

Result<std::optional<std::string>> get_optional_string(const Json& object, std::string_view key)
{
    return read_optional<std::string>(object, key, "a string", as_string);
}

Result<bool> get_bool(const Json& object, std::string_view key)
{
    return read_required<bool>(object, key, "a boolean", as_bool);
}

Result<std::optional<bool>> get_optional_bool(const Json& object, std::string_view key)
{
    return read_optional<bool>(object, key, "a boolean", as_bool);
}

Result<std::int64_t> get_int(const Json& object, std::string_view key)
{
    return read_required<std::int64_t>(object, key, "an integer", as_int);
}

Result<std::optional<std::int64_t>> get_optional_int(const Json& object, std::string_view key)
{
    return read_optional<std::int64_t>(object, key, "an integer", as_int);
}

Result<std::uint64_t> get_unsigned(const Json& object, std::string_view key)
{
    return read_required<std::uint64_t>(object, key, "an unsigned integer", as_unsigned);
}

Result<double> get_number(const Json& object, std::string_view key)
{
    return read_required<double>(object, key, "a number", as_number);
}

Result<std::optional<double>> get_optional_number(const Json& object, std::string_view key)
{
    return read_optional<double>(object, key, "a number", as_number);
}

// `expected` changes only the wording of the failure; the test is for an object whatever it says.
Result<const Json*> get_object(const Json& object, std::string_view key, std::string_view expected)
{
    return typed_member(object, key, &Json::is_object, expected, Absent::fails);
}

Result<const Json*> get_optional_object(const Json& object, std::string_view key, std::string_view expected)
{
    return typed_member(object, key, &Json::is_object, expected, Absent::is_none);
}

Result<const Json*> get_array(const Json& object, std::string_view key)
{
    return typed_member(object, key, &Json::is_array, "a sequence", Absent::fails);
}

std::string indexed(std::string_view key, std::size_t i, std::string_view explanation)
{
    return fmt::format("{}[{}]: {}", key, i, explanation);
}

Result<std::vector<std::string>> get_text_list(const Json& object, std::string_view key)
{
    const Json* list = PALOMEX_TRY(get_array(object, key));
    auto texts = as_text_list(*list);
    if (!texts) {
        // The key is put in front without the element's position: {"tags":["a",5]} gives "tags:
        // invalid type: an integer, expected a string".
        return fail(fmt::format("{}: {}", key, texts.error()));
    }
    return texts;
}

// The result is sorted by key, so the order in the document is lost. One value that is no text
// fails the whole map.
Result<std::map<std::string, std::string>> get_optional_text_map(const Json& object, std::string_view key)
{
    std::map<std::string, std::string> texts;
    const Json* map = PALOMEX_TRY(get_optional_object(object, key, "a map"));
    if (map == nullptr) {
        return texts;
    }
    for (const auto& [entry, value] : map->items()) {
        if (!value.is_string()) {
            return fail(invalid_type(value, "a string", fmt::format("{}.{}", key, entry)));
        }
        texts[entry] = value.get<std::string>();
    }
    return texts;
}

Result<std::optional<std::uint64_t>> get_optional_unsigned_up_to(const Json& object, std::string_view key,
                                                                 std::uint64_t max, std::string_view expected)
{
    // read_optional is not used here because its converter can only say "wrong type", while
    // unsigned_up_to has a separate explanation for a number out of range.
    const Json* member = find_member(object, key);
    if (member == nullptr || member->is_null()) {
        return std::optional<std::uint64_t>();
    }
    return std::optional<std::uint64_t>(PALOMEX_TRY(unsigned_up_to(*member, max, expected, key)));
}

Status expect_object(const Json& value, std::string_view expected)
{
    if (!value.is_object()) {
        return fail(invalid_type(value, expected));
    }
    return {};
}

Result<std::string> as_text(const Json& value)
{
    if (!value.is_string()) {
        return fail(invalid_type(value, "a string"));
    }
    return value.get<std::string>();
}

Result<std::vector<std::string>> as_text_list(const Json& value)
{
    return as_list(value, as_text);
}

Result<std::uint64_t> as_unsigned_up_to(const Json& value, std::uint64_t max, std::string_view expected)
{
    // The empty key leaves the " for `...`" part out: 256 with a max of 255 and "u8" gives
    // "invalid value: integer `256`, expected u8".
    return unsigned_up_to(value, max, expected, {});
}

} // namespace util
