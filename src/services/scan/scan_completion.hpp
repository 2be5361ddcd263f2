#pragma once

#include "services/match/categories.hpp"
#include "services/records/shoot_folder.hpp"
#include "services/scan/remembered_routing.hpp"
#include "services/scan/scan_pipeline.hpp"
#include "services/scan/scan_result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// What the scan does between the match and the review: visit groups, the already-imported
// check, the scene sort, the remembered routing, the unmatched groups and their places, and
// the publication of the result.
namespace services::scan {

// The candidates grouped by visit (a booking and its return visits), each group earliest
// first. Views and pointers are into the candidate list, which must outlive this.
struct VisitGroups {
    std::vector<std::vector<const BookingCandidate*>> groups;
    // The group of each key (a candidate's parent id, else its own id).
    std::unordered_map<std::string_view, std::size_t> group_of_key;
    // The id of each group's first visit.
    std::unordered_set<std::string_view> first_visits;

    // The group a candidate belongs to.
    const std::vector<const BookingCandidate*>& group_of(const BookingCandidate& c) const;
    bool is_first_visit(std::string_view id) const { return first_visits.contains(id); }
};

VisitGroups group_visits(const std::vector<BookingCandidate>& candidates);

using NameSet = std::unordered_set<std::string>;

// The names already in the shoot's RAW and Clips folders under the root (entries of any kind,
// hidden names left out, a name in both counted once); none when both hold nothing. A booking
// whose shoot folder would not be a folder of its own (no destination root, or no service
// folder to name it) holds nothing, so that files of other shoots in a shared folder never
// count as this shoot's.
std::optional<NameSet> existing_names(const BookingCandidate& candidate, std::string_view root,
                                      shoot_folder::ShootLayout layout);

// Booking id → its existing names, for the first visits that have any.
using ExistingNames = std::unordered_map<std::string, NameSet>;

// True when the booking has existing names and every file's name is among them.
bool already_imported(const std::vector<ScannedPhoto>& files, const NameSet* names);

// The photos (not clips) of every booking with files that is not already imported, in the
// order of the assigned map and each list, then the unmatched photos in their order.
std::vector<std::string> sort_input(const Assignments& assigned, const ExistingNames& existing,
                                    const std::vector<ScannedPhoto>& unmatched);

// The unmatched files in capture order, cut where two files lie 5 minutes or more apart.
std::vector<std::vector<ScannedPhoto>> unmatched_groups(std::vector<ScannedPhoto> unmatched);

// One unmatched group with where it was.
struct PlacedGroup {
    std::vector<ScannedPhoto> files;
    std::optional<GeoPoint> position;
    PlaceName place;
};

// Everything the scan found out after the match.
struct Findings {
    ExistingNames existing;
    categories::SceneSort sort;
    remembered_routing::RememberedRouting routing;
    std::vector<PlacedGroup> groups;
};

// Replaces the review tables with the scan's result and sends "scan:complete" with it, holding
// the first four tables from their replacement until the event is queued. Answers the result.
ScanResult publish_scan(App& app, const MatchedScan& scan, const Findings& findings);

// Blocking: the steps after the match, then the publication. Reports nothing to the user but
// progress and "scan:complete": every step that fails leaves its part empty.
void complete_scan(App& app, const MatchedScan& scan);

} // namespace services::scan
