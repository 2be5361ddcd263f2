/*
 * Turns the text of a routing record into a RoutesManifest and back. Reading goes from a bounded
 * file read through a strict parse to a reader for each field, and the first failure ends it; the
 * folder readers then reduce any failure to no record. Writing builds the text by hand in a fixed
 * member order, with the helpers appending to one output string and a fixed split of who adds the
 * commas.
 */
#include "services/records/routing_record.hpp"

#include "util/file.hpp"
#include "util/json.hpp"
#include "util/open_folder.hpp"

#include <string>

namespace fs = std::filesystem;

namespace services::routes {

namespace {

// A record holds a line per photo ever imported into the shoot; one far larger was not
// written by an import.
constexpr std::size_t k_max_routing_record_bytes = 16u << 20;

// A text that may be left out (the empty text), though not given as null.
util::Result<std::string> read_text(const util::Json& object, std::string_view key)
{
    // Only a missing key gives the empty text here; a key that is present goes to the strict
    // reader whatever its type.
    if (util::find_member(object, key) == nullptr) {
        return std::string();
    }
    return util::get_string(object, key);
}

// A map that may be left out (an empty map), though neither it nor a value of it may be null.
util::Result<std::map<std::string, std::string>> read_text_map(const util::Json& object, std::string_view key)
{
    const util::Json* value = util::find_member(object, key);
    // The null test must come before the optional reader, so that null is reported as a wrong type
    // and only a missing key can give the empty map.
    if (value != nullptr && value->is_null()) {
        return util::fail(util::invalid_type(*value, "a map", key));
    }
    return util::get_optional_text_map(object, key);
}

util::Result<std::uint64_t> read_version(const util::Json& object)
{
    // Zero stands for a record without a version; writing such a record again puts the 0 in the
    // text.
    if (util::find_member(object, "version") == nullptr) {
        return std::uint64_t{0};
    }
    return util::get_unsigned(object, "version");
}

void write_key(std::string& out, std::string_view key)
{
    // The line break comes first, so whatever was written before must already have its comma.
    out += "\n  ";
    out += util::dump_json(util::Json(std::string(key)));
    out += ": ";
}

void write_text_member(std::string& out, std::string_view key, const std::string& text)
{
    write_key(out, key);
    out += util::dump_json(util::Json(text));
    // The comma is unconditional, so a text member cannot be the last one of the record; a map has
    // to follow.
    out += ',';
}

void write_map_member(std::string& out, std::string_view key, const std::map<std::string, std::string>& map)
{
    write_key(out, key);
    if (map.empty()) {
        out += "{}";
        return;
    }
    out += '{';
    bool first = true;
    for (const auto& [name, text] : map) {
        // The separator goes before each entry: the first one opens its line plainly and later
        // ones bring the comma, so none is left hanging before the closing brace.
        out += first ? "\n    " : ",\n    ";
        first = false;
        out += util::dump_json(util::Json(name));
        out += ": ";
        out += util::dump_json(util::Json(text));
    }
    out += "\n  }";
}

} // namespace

util::Result<RoutesManifest> parse_routing_record(std::string_view text)
{
    util::Json value = PALOMEX_TRY(util::parse_json_strict(text));
    PALOMEX_TRY_STATUS(util::expect_object(value, "a routing record"));
    RoutesManifest record;
    record.version = PALOMEX_TRY(read_version(value));
    record.shoot = PALOMEX_TRY(read_text(value, "shoot"));
    record.collection = PALOMEX_TRY(read_text(value, "collection"));
    record.booking_id = PALOMEX_TRY(read_text(value, "booking_id"));
    record.imported_at = PALOMEX_TRY(read_text(value, "imported_at"));
    record.shoot_category = PALOMEX_TRY(read_text(value, "shoot_category"));
    if (const util::Json* routes = util::find_member(value, "routes")) {
        record.routes = PALOMEX_TRY(read_routes(*routes));
    }
    record.editor_names = PALOMEX_TRY(read_text_map(value, "editor_names"));
    record.categories = PALOMEX_TRY(read_text_map(value, "categories"));
    record.done = PALOMEX_TRY(read_text_map(value, "done"));
    record.notes = PALOMEX_TRY(read_text_map(value, "notes"));
    return record;
}

namespace {

std::optional<RoutesManifest> routing_record_from(const util::Result<std::string>& text)
{
    if (!text) {
        return std::nullopt;
    }
    auto record = parse_routing_record(*text);
    if (!record) {
        return std::nullopt;
    }
    return std::move(*record);
}

} // namespace

std::optional<RoutesManifest> read_routing_record(const fs::path& raw_folder)
{
    return routing_record_from(
        util::read_record_bounded(raw_folder / k_routing_record_name, k_max_routing_record_bytes));
}

std::optional<RoutesManifest> read_routing_record(const util::OpenFolder& raw_folder)
{
    return routing_record_from(raw_folder.read_bounded(k_routing_record_name, k_max_routing_record_bytes));
}

std::string routing_record_text(const RoutesManifest& record)
{
    std::string out = "{";
    write_key(out, "version");
    out += std::to_string(record.version) + ',';
    write_text_member(out, "shoot", record.shoot);
    write_text_member(out, "collection", record.collection);
    write_text_member(out, "booking_id", record.booking_id);
    write_text_member(out, "imported_at", record.imported_at);
    write_text_member(out, "shoot_category", record.shoot_category);
    write_key(out, "routes");
    // Depth 1 matches the two blanks of write_key, so the closing brace of the routes lines up
    // with their key.
    write_routes_json_pretty(record.routes, IndentWriter{out, "  ", 1});
    out += ',';
    write_map_member(out, "editor_names", record.editor_names);
    out += ',';
    write_map_member(out, "categories", record.categories);
    out += ',';
    write_map_member(out, "done", record.done);
    // The comma belongs to the notes and is written only with them, since `done` may be the last
    // member.
    if (!record.notes.empty()) {
        out += ',';
        write_map_member(out, "notes", record.notes);
    }
    out += "\n}";
    return out;
}

} // namespace services::routes
