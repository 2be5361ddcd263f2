#pragma once

#include "services/account/booking_records.hpp"
#include "services/app/app_state.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace services {
class App;
}

// A shoot's lanes counted from what is on disk: photo categories from its routing record,
// clips from its Clips folder.
namespace services::lanes {

// Any thread: the counts of one shoot; none when the RAW folder holds no readable routing
// record. A Clips folder that cannot be listed holds no clips.
std::optional<Lanes> count_lanes(const std::filesystem::path& raw, const std::filesystem::path& clips);

// Whether an entry name of a Clips folder counts as a clip: its extension (after the last dot
// that is not the first character) is a clip extension, in any case.
bool is_clip_name(std::string_view name);

struct ShootFolderPaths {
    std::string booking_id;
    std::string dropbox_folder_path;
    std::string dropbox_source_path;
};

// The requested bookings the cache holds, in request order.
std::vector<ShootFolderPaths> shoot_folders(const std::vector<std::string>& booking_ids,
                                            const std::map<std::string, BookingFolder>& cache);

// The shoot folder of a booking under today's destination settings; none when the booking
// has no folder path, there is no destination, or the path does not stay inside it.
std::optional<std::filesystem::path> shoot_folder(const ShootFolderPaths& paths, const std::string& root,
                                                  bool import_root);

// The blocking pool: counts each shoot folder's RAW and Clips; a later entry with the same
// booking id replaces an earlier one.
std::map<std::string, Lanes>
lanes_task(const std::vector<std::pair<std::string, std::filesystem::path>>& shoots);

// Task: the `shoot_lanes` command; booking id → Lanes of the bookings that could be counted.
util::Json shoot_lanes(App& app, const std::vector<std::string>& booking_ids);

} // namespace services::lanes
