#pragma once

#include "services/app/app_state.hpp"
#include "services/records/category.hpp"

#include <cstdint>
#include <string>
#include <vector>

// The review's corrections of the held scan result. The functions over table values change
// only what they are given and answer whether anything matched; the AppState forms take the
// tables they need in the one lock order, all before reading anything, and hold them for the
// whole change, so a scan, shoot creation or import never sees half of one.
namespace services::review {

using BookingFiles = decltype(AppState::booking_files)::value_type;
using ScannedFiles = decltype(AppState::scanned_files)::value_type;
using UnmatchedClusters = decltype(AppState::unmatched_clusters)::value_type;
using FileCategories = decltype(AppState::file_categories)::value_type;
using FileIndices = std::vector<std::uint64_t>;

// Takes the files out of every booking (by path) and every unmatched group (by index, and by
// path so that a file's other index goes too). Entries left empty stay. False when no index
// names a scanned file; then nothing changes.
bool skip_files(BookingFiles& bookings, const ScannedFiles& scanned, UnmatchedClusters& clusters,
                const FileIndices& indices);

// Moves the files from wherever they are to the end of `to_booking`'s list (created when
// absent): first those met in booking lists (bookings in id order, each list in order), then
// the others in the order given. False when no index names a scanned file; then nothing
// changes.
bool reassign_files(BookingFiles& bookings, const ScannedFiles& scanned, UnmatchedClusters& clusters,
                    const FileIndices& indices, const std::string& to_booking);

// Gives every scanned file among the indices the category. False when none was scanned.
bool set_category(const ScannedFiles& scanned, FileCategories& categories, const FileIndices& indices,
                  Category category);

// Appends the scanned files of the group to `booking`'s list (created when absent) and removes
// the group. False, with nothing changed, when no such group is held.
bool assign_cluster(BookingFiles& bookings, const ScannedFiles& scanned, UnmatchedClusters& clusters,
                    const std::string& cluster_id, const std::string& booking);

// Moves every file of `from` to the end of `to`'s list (created when absent); `from` stays,
// empty. False, with nothing changed, when `from` has no files or is `to` itself.
bool reassign_booking(BookingFiles& bookings, const std::string& from, const std::string& to);

// The same changes on the held result, each under its locks.
bool files_skip(AppState& state, const FileIndices& indices);
bool files_reassign(AppState& state, const FileIndices& indices, const std::string& to_booking);
// `category` is a category name, compared exactly; any other text answers false and locks
// nothing.
bool files_set_category(AppState& state, const FileIndices& indices, const std::string& category);
bool cluster_assign(AppState& state, const std::string& cluster_id, const std::string& booking);
bool booking_reassign(AppState& state, const std::string& from, const std::string& to);

} // namespace services::review
