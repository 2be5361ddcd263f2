#include "util/json.hpp"

#include <fmt/core.h>
#include <set>
#include <stdexcept>
#include <vector>

namespace util {

namespace {

struct DuplicateKey : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string missing(std::string_view key)
{
    return fmt::format("missing field `{}`", key);
}

std::string wrong_type(std::string_view key, const Json& value, std::string_view expected)
{
    return fmt::format("invalid type for `{}`: {}, expected {}", key, describe_type(value), expected);
}

// Reads a field through `read`, which answers the value or nothing for a wrong type.
template <class T, class Read>
Result<std::optional<T>> read_optional(const Json& object, std::string_view key, std::string_view expected,
                                       Read read)
{
    const Json* field = find_member(object, key);
    if (field == nullptr || field->is_null()) {
        return std::optional<T>();
    }
    std::optional<T> value = read(*field);
    if (!value) {
        return fail(wrong_type(key, *field, expected));
    }
    return value;
}

template <class T, class Read>
Result<T> read_required(const Json& object, std::string_view key, std::string_view expected, Read read)
{
    const Json* field = find_member(object, key);
    if (field == nullptr) {
        return fail(missing(key));
    }
    std::optional<T> value = read(*field);
    if (!value) {
        return fail(wrong_type(key, *field, expected));
    }
    return *value;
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
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    return std::nullopt;
}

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
    // One set of keys per object being read, innermost last.
    std::vector<std::set<std::string>> open_objects;
    Json::parser_callback_t check_keys = [&open_objects](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            open_objects.pop_back();
            break;
        case Json::parse_event_t::key: {
            const auto& key = parsed.get_ref<const std::string&>();
            if (!open_objects.back().insert(key).second) {
                throw DuplicateKey(fmt::format("duplicate field `{}`", key));
            }
            break;
        }
        default:
            break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), check_keys);
    } catch (const DuplicateKey& e) {
        return fail(e.what());
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

const Json* find_member(const Json& object, std::string_view key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

std::string dump_json(const Json& value, int indent)
{
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string describe_type(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "a boolean";
    case Json::value_t::string:
        return "a string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "an integer";
    case Json::value_t::number_float:
        return "a floating-point number";
    case Json::value_t::object:
        return "an object";
    case Json::value_t::array:
        return "an array";
    default:
        return "an unknown value";
    }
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

} // namespace util
