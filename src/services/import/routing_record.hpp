#pragma once

#include "services/account/booking_records.hpp"
#include "services/account/team_settings.hpp"
#include "services/records/category.hpp"
#include "services/records/routes.hpp"
#include "services/records/routing_record.hpp"
#include "services/records/scanned_photo.hpp"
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

namespace util {
class OpenFolder;
}

// What an import writes into the routing record beside a shoot's RAW files
// (app/routing_record.hpp): the record merged with the one already there.
namespace services::routes {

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

// The import's thread: merges and writes the record in the RAW folder held open, through a fresh
// temporary file of this process there and a rename, while the folder stands where it was. A
// record that exists but cannot be read is first kept as ".palomex-routes.json.bad-<time>"
// (logged and notified), so its contents are never lost. Failures are logged and notified
// ("Routing not recorded") and never reach the caller.
void write_routing_record(App& app, const RoutingRecordInput& input, const util::OpenFolder& raw);

// The same for the RAW folder named in the input, made with its parents and opened first.
void write_routing_record(App& app, const RoutingRecordInput& input);

} // namespace services::routes
