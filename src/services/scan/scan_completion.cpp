/*
 * Turns a matched scan into the result the review shows and stores it in the application state.
 * First the slower findings are gathered: names already in the shoot folders, the scene sort, the
 * remembered routing and the places of the unmatched groups. The names come first because they
 * decide which photos are sorted. If the scan may still speak, publication then locks the review
 * tables together, refills them, numbers the files and emits the result. Visits that share a key
 * are shown as one booking, under the first visit.
 */
#include "services/scan/scan_completion.hpp"

#include "services/account/places.hpp"
#include "services/app/app.hpp"
#include "services/app/app_state.hpp"
#include "services/app/config_store.hpp"
#include "services/match/booking_matcher.hpp"
#include "services/match/visit_groups.hpp"
#include "services/scan/scan_progress.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <exception>
#include <fmt/core.h>
#include <system_error>

namespace fs = std::filesystem;

namespace services::scan {

namespace {

// The distance from one capture time to a later one, exact over the whole range.
std::uint64_t gap_ms(std::int64_t earlier, std::int64_t later)
{
    // Unsigned subtraction wraps to the right distance where a signed one could overflow: from -5
    // to 10 gives 15, and the span from the lowest to the highest time still fits. The first
    // argument must not be the later time.
    return static_cast<std::uint64_t>(later) - static_cast<std::uint64_t>(earlier);
}

std::string_view candidate_key(const BookingCandidate& c)
{
    // The same key is used to build the visit groups and to look them up, so both sides must go
    // through this function.
    return visit_key(c.parent_booking_id, c.id);
}

// The shoot folder lies below the root (below "Source" when imports go there), not at it.
bool is_own_folder(const fs::path& shoot, std::string_view root, shoot_folder::ShootLayout layout)
{
    if (root.empty()) {
        return false;
    }
    std::string base = layout == shoot_folder::ShootLayout::in_source
                           ? util::path_text(fs::path(root) / "Source")
                           : std::string(root);
    // With root "/P" and imports below "Source", "/P/Source/Elm" passes with one component more
    // than "/P/Source", while "/P/Source" itself fails. Names found in that shared folder would
    // belong to no single shoot.
    std::string text = util::path_text(shoot);
    return util::is_under_root(text, base) &&
           util::path_components(text).size() > util::path_components(base).size();
}

void add_entry_names(const std::string& folder, NameSet& names)
{
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // A folder that cannot be opened adds nothing, and an error along the way ends the loop with
    // the names read so far. Entries of any kind count, subfolders included.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::string name = util::path_text(it->path().filename());
        if (!name.empty() && !name.starts_with('.')) {
            names.insert(std::move(name));
        }
    }
}

ExistingNames find_existing(App& app, const std::vector<BookingCandidate>& candidates,
                            const VisitGroups& visits)
{
    const std::string root = config_store::destination_root(app);
    const auto layout = config_store::uses_import_root(app) ? shoot_folder::ShootLayout::in_source
                                                            : shoot_folder::ShootLayout::full_path;
    ExistingNames existing;
    for (const auto& c : candidates) {
        // Later visits of a group are left out, as the review proposes the group under its first
        // visit only.
        if (!visits.is_first_visit(c.id)) {
            continue;
        }
        // A shoot without names gets no entry, so a missing entry means that nothing was found.
        if (auto names = existing_names(c, root, layout)) {
            existing.emplace(c.id, std::move(*names));
        }
    }
    return existing;
}

categories::SceneSort sort_scenes(App& app, const std::vector<std::string>& paths,
                                  const categories::KnownFrames& frames)
{
    emit_scan_progress(app, {"sorting", 0, paths.size(), "Sorting interiors from exteriors..."});
    categories::SceneSort sort;
    try {
        sort = categories::categorize_photos(
            app, paths,
            [&app, turn = ScanTurn::of_this_thread()](int n) {
                // A negative count would become a huge number in the unsigned cast, so it is
                // reported as 0.
                emit_sorting_progress(app, static_cast<std::uint64_t>(std::max(n, 0)), turn);
            },
            frames);
    } catch (const std::exception& e) {
        util::log("scan", "the scene sort stopped: {}", e.what());
        // A failed sort costs the categories, not the scan: the empty result goes on to
        // publication, which also ignores the exposure flag when there are no categories.
        sort = {{}, true};
    }
    if (!paths.empty() && sort.categories.empty()) {
        util::log("scan", "nothing could be sorted out of {} photos; every shoot will offer one category",
                  paths.size());
    }
    return sort;
}

remembered_routing::RememberedRouting read_remembered_routing(App& app, const Assignments& assigned)
{
    std::vector<std::string> ids;
    for (const auto& [id, files] : assigned) {
        // Bookings without files are not proposed, so their routing is not asked for.
        if (!files.empty()) {
            ids.push_back(id);
        }
    }
    auto routing = remembered_routing::fetch(app, ids);
    if (!routing) {
        util::log("scan", "could not read remembered routing: {}", routing.error().sentence());
        // Remembered routing is only a convenience here: on failure the scan goes on as if nothing
        // had been remembered.
        return {};
    }
    return std::move(*routing);
}

std::vector<PlacedGroup> place_groups(App& app, const std::vector<ScannedPhoto>& unmatched)
{
    const std::string key = config_store::api_key(app);
    std::vector<PlacedGroup> placed;
    for (auto& files : unmatched_groups(unmatched)) {
        PlacedGroup group;
        // The position has to be worked out before the files are moved into the group below.
        group.position = booking_matcher::gps_centroid(files);
        if (group.position) {
            // A failed lookup leaves an empty place name; the group and its position are kept.
            group.place = places::look_up(app, key, *group.position).value_or(PlaceName{});
        }
        group.files = std::move(files);
        placed.push_back(std::move(group));
    }
    return placed;
}

// Numbers each file as it goes into `scanned_files`, with the category the sort gave it.
class FileNumbering {
  public:
    FileNumbering(std::map<std::uint64_t, ScannedPhoto>& table, const categories::SceneSort& sort)
        : m_table(table)
    {
        m_category_of.reserve(sort.categories.size());
        for (const auto& [path, category] : sort.categories) {
            // The map's keys are views of the paths and do not own them, so the sort must outlive
            // this object. The table is held by reference too, and the caller keeps it locked.
            m_category_of.emplace(path, category);
        }
    }

