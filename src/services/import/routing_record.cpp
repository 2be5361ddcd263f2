#include "services/import/routing_record.hpp"

#include "platform/notifications.hpp"
#include "services/app/app.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <date/tz.h>
#include <fmt/core.h>
#include <mutex>
#include <unistd.h>

namespace fs = std::filesystem;

namespace services::routes {

namespace {

// A record holds a line per photo ever imported into the shoot; one far larger was not
// written by an import.
constexpr std::size_t k_max_routing_record_bytes = 16u << 20;

// Two imports of the same shoot may overlap; their read-merge-write sequences take turns.
std::mutex g_record_writes;

// A text that may be left out (the empty text), though not given as null.
util::Result<std::string> read_text(const util::Json& object, std::string_view key)
{
    if (util::find_member(object, key) == nullptr) {
        return std::string();
    }
    return util::get_string(object, key);
}

// A map that may be left out (an empty map), though neither it nor a value of it may be null.
util::Result<std::map<std::string, std::string>> read_text_map(const util::Json& object, std::string_view key)
{
    const util::Json* value = util::find_member(object, key);
    if (value != nullptr && value->is_null()) {
        return util::fail(util::invalid_type(*value, "a map", key));
    }
    return util::get_optional_text_map(object, key);
}

util::Result<std::uint64_t> read_version(const util::Json& object)
{
    if (util::find_member(object, "version") == nullptr) {
        return std::uint64_t{0};
    }
    return util::get_unsigned(object, "version");
}

void write_key(std::string& out, std::string_view key)
{
    out += "\n  ";
    out += util::dump_json(util::Json(std::string(key)));
    out += ": ";
}

void write_text_member(std::string& out, std::string_view key, const std::string& text)
{
    write_key(out, key);
    out += util::dump_json(util::Json(text));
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
        out += first ? "\n    " : ",\n    ";
        first = false;
        out += util::dump_json(util::Json(name));
        out += ": ";
        out += util::dump_json(util::Json(text));
    }
    out += "\n  }";
}

bool has_non_blank(std::string_view text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
}

Category file_category(const std::map<std::string, Category>& table, const ScannedPhoto& file)
{
    auto it = table.find(file.path);
    return it == table.end() ? Category::interior : it->second;
}

std::string local_stamp(std::int64_t now_ms)
{
    auto instant = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(now_ms));
    auto local = date::make_zoned(util::local_zone(), instant);
    return date::format("%Y%m%d-%H%M%S", date::floor<std::chrono::seconds>(local.get_local_time()));
}

void report_failure(const std::string& shoot, const std::string& why)
{
    util::log("import", "{}: could not record the routing beside the RAWs: {}", shoot, why);
    platform::show_notification("Routing not recorded", fmt::format("{}: {}", shoot, why));
}

// The unreadable record moved to a name of its own beside it; fails when it stays in the way.
util::Status keep_unreadable_record(const fs::path& record, std::int64_t now_ms)
{
    fs::path aside = record;
    aside += ".bad-" + local_stamp(now_ms);
    std::error_code ec;
    for (int n = 2; fs::symlink_status(aside, ec).type() != fs::file_type::not_found; ++n) {
        aside = record;
        aside += fmt::format(".bad-{}-{}", local_stamp(now_ms), n);
    }
    fs::rename(record, aside, ec);
    if (ec) {
        return util::fail(
            fmt::format("could not keep the unreadable {} aside: {}", k_routing_record_name, ec.message()));
    }
    return {};
}

