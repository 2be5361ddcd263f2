/*
 * Applies the user's corrections to a finished scan: files are skipped, moved between bookings or
 * given a category, and whole groups or bookings are moved. Commands name files by index, but
 * booking lists and categories go by path, so the indices are first resolved through the scanned
 * table. The work is done by functions over plain tables; thin wrappers at the end lock the tables
 * in the application state and pass them on.
 */
#include "services/scan/review.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>

namespace services::review {

namespace {

// The files a command names: the indices as given, and the paths of those that were scanned.
// A file is its path; an unmatched file holds two indices that share it.
struct Selection {
    std::unordered_set<std::uint64_t> indices;
    std::unordered_set<std::string> paths;
};

Selection select(const ScannedFiles& scanned, const FileIndices& indices)
{
    Selection selection;
    for (std::uint64_t index : indices) {
        // Kept even when the index was not scanned, so a group loses it too. Such an index alone
        // changes nothing, since the callers go by whether any path was found.
        selection.indices.insert(index);
        if (auto it = scanned.find(index); it != scanned.end()) {
            selection.paths.insert(it->second.path);
        }
    }
    return selection;
}

// Drops the selected files from every group, by index and by path: a file skipped or moved
// through its other index must not stay behind to be imported from the group again.
void drop_from_clusters(UnmatchedClusters& clusters, const ScannedFiles& scanned, const Selection& selection)
{
    for (auto& [id, list] : clusters) {
        std::erase_if(list, [&](std::uint64_t index) {
            if (selection.indices.contains(index)) {
                return true;
            }
            // Catches the file's other index: if one file is held as 3 and 5 and the command names
            // 3, a group listing 5 loses it through the shared path.
            auto it = scanned.find(index);
            return it != scanned.end() && selection.paths.contains(it->second.path);
        });
    }
}

void append(std::vector<ScannedPhoto>& to, std::vector<ScannedPhoto> files)
{
    to.insert(to.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
}

} // namespace

bool skip_files(BookingFiles& bookings, const ScannedFiles& scanned, UnmatchedClusters& clusters,
                const FileIndices& indices)
{
    Selection selection = select(scanned, indices);
    if (selection.paths.empty()) {
        return false;
    }
    for (auto& [id, list] : bookings) {
        std::erase_if(list, [&](const ScannedPhoto& photo) { return selection.paths.contains(photo.path); });
    }
    drop_from_clusters(clusters, scanned, selection);
    return true;
}

bool reassign_files(BookingFiles& bookings, const ScannedFiles& scanned, UnmatchedClusters& clusters,
                    const FileIndices& indices, const std::string& to_booking)
{
    Selection selection = select(scanned, indices);
    if (selection.paths.empty()) {
        return false;
    }
    std::vector<ScannedPhoto> moved;
    // Paths already taken, so that the second loop below does not add the same file again.
    std::unordered_set<std::string> moved_paths;
    for (auto& [id, list] : bookings) {
        std::vector<ScannedPhoto> kept;
        for (auto& photo : list) {
            if (selection.paths.contains(photo.path)) {
                // The path must be noted before the photo is moved away on the next line, which
                // may leave it empty.
                moved_paths.insert(photo.path);
                moved.push_back(std::move(photo));
            } else {
                kept.push_back(std::move(photo));
            }
        }
        // The target booking goes through this as well: if it holds x, y and x is selected, it
        // keeps y here and gets x back at the end, giving y, x.
        list = std::move(kept);
    }
    drop_from_clusters(clusters, scanned, selection);
    // Files that were in a group or in no list come last, in the order given.
    for (std::uint64_t index : indices) {
        auto it = scanned.find(index);
        // The insert fails for a file already taken from a booking list and for the second index
        // of the same path, so a file named by both its indices arrives once.
        if (it != scanned.end() && moved_paths.insert(it->second.path).second) {
            moved.push_back(it->second);
        }
    }
    // Done after the loop over the bookings, because the subscript may create the target's entry.
    append(bookings[to_booking], std::move(moved));
    return true;
}

bool set_category(const ScannedFiles& scanned, FileCategories& categories, const FileIndices& indices,
                  Category category)
{
    bool any = false;
    for (std::uint64_t index : indices) {
        if (auto it = scanned.find(index); it != scanned.end()) {
            // Stored by path, so the choice holds for both indices of an unmatched file.
            categories[it->second.path] = category;
            any = true;
        }
    }
    return any;
}

bool assign_cluster(BookingFiles& bookings, const ScannedFiles& scanned, UnmatchedClusters& clusters,
                    const std::string& cluster_id, const std::string& booking)
{
    auto cluster = clusters.find(cluster_id);
    if (cluster == clusters.end()) {
        return false;
    }
    std::vector<ScannedPhoto> files;
    for (std::uint64_t index : cluster->second) {
        // An index without a scanned file is passed over; the group is removed below all the same,
        // even if no file was found.
        if (auto it = scanned.find(index); it != scanned.end()) {
            files.push_back(it->second);
        }
    }
    append(bookings[booking], std::move(files));
    clusters.erase(cluster);
    return true;
}

bool reassign_booking(BookingFiles& bookings, const std::string& from, const std::string& to)
{
    // Moving a shoot onto itself would append its list and then empty it, losing every file.
    if (from == to) {
        return false;
    }
    auto source = bookings.find(from);
    if (source == bookings.end() || source->second.empty()) {
        return false;
    }
    // The list is taken out and the source left empty before the subscript below may add an entry
    // for the target.
    std::vector<ScannedPhoto> files = std::move(source->second);
    source->second.clear();
    append(bookings[to], std::move(files));
    return true;
}

bool files_skip(AppState& state, const FileIndices& indices)
{
    auto [bookings, scanned, clusters] =
        util::lock_in_order(state.booking_files, state.scanned_files, state.unmatched_clusters);
    return skip_files(bookings, scanned, clusters, indices);
}

bool files_reassign(AppState& state, const FileIndices& indices, const std::string& to_booking)
{
    auto [bookings, scanned, clusters] =
        util::lock_in_order(state.booking_files, state.scanned_files, state.unmatched_clusters);
    return reassign_files(bookings, scanned, clusters, indices, to_booking);
}

bool files_set_category(AppState& state, const FileIndices& indices, const std::string& category)
{
    auto byte = category_from_name(category);
    if (!byte) {
        return false;
    }
    // Both tables stay locked while indices are turned into paths, so the numbering cannot change
    // halfway through.
    auto [scanned, categories] = util::lock_in_order(state.scanned_files, state.file_categories);
    return set_category(scanned, categories, indices, *byte);
}

bool cluster_assign(AppState& state, const std::string& cluster_id, const std::string& booking)
{
    auto [bookings, scanned, clusters] =
        util::lock_in_order(state.booking_files, state.scanned_files, state.unmatched_clusters);
    return assign_cluster(bookings, scanned, clusters, cluster_id, booking);
}

bool booking_reassign(AppState& state, const std::string& from, const std::string& to)
{
    auto bookings = state.booking_files.lock();
    return reassign_booking(*bookings, from, to);
}

} // namespace services::review
