#pragma once

#include "services/account/booking_records.hpp"
#include "services/account/team_settings.hpp"
#include "services/app/category.hpp"
#include "services/app/routes.hpp"
#include "services/app/scanned_photo.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

// The routing record beside a shoot's RAW files: how its last import routed it, every photo's
// category, the editors' names and which routed work is done. Later work reads it without
// asking the import.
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

// The record's text: indented by two blanks, maps in key order, `notes` only when not empty,
// no line break after the closing brace.
std::string routing_record_text(const RoutesManifest& record);

// What one import of a shoot knows for its record.
struct RoutingRecordInput {
    BookingCandidate booking;
    std::filesystem::path raw_folder;
    // The shoot's files, clips included.
    std::vector<ScannedPhoto> files;
    // Source path → category; a photo without an entry is an interior.
    std::map<std::string, Category> categories;
    Routes routes;
    std::vector<team_settings::Editor> editors;
    // Kept from the previous record when empty.
    std::string shoot_category;
};

// The shoot's name in the record: the display address when it has any non-blank character
// (unchanged), else the last name of the booking's Dropbox folder path, else empty.
std::string record_shoot_name(const BookingCandidate& booking);

// The record after one more import, starting from the previous record (or an empty one):
// identity, routes and editor names replaced; categories added to; the done marks of routed
// categories that got photos again removed; notes kept.
RoutesManifest merge_routing_record(std::optional<RoutesManifest> previous, const RoutingRecordInput& input,
                                    std::string imported_at);

// The import's thread: merges and writes the record through a fresh temporary file of this
// process beside it (util::create_temp_beside) and a rename. A record that exists but cannot be read is first
// kept as
// ".palomex-routes.json.bad-<time>" (logged and notified), so its contents are never lost.
// Failures are logged and notified ("Routing not recorded") and never reach the caller.
void write_routing_record(App& app, const RoutingRecordInput& input);

} // namespace services::routes