    ScanFile add(const ScannedPhoto& photo)
    {
        // Each call takes a new index, even for a photo added before. That is how an unmatched
        // file gets two: one in the flat list and one in its group.
        std::uint64_t index = m_next++;
        m_table.emplace(index, photo);
        auto category = m_category_of.find(photo.path);
        return {photo.name, photo.captured_ms, index, photo.is_video,
                category == m_category_of.end() ? std::nullopt : std::optional(category->second)};
    }

  private:
    std::map<std::uint64_t, ScannedPhoto>& m_table;
    std::unordered_map<std::string_view, Category> m_category_of;
    std::uint64_t m_next = 0;
};

util::Json routes_json(const routes::Routes& routes)
{
    return util::Json::parse(routes::routes_json_text(routes));
}

std::vector<ScanBooking> proposed_bookings(const MatchedScan& scan, const Findings& findings,
                                           const VisitGroups& visits, FileNumbering& numbering)
{
    std::vector<ScanBooking> bookings;
    for (const auto& c : scan.candidates) {
        auto files = scan.outcome.assigned.find(c.id);
        // Only the first visit of a group that was assigned files becomes a proposal. The other
        // candidates remain available through the result's list of all bookings.
        if (!visits.is_first_visit(c.id) || files == scan.outcome.assigned.end() || files->second.empty()) {
            continue;
        }
        ScanBooking b{c.id, c.address, c.client_name, c.start_ms, {}, false, 0, std::nullopt, std::nullopt};
        for (const auto& photo : files->second) {
            // Numbers are given in candidate order, before the sort below, so they need not rise
            // down the displayed list.
            b.files.push_back(numbering.add(photo));
        }
        auto existing = findings.existing.find(c.id);
        const NameSet* names = existing == findings.existing.end() ? nullptr : &existing->second;
        b.already_ingested = already_imported(files->second, names);
        b.existing_file_count = names == nullptr ? 0 : names->size();
        // A booking with a single visit gets no appointment list; from two visits on, each one's
        // start and end is listed, the first included.
        if (const auto& group = visits.group_of(c); group.size() >= 2) {
            b.appointments.emplace();
            for (const BookingCandidate* v : group) {
                b.appointments->push_back({v->start_ms, v->end_ms});
            }
        }
        if (auto routes = findings.routing.routes.find(c.id); routes != findings.routing.routes.end()) {
            b.routes = routes_json(routes->second);
        }
        bookings.push_back(std::move(b));
    }
    // The review lists shoots by the start text it shows, compared byte by byte.
    std::vector<std::pair<std::string, ScanBooking>> keyed;
    keyed.reserve(bookings.size());
    for (auto& b : bookings) {
        // The text is made once per booking instead of in each comparison. Bookings with equal
        // text keep their candidate order, as the sort is stable.
        std::string start = util::format_rfc3339_utc_ms(b.start_ms);
        keyed.emplace_back(std::move(start), std::move(b));
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    bookings.clear();
    for (auto& [start, b] : keyed) {
        bookings.push_back(std::move(b));
    }
    return bookings;
}

std::uint64_t clip_count(const std::vector<ScannedPhoto>& photos)
{
    return static_cast<std::uint64_t>(
        std::count_if(photos.begin(), photos.end(), [](const ScannedPhoto& p) { return p.is_video; }));
}

} // namespace

const std::vector<const BookingCandidate*>& VisitGroups::group_of(const BookingCandidate& c) const
{
    // Both lookups throw for a key that was not among the grouped candidates, so ask only about
    // candidates from the same list.
    return groups.at(group_of_key.at(candidate_key(c)));
}

VisitGroups group_visits(const std::vector<BookingCandidate>& candidates)
{
    VisitGroups visits;
    // The shared grouping does the work; the loop below adds an index from key to group and the
    // set of first visit ids. The groups hold pointers to candidates, so the list passed in must
    // outlive the result.
    visits.groups = ::services::group_visits(candidates, candidate_key);
    for (std::size_t i = 0; i < visits.groups.size(); ++i) {
        const BookingCandidate* first = visits.groups[i].front();
        visits.group_of_key.emplace(candidate_key(*first), i);
        visits.first_visits.insert(first->id);
    }
    return visits;
}

std::optional<NameSet> existing_names(const BookingCandidate& candidate, std::string_view root,
                                      shoot_folder::ShootLayout layout)
{
    fs::path shoot = shoot_folder::source_relative_path(candidate.dropbox_source_path,
                                                        candidate.dropbox_folder_path, root, layout);
    if (!is_own_folder(shoot, root, layout)) {
        return std::nullopt;
    }
    NameSet names;
    for (const char* sub : {"RAW", "Clips"}) {
        std::string folder = util::path_under_root(shoot / sub, root, sub);
        // A folder that the root test moved out of the shoot is another shoot's too.
        if (folder == util::path_text(shoot / sub)) {
            add_entry_names(folder, names);
        }
    }
    // An empty set is turned into none, so that "no folder" and "empty folder" look the same to
    // the callers.
    if (names.empty()) {
        return std::nullopt;
    }
    return names;
}

bool already_imported(const std::vector<ScannedPhoto>& files, const NameSet* names)
{
    // Goes by exact name, not by content: with a.jpg and b.jpg on the card and only a.jpg in the
    // folder the answer is false. An empty file list would pass whenever names exist, so callers
    // rule that out first.
    return names != nullptr && std::all_of(files.begin(), files.end(), [names](const ScannedPhoto& f) {
               return names->contains(f.name);
           });
}

// The unmatched photos are sorted too: a shoot booked for them in the review shows its lanes,
// and the copy files them by what they show.
std::vector<std::string> sort_input(const Assignments& assigned, const ExistingNames& existing,
                                    const std::vector<ScannedPhoto>& unmatched)
{
    std::vector<std::string> paths;
    for (const auto& [id, files] : assigned) {
        auto names = existing.find(id);
        // A shoot whose files are all there already is not sorted again. If even one is missing,
        // all its photos go in, not just the new ones.
        if (files.empty() || already_imported(files, names == existing.end() ? nullptr : &names->second)) {
            continue;
        }
        for (const auto& f : files) {
            if (!f.is_video) {
                paths.push_back(f.path);
            }
        }
    }
    for (const auto& f : unmatched) {
        if (!f.is_video) {
            paths.push_back(f.path);
        }
    }
    return paths;
}

std::vector<std::vector<ScannedPhoto>> unmatched_groups(std::vector<ScannedPhoto> unmatched)
{
    std::stable_sort(unmatched.begin(), unmatched.end(), [](const ScannedPhoto& a, const ScannedPhoto& b) {
        return a.captured_ms < b.captured_ms;
    });
    std::vector<std::vector<ScannedPhoto>> groups;
    for (std::size_t i = 0; i < unmatched.size(); ++i) {
        // Each photo is measured against the one before it, not against the group's first, so a
        // group may last longer than the pause. A gap equal to the pause splits: with pause P,
        // times 0, P-1 and 2P-1 give the groups {0, P-1} and {2P-1}.
        bool joins = i > 0 && gap_ms(unmatched[i - 1].captured_ms, unmatched[i].captured_ms) <
                                  static_cast<std::uint64_t>(booking_matcher::k_pause_ms);
        if (!joins) {
            groups.emplace_back();
        }
        // The next round still reads the capture time of the element moved from here, so that
        // field must survive the move, as a plain integer does.
        groups.back().push_back(std::move(unmatched[i]));
    }
    return groups;
}

ScanResult publish_scan(App& app, const MatchedScan& scan, const Findings& findings)
{
    auto& state = app.app_state();
    // The three tables the review commands lock come in the same order here as there; changing it
    // on one side only could let the two wait for each other.
    auto [candidates, booking_files, scanned, clusters] = util::lock_in_order(
        state.booking_candidates, state.booking_files, state.scanned_files, state.unmatched_clusters);
    candidates = scan.candidates;
    booking_files = scan.outcome.assigned;
    // Must be emptied before numbering: indices start at 0 again, and adding a file does not
    // overwrite an entry that already has its index.
    scanned.clear();
    clusters.clear();
    state.preview_cache.replace({});
    state.file_categories.replace(findings.sort.categories);
    state.shoot_categories.replace({findings.routing.categories.begin(), findings.routing.categories.end()});

    const VisitGroups visits = group_visits(scan.candidates);
    // Numbers run through bookings, then the unmatched list, then the groups. With 3 proposed
    // files and 2 unmatched ones in a single group, the bookings get 0 to 2, the list 3 and 4, and
    // the group 5 and 6.
    FileNumbering numbering(scanned, findings.sort);
    ScanResult result;
    result.bookings = proposed_bookings(scan, findings, visits, numbering);
    for (const auto& photo : scan.outcome.unmatched) {
        result.unmatched.push_back(numbering.add(photo));
    }
    for (std::size_t n = 0; n < findings.groups.size(); ++n) {
        const PlacedGroup& group = findings.groups[n];
        UnmatchedCluster cluster{n, {}, group.position, group.place};
        // The same n makes the table's key and the number in the result, so a command naming the
        // group finds these indices.
        auto& indices = clusters[unmatched_cluster_id(n)];
        for (const auto& photo : group.files) {
            cluster.files.push_back(numbering.add(photo));
            indices.push_back(cluster.files.back().index);
        }
        result.unmatched_clusters.push_back(std::move(cluster));
    }
    // Lists first visits even when no file was assigned to them, so files can be moved to a shoot
    // the scan did not propose.
    for (const auto& c : scan.candidates) {
        if (visits.is_first_visit(c.id)) {
            result.all_bookings.push_back({c.id, c.address, c.client_name, c.start_ms});
        }
    }
    result.total_files_on_card = scan.files_found;
    result.total_video_count = clip_count(scan.photos);
    // The flag counts only when something was sorted; a failed sort sets it too, but with no
    // categories.
    result.categories_from_exposure_only =
        findings.sort.categories_from_exposure_only && !findings.sort.categories.empty();
    // The shell only queues the event, so a review command waiting for these tables on the
    // main thread cannot hold up the publication.
    app.emit("scan:complete", to_json(result));
    return result;
}

void complete_scan(App& app, const MatchedScan& scan)
{
    const VisitGroups visits = group_visits(scan.candidates);
    Findings findings;
    findings.existing = find_existing(app, scan.candidates, visits);
    // Needs the existing names from the step above: without them, shoots already imported would be
    // sorted again.
    findings.sort = sort_scenes(
        app, sort_input(scan.outcome.assigned, findings.existing, scan.outcome.unmatched), scan.frames);
    findings.routing = read_remembered_routing(app, scan.outcome.assigned);
    findings.groups = place_groups(app, scan.outcome.unmatched);
    // A newer scan holds the review tables, or soon will: this one's result is not the card's.
    if (!scan_may_speak(app)) {
        return;
    }
    (void)publish_scan(app, scan, findings);
}

} // namespace services::scan