// Writes the text through a fresh temporary file beside the record (never one planted there,
// never through a link) and renames it over the record; fails with the sentence to report.
util::Status replace_record(const fs::path& path, const std::string& text)
{
    auto temp = util::create_temp_beside(path, util::RecordAccess::as_umask_allows);
    if (!temp) {
        return util::fail(fmt::format("could not write {}: {}", k_routing_record_name, temp.error()));
    }
    bool written = util::write_all(temp->fd.get(), text) && ::fsync(temp->fd.get()) == 0;
    std::string why = written ? std::string() : std::strerror(errno);
    if (::close(temp->fd.release()) != 0 && written) {
        written = false;
        why = std::strerror(errno);
    }
    if (!written) {
        ::unlink(temp->path.c_str());
        return util::fail(fmt::format("could not write {}: {}", k_routing_record_name, why));
    }
    // Readers see the previous record or the new one, never a part of either.
    if (std::rename(temp->path.c_str(), path.c_str()) != 0) {
        why = std::strerror(errno);
        ::unlink(temp->path.c_str());
        return util::fail(fmt::format("could not replace {}: {}", k_routing_record_name, why));
    }
    return {};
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

std::optional<RoutesManifest> read_routing_record(const fs::path& raw_folder)
{
    auto text = util::read_record_bounded(raw_folder / k_routing_record_name, k_max_routing_record_bytes);
    if (!text) {
        return std::nullopt;
    }
    auto record = parse_routing_record(*text);
    if (!record) {
        return std::nullopt;
    }
    return std::move(*record);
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
    write_routes_json_pretty(record.routes, IndentWriter{out, "  ", 1});
    out += ',';
    write_map_member(out, "editor_names", record.editor_names);
    out += ',';
    write_map_member(out, "categories", record.categories);
    out += ',';
    write_map_member(out, "done", record.done);
    if (!record.notes.empty()) {
        out += ',';
        write_map_member(out, "notes", record.notes);
    }
    out += "\n}";
    return out;
}

std::string record_shoot_name(const BookingCandidate& booking)
{
    if (has_non_blank(booking.address)) {
        return booking.address;
    }
    auto parts = util::path_components(booking.dropbox_folder_path);
    if (parts.empty() || parts.back() == "/" || parts.back() == "." || parts.back() == "..") {
        return {};
    }
    return parts.back();
}

RoutesManifest merge_routing_record(std::optional<RoutesManifest> previous, const RoutingRecordInput& input,
                                    std::string imported_at)
{
    RoutesManifest record = previous ? std::move(*previous) : RoutesManifest{};
    record.version = 1;
    record.shoot = record_shoot_name(input.booking);
    record.collection = record.shoot;
    std::replace(record.collection.begin(), record.collection.end(), '/', ' ');
    record.booking_id = input.booking.id;
    record.imported_at = std::move(imported_at);
    if (!input.shoot_category.empty()) {
        record.shoot_category = input.shoot_category;
    }
    record.routes = input.routes;
    record.editor_names.clear();
    for (const auto& editor : input.editors) {
        record.editor_names[editor.id] = editor.name;
    }
    std::array<bool, 3> received{};
    for (const auto& file : input.files) {
        if (file.is_video) {
            continue;
        }
        Category c = file_category(input.categories, file);
        record.categories[file.name] = std::string(category_name(c));
        received[static_cast<std::size_t>(c)] = true;
    }
    for (Category c : k_categories) {
        if (received[static_cast<std::size_t>(c)] && input.routes[c].kind != Route::Kind::here) {
            record.done.erase(std::string(category_name(c)));
            record.done.erase(fmt::format("{}+here", category_name(c)));
        }
    }
    return record;
}

void write_routing_record(App& app, const RoutingRecordInput& input)
{
    std::lock_guard lock(g_record_writes);
    std::string shoot = record_shoot_name(input.booking);
    fs::path path = input.raw_folder / k_routing_record_name;
    std::int64_t now_ms = app.clock().now_ms();
    auto previous = read_routing_record(input.raw_folder);
    std::error_code ec;
    if (!previous && fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
        if (auto kept = keep_unreadable_record(path, now_ms); !kept) {
            report_failure(shoot, kept.error());
            return;
        }
        util::log("import", "{}: the routing record beside the RAWs could not be read; it was kept aside",
                  shoot);
        platform::show_notification("Routing record kept aside",
                                    fmt::format("{}: the old routing record couldn't be read, so it was kept "
                                                "beside the new one",
                                                shoot));
    }
    auto instant = std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms));
    RoutesManifest record =
        merge_routing_record(std::move(previous), input, util::format_rfc3339_local(instant));
    fs::create_directories(input.raw_folder, ec);
    if (ec) {
        report_failure(shoot, fmt::format("mkdir failed: {}", ec.message()));
        return;
    }
    if (auto replaced = replace_record(path, routing_record_text(record)); !replaced) {
        report_failure(shoot, replaced.error());
    }
}

} // namespace services::routes
