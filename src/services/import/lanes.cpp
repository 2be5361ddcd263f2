/*
 * Counts a shoot's photos per category and its clips from what its folders hold. The command
 * copies the folder paths out of the cache under its lock, turns them into full paths under the
 * current destination, and only then reads the disk. A shoot that has no usable folder or no
 * readable record drops out of the answer instead of showing zeros.
 */
#include "services/import/lanes.hpp"

#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/records/routing_record.hpp"
#include "services/records/scanned_photo.hpp"
#include "services/records/shoot_folder.hpp"
#include "util/file.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <cctype>

namespace fs = std::filesystem;

namespace services::lanes {

namespace {

// The lambda takes an unsigned char because tolower is undefined for the negative values that
// bytes of non-ASCII names can have as plain char.
std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Errors end the count quietly: a missing folder gives 0, and a failure partway gives the clips
// counted so far. Only names are looked at, so an entry counts whether or not it is a regular
// file, and subfolders are not entered.
std::uint64_t count_clips(const fs::path& clips)
{
    std::uint64_t count = 0;
    std::error_code ec;
    fs::directory_iterator it(clips, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (is_clip_name(it->path().filename().native())) {
            ++count;
        }
    }
    return count;
}

} // namespace

bool is_clip_name(std::string_view name)
{
    std::size_t dot = name.rfind('.');
    // A name like ".mov" is a hidden file without an extension, while "a.b.MOV" is looked up as
    // "mov".
    if (dot == std::string_view::npos || dot == 0) {
        return false;
    }
    std::string ext = lower(name.substr(dot + 1));
    return std::find(k_video_extensions.begin(), k_video_extensions.end(), ext) != k_video_extensions.end();
}

std::optional<Lanes> count_lanes(const fs::path& raw, const fs::path& clips)
{
    auto record = routes::read_routing_record(raw);
    if (!record) {
        return std::nullopt;
    }
    Lanes lanes;
    // These are the record's entries, not the files in RAW, so a photo deleted since its import
    // still counts. An entry with another category name is passed over.
    for (const auto& [file, category] : record->categories) {
        if (category == "aerial") {
            ++lanes.aerial;
        } else if (category == "interior") {
            ++lanes.interior;
        } else if (category == "exterior") {
            ++lanes.exterior;
        }
    }
    lanes.clip = count_clips(clips);
    return lanes;
}

std::vector<ShootFolderPaths> shoot_folders(const std::vector<std::string>& booking_ids,
                                            const std::map<std::string, BookingFolder>& cache)
{
    std::vector<ShootFolderPaths> out;
    for (const auto& id : booking_ids) {
        if (auto it = cache.find(id); it != cache.end()) {
            out.push_back({id, it->second.dropbox_folder_path, it->second.dropbox_source_path});
        }
    }
    return out;
}

std::optional<fs::path> shoot_folder(const ShootFolderPaths& paths, const std::string& root, bool import_root)
{
    // The source path wins when a booking has both.
    const std::string& folder =
        paths.dropbox_source_path.empty() ? paths.dropbox_folder_path : paths.dropbox_source_path;
    if (folder.empty() || root.empty()) {
        return std::nullopt;
    }
    if (import_root) {
        fs::path shoot = shoot_folder::source_relative_path(
            paths.dropbox_source_path, paths.dropbox_folder_path, root, shoot_folder::ShootLayout::in_source);
        // A folder path without a usable last name would name the Source folder itself.
        std::string name = shoot.filename().string();
        if (name.empty() || name == ".") {
            return std::nullopt;
        }
        return shoot;
    }
    std::string joined = util::join_under_root(root, folder);
    // A path that would leave the root names no shoot folder of its own; the root's own RAW
    // would be some other shoot's.
    if (util::path_components(joined) == util::path_components(root)) {
        return std::nullopt;
    }
    return fs::path(joined);
}

std::map<std::string, Lanes> lanes_task(const std::vector<std::pair<std::string, fs::path>>& shoots)
{
    std::map<std::string, Lanes> out;
    for (const auto& [id, folder] : shoots) {
        fs::path raw(util::path_text(folder / "RAW"));
        fs::path clips(util::path_text(folder / "Clips"));
        if (auto lanes = count_lanes(raw, clips)) {
            out[id] = *lanes;
        }
    }
    return out;
}

util::Json shoot_lanes(App& app, const std::vector<std::string>& booking_ids)
{
    std::vector<ShootFolderPaths> folders;
    {
        // The lock covers this block only, so slow disk reads don't keep others from the cache.
        // The paths are copies and stay valid after it is released.
        auto cache = app.app_state().booking_folders.lock();
        folders = shoot_folders(booking_ids, *cache);
    }
    // Read once before the loop, so all shoots of one answer are placed under the same settings.
    std::string root = config_store::destination_root(app);
    bool import_root = config_store::uses_import_root(app);
    std::vector<std::pair<std::string, fs::path>> shoots;
    for (const auto& paths : folders) {
        if (auto folder = shoot_folder(paths, root, import_root)) {
            shoots.emplace_back(paths.booking_id, std::move(*folder));
        }
    }
    util::Json answer = util::Json::object();
    for (const auto& [id, lanes] : lanes_task(shoots)) {
        answer[id] = lanes_json(lanes);
    }
    return answer;
}

} // namespace services::lanes
