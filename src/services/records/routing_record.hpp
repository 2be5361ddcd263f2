#pragma once

#include "services/records/routes.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The routing record beside a shoot's RAW files: how its last import routed it, every photo's
// category, the editors' names and which routed work is done. Later work reads it without
// asking the import; the import writes it (import/routing_record.hpp).
namespace util {
class OpenFolder;
}

namespace services::routes {

inline constexpr std::string_view k_routing_record_name = ".palomex-routes.json";

struct RoutesManifest {
    // The writer always writes 1; a record without it reads as 0.
    std::uint64_t version = 0;
    std::string shoot;
    std::string collection;
    std::string booking_id;
    std::string imported_at;
    std::string shoot_category;
    Routes routes;
    // Ordered by key, as written.
    std::map<std::string, std::string> editor_names;
    std::map<std::string, std::string> categories;
    std::map<std::string, std::string> done;
    std::map<std::string, std::string> notes;

    bool operator==(const RoutesManifest&) const = default;
};

// Reads a record's text strictly: one object, only white space after it, every key optional
// (a missing one reads empty), unknown keys skipped; a key given twice, a null or a value of
// the wrong type anywhere, or routes that fail to read, fail with the reader's explanation.
util::Result<RoutesManifest> parse_routing_record(std::string_view text);

// Any thread: the record in the RAW folder; none when it is missing or cannot be read whole,
// when it is no regular file (a link, a FIFO: never followed, never waited for) or when it is
// far larger than a record grows.
std::optional<RoutesManifest> read_routing_record(const std::filesystem::path& raw_folder);

// The same in a RAW folder held open.
std::optional<RoutesManifest> read_routing_record(const util::OpenFolder& raw_folder);

// The record's text: indented by two blanks, maps in key order, `notes` only when not empty,
// no line break after the closing brace.
std::string routing_record_text(const RoutesManifest& record);

} // namespace services::routes
