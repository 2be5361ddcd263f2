/*
 * Copies the scan's photos and clips into their shoots' RAW and Clips folders, puts photos into
 * the send folders of the editors they are routed to, and files the chosen unmatched groups under
 * Misc by day. A run works on a snapshot of the scan's tables and checks all names and target
 * folders before the first write. Folders are then opened once and held, and files are placed
 * through those handles. The first failure ends the run and leaves what was already copied in
 * place; a full run flushes the folders written to and returns counts, the upload list and the
 * AutoEnhance hand-offs.
 */
#include "services/import/copy_phase.hpp"

#include "services/app/app.hpp"
#include "services/app/app_state.hpp"
#include "services/import/copy_record.hpp"
#include "services/import/file_copy.hpp"
#include "services/import/partial_copies.hpp"
#include "services/import/routing_record.hpp"
#include "services/jobs/jobs.hpp"
#include "services/pictures/import_thumbs.hpp"
#include "services/records/shoot_folder.hpp"
#include "services/scan/iphone.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/open_folder.hpp"
#include "util/own_temp.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <ctime>
#include <fmt/core.h>
#include <functional>
#include <set>

namespace fs = std::filesystem;

namespace services::import {

namespace {

// Stands for a clip where a category number is expected. copy_order relies on the value: 2 − 255
// is −253, which is 3 as an 8-bit number, so clips sort behind the three photo categories.
constexpr std::uint8_t k_clip = 255;

// The scan's tables as they were when the import began.
struct Snapshot {
    // Their order here is the order in which the shoots are copied.
    std::vector<BookingCandidate> bookings;
    // Booking id to the files assigned to it.
    std::map<std::string, std::vector<ScannedPhoto>> assignments;
    std::map<std::uint64_t, ScannedPhoto> files;
    // Group id to file indexes, which are the keys of `files`.
    std::map<std::string, std::vector<std::uint64_t>> groups;
    // Keyed by the file's path in the scan, not by its name, so a file that gets another name in
    // the shoot keeps its category.
    std::map<std::string, Category> categories;
    std::map<std::string, std::string> shoot_categories;
};

Snapshot take_snapshot(App& app)
{
    auto& state = app.app_state();
    Snapshot s;
    // The tables are copied one after another, not as of one moment, so an index in `groups` may
    // have no entry in `files`; misc_files passes over such an index.
    s.bookings = state.booking_candidates.snapshot();
    s.assignments = state.booking_files.snapshot();
    s.files = state.scanned_files.snapshot();
    s.groups = state.unmatched_clusters.snapshot();
    s.categories = state.file_categories.snapshot();
    s.shoot_categories = state.shoot_categories.snapshot();
    return s;
}

// The name a file takes in its folders: a card file's own name, byte for byte; a phone file's
// name as the phone gave it.
std::string destination_name(const ScannedPhoto& file)
{
    // Both fields together mark a phone file. place_scanned makes the same test, so the name
    // chosen here fits the way the file is copied.
    if (file.device_path && file.device_udid) {
        return file.name;
    }
    return fs::path(file.path).filename().native();
}

bool is_photo_of(const std::map<std::string, Category>& table, const ScannedPhoto& file,
                 const std::vector<Category>& categories)
{
    // A clip belongs to no category, so it is never sent to an editor or to AutoEnhance, while a
    // photo missing from the table counts as interior.
    std::uint8_t c = file_category(table, file);
    return c != k_clip &&
           std::find(categories.begin(), categories.end(), static_cast<Category>(c)) != categories.end();
}

std::string joined_names(const std::vector<Category>& categories, std::string_view separator)
{
    std::string out;
    for (Category c : categories) {
        if (!out.empty()) {
            out += separator;
        }
        out += category_name(c);
    }
    return out;
}

util::Status make_folder(const fs::path& folder)
{
    std::error_code ec;
    // Missing parents are made too, and a folder that already exists is no error.
    fs::create_directories(folder, ec);
    if (ec) {
        return util::fail(util::folder_failure(folder, ec));
    }
    return {};
}

// Why a file could not be put into the shoot (or Misc), naming the file and where it went.
std::string copy_failure(const ScannedPhoto& file, std::string_view shoot, const fs::path& folder,
                         const std::string& why)
{
    std::string what = util::to_valid_utf8(file.device_path ? file.name : file.path);
    // The reasons are told apart by their text, so callers must pass k_folder_moved and
    // k_changed_while_read on unaltered to get these two wordings.
    if (why == k_folder_moved) {
        return fmt::format(
            "Cannot import '{}' — {} was moved or replaced while the files were being copied "
            "into it, so the import stopped there. Check the shoot's folders and import again.",
            shoot, util::path_text(folder));
    }
    if (why == k_changed_while_read) {
        return fmt::format(
            "Copy failed: {} changed on the card while it was being read, so nothing of it was "
            "kept in {}. Check the card and import again.",
            what, shoot);
    }
    return fmt::format("Copy failed: {} into {}: {}", what, shoot, why);
}

// Puts one file into the folder; a phone file is pulled to a hidden name there first.
util::Result<Placed> place_scanned(App& app, const ScannedPhoto& file, const util::OpenFolder& folder,
                                   const std::string& name, std::string_view shoot, CopiesRecord* record)
{
    auto failed = [&](const std::string& why) {
        return util::fail(copy_failure(file, shoot, folder.path(), why));
    };
    // A card file is read straight from its path; a phone file has to be pulled by the helper
    // first.
    if (!(file.device_path && file.device_udid)) {
        auto placed = place_file(file.path, folder, name, record);
        return placed ? std::move(placed) : failed(placed.error());
    }
    // The helper writes by path: only into a folder that stands where it did.
    if (!folder.in_place()) {
        return failed(std::string(k_folder_moved));
    }
    std::string temp = util::own_part_name();
    // Noted before the helper writes anything under the name, so that no temporary file comes to
    // exist without its note.
    auto noted = folder.note_temp(temp);
    if (!noted) {
        return failed(noted.error());
    }
    auto pulled = iphone::pull_into(app, file, folder.path() / temp);
    // A pull that failed midway may have left part of a file under the hidden name.
    if (!pulled) {
        (void)folder.remove(temp);
        return failed(pulled.error());
    }
    auto placed = publish_pulled(temp, folder, name, record);
    if (!placed) {
        // When the folder was moved meanwhile, that is the reason worth showing; the error from
        // publishing would only be its consequence.
        return failed(folder.in_place() ? placed.error() : std::string(k_folder_moved));
    }
    return placed;
}

// A photo's copy in the shoot's RAW folder put into a send folder under the name it has there.
util::Result<Placed> place_sent(const util::OpenFolder& raw, const std::string& name,
                                const util::OpenFolder& send, CopiesRecord* record)
{
    // Read from the shoot's copy rather than the source, so the card is not read twice and a phone
    // file is not pulled twice.
    auto source = raw.open_regular(name);
    if (!source) {
        return util::fail(source.error());
    }
    return place_open_file(std::move(*source), send, name, record);
}

std::string leads_outside(const fs::path& folder, const std::string& root)
{
    // Words the refusal only; the callers have already done the check.
    return fmt::format("{} leads outside {}", util::path_text(folder), root);
}

// The editor groups of a shoot's routes: editor id to its categories, in category order.
std::map<std::string, std::vector<Category>> editor_groups(const routes::Routes& routes)
{
    // With two categories routed to editor "e1" and one to "e2", the result is e1 with two entries
    // and e2 with one. Categories with another kind of route are left out.
    std::map<std::string, std::vector<Category>> groups;
    for (Category c : k_categories) {
        const auto& route = routes[c];
        if (route.kind == routes::Route::Kind::editor) {
            groups[route.editor_id].push_back(c);
        }
    }
    return groups;
}

std::string editor_name(const std::vector<team_settings::Editor>& editors, const std::string& id)
{
    for (const auto& e : editors) {
        if (e.id == id) {
            return e.name;
        }
    }
    // An id missing from the list still gets a word that fits the messages.
    return "editor";
}

// The send folder's name for a shoot: the last component of its Dropbox folder path when that
// is a plain name.
std::string send_folder_name(const BookingCandidate& booking)
{
    // "/Shoots/12 Main St" gives "12 Main St". An empty path, a bare "/" or a last part that is no
    // plain name gives an empty string.
    auto parts = util::path_components(booking.dropbox_folder_path);
    if (parts.empty() || parts.back() == "/" || !plain_file_name(parts.back())) {
        return {};
    }
    return parts.back();
}

// One import from check to result. An object serves a single run, since run moves the result out,
// and the request is held by reference, so it must outlive the run.
class CopyRun {
  public:
    CopyRun(App& app, const CopyRequest& request) : m_app(app), m_request(request), m_snap(take_snapshot(app))
    {
    }

    util::Result<CopyResult> run()
    {
        // This order matters: plan_shoots fills m_folders, which the other two checks go through.
        // None of the three writes anything, so a refusal here leaves the disk untouched.
        PALOMEX_TRY_STATUS(plan_shoots());
        PALOMEX_TRY_STATUS(check_names());
        PALOMEX_TRY_STATUS(check_folders());
        count_total();
        // Started only once the checks have passed, so a refused import starts no worker.
        m_thumbs = import_thumbs::start_thumbnail_worker(m_app);
        for (const auto& booking : m_snap.bookings) {
            // m_folders holds the selected bookings that have files; the others are passed over.
            if (m_folders.contains(booking.id)) {
                PALOMEX_TRY_STATUS(copy_shoot(booking));
            }
        }
        PALOMEX_TRY_STATUS(copy_misc());
        for (const auto& folder : m_written) {
            // Flushed before success is reported, because a finished import is taken as leave to
            // go on with the card. A folder enters m_written only after ready_folder opened it, so
            // the lookup finds it.
            if (auto synced = m_ready.at(folder).sync(); !synced) {
                return util::fail(fmt::format("Copy failed: {}", synced.error()));
            }
        }
        import_thumbs::finish_thumbnail_worker(m_thumbs);
        // The sets have already dropped repeats and sorted the folders, however many files went
        // into each.
        m_result.summary.clips_dirs.assign(m_clips_dirs.begin(), m_clips_dirs.end());
        m_result.summary.photos_dirs.assign(m_photo_dirs.begin(), m_photo_dirs.end());
        return std::move(m_result);
    }

  private:
    App& m_app;
    const CopyRequest& m_request;
    Snapshot m_snap;
    // By booking id, and only for selected bookings with at least one file; filled by plan_shoots
    // and not changed afterwards.
    std::map<std::string, ShootFolders> m_folders;
    // Files placed in shoots plus photos for editors. Misc files are not in it; copy_misc reports
    // its progress by other numbers.
    std::uint64_t m_total = 0;
    // Counts in the same units as m_total, and goes up for files that were already there as well.
    std::uint64_t m_done = 0;
    CopyResult m_result;
    // Only folders that got a new file in this run; a shoot whose files were all there already
    // adds none.
    std::set<std::string> m_clips_dirs;
    std::set<std::string> m_photo_dirs;
    // The folders named in the record of folders imports write into, until the run ends.
    FolderHolds m_holds{m_app};
    // The folders made ready for writing in this run, held open.
    std::map<fs::path, util::OpenFolder> m_ready;
    // Every folder something was written into, flushed before the end.
    std::set<fs::path> m_written;
    import_thumbs::ThumbWorker m_thumbs;

    bool selected(const std::string& id) const
    {
        return std::find(m_request.selected_ids.begin(), m_request.selected_ids.end(), id) !=
               m_request.selected_ids.end();
    }

    routes::Routes routes_of(const std::string& id) const
    {
        return routes_for(m_request.selected_routes, id);
    }

    const std::vector<ScannedPhoto>* files_of(const std::string& id) const
    {
        // No entry and an empty list both answer null. The pointer leads into the snapshot, which
        // stays unchanged for the whole run.
        auto it = m_snap.assignments.find(id);
        return it != m_snap.assignments.end() && !it->second.empty() ? &it->second : nullptr;
    }

    util::Status plan_shoots()
    {
        for (const auto& booking : m_snap.bookings) {
            if (!selected(booking.id)) {
                continue;
            }
            // Asked before the files are looked at, so a selected booking without a usable folder
            // stops the import even when nothing would be copied for it.
            if (booking.dropbox_folder_path.empty()) {
                return util::fail(
                    fmt::format("Cannot import '{}' — no Dropbox folder set. Open this booking on "
                                "the web and advance it to In Editing first.",
                                booking.address));
            }
            auto folders = shoot_folders_of(booking, m_request.destination_root, m_request.import_root);
            if (!folders) {
                return util::fail(fmt::format("Cannot import '{}' — its Dropbox folder path isn't valid.",
                                              booking.address));
            }
            // A booking without files gets no folders, no job and no routing record.
            if (files_of(booking.id) != nullptr) {
                m_folders.emplace(booking.id, std::move(*folders));
            }
        }
        return {};
    }

    // Names from a card or a phone become names in our folders: each must be one plain name.
    util::Status check_names() const
    {
        // A name holding a slash, for example, would make the file land in another folder than the
        // one that was checked.
        auto check = [](const ScannedPhoto& file) -> util::Status {
            if (!plain_file_name(destination_name(file))) {
                return util::fail(fmt::format("Cannot import {}: its name is not a plain file name.",
                                              util::to_valid_utf8(file.name)));
            }
            return {};
        };
        // The lookup with `at` holds because plan_shoots adds a booking only when it has assigned
        // files.
        for (const auto& [id, folders] : m_folders) {
            for (const auto& file : m_snap.assignments.at(id)) {
                PALOMEX_TRY_STATUS(check(file));
            }
        }
        for (const auto& file : misc_files()) {
            PALOMEX_TRY_STATUS(check(file));
        }
        return {};
    }

    // Before anything is copied: every shoot folder, and Misc, still leads where it belongs.
    util::Status check_folders() const
    {
        const std::string& root = m_request.destination_root;
        for (const auto& booking : m_snap.bookings) {
            auto folders = m_folders.find(booking.id);
            if (folders == m_folders.end()) {
                continue;
            }
            // Looked at here for all shoots at once, so that a bad link in the last shoot is found
            // before the first is copied. ready_folder asks again later, since a link can change
            // while files are copied.
            for (const auto& folder : {folders->second.raw, folders->second.clips}) {
                if (!util::folder_leads_inside(folder, root)) {
                    return util::fail(refused_for_shoot(booking, leads_outside(folder, root)));
                }
            }
        }
        fs::path misc = fs::path(root) / "Misc";
        // Without Misc files the folder is not used, so a bad link there doesn't stop the import.
        if (!misc_files().empty() && !util::folder_leads_inside(misc, root)) {
            return util::fail(refused_for_misc(leads_outside(misc, root)));
        }
        return {};
    }

    static std::string refused_for_shoot(const BookingCandidate& booking, const std::string& why)
    {
        return fmt::format("Cannot import '{}' — {}.", booking.address, why);
    }

    static std::string refused_for_misc(const std::string& why)
    {
        return fmt::format("Cannot import into Misc — {}.", why);
    }

    // Makes a folder to write into, once per run, and holds it open: it must lead inside `root`
    // before it is made and once it is open (a link planted in a shared folder could lead
    // anywhere), it is named in the record of folders imports write into, and this machine's
    // temporary files left there by processes that are gone are removed.
    util::Result<const util::OpenFolder*>
    ready_folder(const fs::path& folder, const std::string& root,
                 const std::function<std::string(const std::string&)>& refuse)
    {
        // Later files for the same folder reuse the open handle and skip the checks and the
        // clean-up.
        if (auto ready = m_ready.find(folder); ready != m_ready.end()) {
            return &ready->second;
        }
        if (!util::folder_leads_inside(folder, root)) {
            return util::fail(refuse(leads_outside(folder, root)));
        }
        PALOMEX_TRY_STATUS(make_folder(folder));
        auto open = util::OpenFolder::open_inside(folder, root, import_temp_files(m_app));
        if (!open) {
            // The folder is looked at once more only to choose the words: a link that changed
            // since the first check is reported as leading outside, anything else as a failure to
            // open.
            return util::fail(
                refuse(util::folder_leads_inside(folder, root)
                           ? fmt::format("{} can't be opened: {}", util::path_text(folder), open.error())
                           : leads_outside(folder, root)));
        }
        // Named in the record before the clean-up and before the first file is written there.
        m_holds.hold(folder);
        util::remove_stale_own_temp_files(open->fd());
        // The pointer stays valid while further folders are added, because a std::map doesn't move
        // its elements.
        return &m_ready.emplace(folder, std::move(*open)).first->second;
    }

    util::Result<const util::OpenFolder*> ready_shoot_folder(const fs::path& folder,
                                                             const BookingCandidate& booking)
    {
        return ready_folder(folder, m_request.destination_root,
                            [&](const std::string& why) { return refused_for_shoot(booking, why); });
    }

    // Keeps what this run learnt of the shoot's copies; a record that cannot be written costs
    // the next import a comparison of the bytes, nothing more.
    void save_copies(CopiesRecord& record, const BookingCandidate& booking, const fs::path& raw) const
    {
        // A shoot that stopped before its RAW folder was opened has no handle to save through.
        auto ready = m_ready.find(raw);
        if (ready == m_ready.end()) {
            return;
        }
        if (auto saved = record.save(ready->second); !saved) {
            util::log("import", "{}: could not keep this machine's record of its copies: {}", booking.address,
                      saved.error());
        }
    }

    std::vector<ScannedPhoto> misc_files() const
    {
        std::vector<ScannedPhoto> files;
        // No list at all means that Misc was not asked for. The checks and the copying both call
        // this and get the same files in the same order, as it reads only the snapshot and the
        // request.
        if (!m_request.misc_cluster_ids) {
            return files;
        }
        for (const auto& id : *m_request.misc_cluster_ids) {
            auto group = m_snap.groups.find(id);
            if (group == m_snap.groups.end()) {
                continue;
            }
            for (std::uint64_t index : group->second) {
                if (auto file = m_snap.files.find(index); file != m_snap.files.end()) {
                    files.push_back(file->second);
                }
            }
        }
        return files;
    }

    void count_total()
    {
        // Example: 10 files, 5 of them photos for an editor with a send folder, add 10 + 5 = 15.
        // copy_shoot moves m_done on by 10 and send_to_editors by 5, so the bar ends full.
        for (const auto& id : m_request.selected_ids) {
            const auto* files = files_of(id);
            if (files == nullptr) {
                continue;
            }
            m_total += files->size();
            for (const auto& [editor, categories] : editor_groups(routes_of(id))) {
                // The same test as in send_to_editors, which sends nothing to an editor without a
                // send folder; the two must agree or the progress never reaches the total.
                if (!m_request.editor_send_folders.contains(editor)) {
                    continue;
                }
                m_total += static_cast<std::uint64_t>(
                    std::count_if(files->begin(), files->end(), [&](const auto& f) {
                        return is_photo_of(m_snap.categories, f, categories);
                    }));
            }
        }
    }

    util::Status copy_shoot(const BookingCandidate& booking)
    {
        // A copy, since it is sorted here while the snapshot stays as it was.
        std::vector<ScannedPhoto> files = m_snap.assignments.at(booking.id);
        std::stable_sort(files.begin(), files.end(), [&](const ScannedPhoto& a, const ScannedPhoto& b) {
            return copy_order(m_snap.categories, a, b);
        });
        const ShootFolders& folders = m_folders.at(booking.id);
        std::string job_id = "import-" + booking.id;
        // Counted from what was assigned, not from what gets copied, so the job's closing text
        // also covers files that were already there.
        std::size_t clips = static_cast<std::size_t>(
            std::count_if(files.begin(), files.end(), [](const auto& f) { return f.is_video; }));
        std::size_t photos = files.size() - clips;
        jobs::add_job(m_app, job_id, booking.address, JobKind::import, booking.id);
        std::string raw_text = util::path_text(folders.raw);
        jobs::update_job(m_app, job_id, [&](Job& job) { job.folder = raw_text; });
        std::optional<std::uint64_t> percent;

        // The files as placed: their destinations, and their records under the names they got.
        std::vector<fs::path> placed_paths;
        std::vector<ScannedPhoto> placed_files;
        bool new_photo = false;
        std::uint64_t shoot_done = 0;
        // One record serves RAW, Clips and the editors' folders of this shoot.
        CopiesRecord record = CopiesRecord::load(folders.raw);
        // Kept however the shoot ends, so that what was copied is known next time.
        struct SaveCopies {
            const CopyRun& run;
            CopiesRecord& record;
            const BookingCandidate& booking;
            const fs::path& raw;
            // The object is declared after `record` and so destroyed before it; the record still
            // exists when it is saved.
            ~SaveCopies() { run.save_copies(record, booking, raw); }
        } save_copies_on_exit{*this, record, booking, folders.raw};
        for (const auto& file : files) {
            const fs::path& folder = file.is_video ? folders.clips : folders.raw;
            // The folder is made when its first file comes up, so a shoot without clips gets no
            // Clips folder.
            const util::OpenFolder* into = PALOMEX_TRY(ready_shoot_folder(folder, booking));
            auto placed = PALOMEX_TRY(
                place_scanned(m_app, file, *into, destination_name(file), booking.address, &record));
            std::string shown = util::to_valid_utf8(placed.name);
            // False when the folder already held the file. Then there is nothing to flush and no
            // thumbnail to ask for, but the file still counts as placed below.
            if (placed.copied) {
                m_written.insert(folder);
                import_thumbs::request_thumbnail(m_thumbs, {placed.path.string(), shown, file.is_video});
                (file.is_video ? m_clips_dirs : m_photo_dirs).insert(util::path_text(folder));
                // Decides below whether the booking is listed as imported; new clips alone don't
                // do that.
                new_photo = new_photo || !file.is_video;
                ++m_result.summary.total_copied;
            } else {
                ++m_result.summary.total_skipped;
            }
            ++m_done;
            ++shoot_done;
            emit_import_progress(m_app, {m_done, m_total, shoot_done, files.size(), shown, booking.address});
            jobs::update_copy_progress(m_app, job_id, shoot_done, files.size(), shown, percent);
            placed_paths.push_back(placed.path);
            // Only the name changes. The path must stay the scanned one, because the category
            // table is keyed by it.
            ScannedPhoto as_placed = file;
            as_placed.name = placed.name;
            placed_files.push_back(std::move(as_placed));
        }

        routes::Routes routes = routes_of(booking.id);
        // After the loop, because the photos for the editors are read from the RAW folder that the
        // loop has just filled.
        PALOMEX_TRY_STATUS(send_to_editors(booking, routes, placed_files, folders.raw, files.size(), record));

        auto enhanced = routes::autoenhance_categories(routes);
        if (!enhanced.empty()) {
            AutoEnhanceHandOff hand_off{booking.id, {}};
            // Goes through all placed photos, those already there included, so importing a shoot
            // again hands over its full set.
            for (const auto& file : placed_files) {
                if (is_photo_of(m_snap.categories, file, enhanced)) {
                    hand_off.files.push_back(util::to_valid_utf8(file.name));
                }
            }
            if (hand_off.files.empty()) {
                util::log("import", "{}: nothing for AutoEnhance in this shoot", booking.address);
            } else {
                m_result.autoenhance.push_back(std::move(hand_off));
            }
        }

        routes::RoutingRecordInput routing;
        routing.booking = booking;
        routing.raw_folder = folders.raw;
        routing.files = placed_files;
        routing.categories = m_snap.categories;
        routing.routes = routes;
        routing.editors = m_request.editors;
        // A shoot without a category leaves the field at its default.
        if (auto it = m_snap.shoot_categories.find(booking.id); it != m_snap.shoot_categories.end()) {
            routing.shoot_category = it->second;
        }
        // A RAW folder that cannot be made is the routing record's to report; one that leads out
        // of the root, or moved while it was written, stops the import.
        auto raw_ready = ready_shoot_folder(folders.raw, booking);
        if (!raw_ready && !util::folder_leads_inside(folders.raw, m_request.destination_root)) {
            return util::fail(raw_ready.error());
        }
        // Without an open folder the record is written by path instead of through the handle.
        if (!raw_ready) {
            routes::write_routing_record(m_app, routing);
        } else {
            routes::write_routing_record(m_app, routing, **raw_ready);
            // Looked at after the write: if the folder was moved meanwhile, the record went along
            // with it and is not in the shoot.
            if (!(*raw_ready)->in_place()) {
                // An empty file will do, since the wording for a moved folder names the shoot and
                // the folder but no file.
                return util::fail(
                    copy_failure({}, booking.address, folders.raw, std::string(k_folder_moved)));
            }
            m_written.insert(folders.raw);
        }

        // Lists skipped files too, because a file copied by an earlier import may still be waiting
        // for its upload.
        for (const auto& path : placed_paths) {
            m_result.upload_list.push_back(util::path_text(path));
        }
        m_result.upload_list.push_back(util::path_text(folders.raw / routes::k_routing_record_name));
        if (new_photo) {
            m_result.imported_bookings.push_back(booking.id);
        }
        jobs::finish_job(m_app, job_id, shoot_summary(photos, clips), std::nullopt);
        return {};
    }

    // Each photo is read from the shoot's RAW folder as held open, under the name it took there.
    util::Status send_to_editors(const BookingCandidate& booking, const routes::Routes& routes,
                                 const std::vector<ScannedPhoto>& files, const fs::path& raw,
                                 std::uint64_t shoot_total, CopiesRecord& record)
    {
        // When this is empty, the path built below is the editor's send folder itself.
        std::string folder_name = send_folder_name(booking);
        for (const auto& [editor_id, categories] : editor_groups(routes)) {
            auto send = m_request.editor_send_folders.find(editor_id);
            if (send == m_request.editor_send_folders.end()) {
                continue;
            }
            std::string name = editor_name(m_request.editors, editor_id);
            fs::path folder = fs::path(send->second) / folder_name;
            std::uint64_t sent = 0;
            // Made ready at the first matching photo, so an editor with nothing to get leaves no
            // empty folder behind.
            const util::OpenFolder* into = nullptr;
            for (std::size_t i = 0; i < files.size(); ++i) {
                if (!is_photo_of(m_snap.categories, files[i], categories)) {
                    continue;
                }
                std::string shown = util::to_valid_utf8(files[i].name);
                // Moved on before the copy, so the event names the photo being sent. The shoot's
                // own two numbers stay at their end, as its files are all placed by now.
                ++m_done;
                emit_import_progress(m_app, {m_done, m_total, shoot_total, shoot_total, shown,
                                             fmt::format("{} ({})", booking.address, name)});
                if (into == nullptr) {
                    into =
                        PALOMEX_TRY(ready_folder(folder, m_request.dropbox_root, [&](const std::string& why) {
                            return fmt::format("Copy to {} failed: {}", name, why);
                        }));
                }
                // The RAW folder is sure to be open here: only photos match a category, and
                // placing a photo in copy_shoot opened it.
                auto placed = place_sent(m_ready.at(raw), files[i].name, *into, &record);
                if (!placed) {
                    return util::fail(fmt::format("Copy to {} failed: {}: {}", name,
                                                  util::path_text(raw / files[i].name), placed.error()));
                }
                // Photos already in the send folder count as sent in the log line; only new copies
                // go into the summary.
                ++sent;
                if (placed->copied) {
                    m_written.insert(folder);
                    ++m_result.summary.total_editor_copied;
                }
            }
            if (sent > 0) {
                util::log_out("import", "{}: {} {} to {}", booking.address, sent,
                              joined_names(categories, " and "), name);
            } else {
                util::log("import", "{}: nothing to send {} — no {} in this shoot", booking.address, name,
                          joined_names(categories, " or "));
            }
        }
        return {};
    }

    util::Status copy_misc()
    {
        for (const auto& file : misc_files()) {
            // The folder depends on the file's own capture time, so one group can spread over
            // several days.
            fs::path folder = fs::path(m_request.destination_root) / "Misc" / misc_day(file.captured_ms);
            const util::OpenFolder* into =
                PALOMEX_TRY(ready_folder(folder, m_request.destination_root, refused_for_misc));
            // No record of copies is kept for Misc, hence the null pointer.
            auto placed =
                PALOMEX_TRY(place_scanned(m_app, file, *into, destination_name(file), "Misc", nullptr));
            if (placed.copied) {
                m_written.insert(folder);
                ++m_result.summary.total_misc_copied;
            }
            m_result.upload_list.push_back(util::path_text(placed.path));
            // All four numbers of the event are this one, so each reads as complete: 12 copied, 3
            // skipped and 2 into Misc show 17 of 17. A Misc file that was already there leaves it
            // unchanged.
            std::uint64_t so_far = m_result.summary.total_copied + m_result.summary.total_skipped +
                                   m_result.summary.total_misc_copied;
            emit_import_progress(m_app,
                                 {so_far, so_far, so_far, so_far, util::to_valid_utf8(placed.name), "Misc"});
        }
        return {};
    }
};

} // namespace

// Works out a shoot's folders and answers none unless the shoot lies strictly inside its base,
// both as the path is written and after links are followed. Nothing is created.
std::optional<ShootFolders> shoot_folders_of(const BookingCandidate& booking, const std::string& root,
                                             bool import_root)
{
    using shoot_folder::ShootLayout;
    fs::path shoot =
        shoot_folder::source_relative_path(booking.dropbox_source_path, booking.dropbox_folder_path, root,
                                           import_root ? ShootLayout::in_source : ShootLayout::full_path)
            .lexically_normal();
    // With `import_root` the shoots must lie below "Source" in the root, otherwise below the root
    // itself.
    fs::path base = (import_root ? fs::path(root) / "Source" : fs::path(root)).lexically_normal();
    std::error_code ec;
    fs::path real_shoot = fs::weakly_canonical(shoot, ec);
    // After one failure the remaining calls are skipped, as a later success would clear the error
    // code and hide it.
    fs::path real_root = ec ? fs::path() : fs::weakly_canonical(root, ec);
    fs::path real_base = ec ? fs::path() : fs::weakly_canonical(base, ec);
    auto strictly_inside = [](const fs::path& path, const fs::path& folder) {
        auto p = util::path_components(path.native());
        auto f = util::path_components(folder.native());
        // The count of parts rules out the folder itself: a shoot equal to its base would put RAW
        // and Clips directly there, mixed with all the other shoots.
        return p.size() > f.size() && util::is_under_root(path.native(), folder.native());
    };
    // The written path catches "..", the resolved one catches links. The last test is needed as
    // well: if "Source" is itself a link out of the root, the shoot is inside the resolved base
    // and yet outside the root.
    if (ec || !strictly_inside(shoot, base) || !strictly_inside(real_shoot, real_base) ||
        !util::is_under_root(real_shoot.native(), real_root.native())) {
        return std::nullopt;
    }
    return ShootFolders{shoot / "RAW", shoot / "Clips"};
}

routes::Routes routes_for(const std::map<std::string, routes::Routes>& selected,
                          const std::string& booking_id)
{
    auto it = selected.find(booking_id);
    // A booking without chosen routes gets the default ones instead of an error.
    return it != selected.end() ? it->second : routes::Routes{};
}

util::Json progress_json(const ImportProgress& p)
{
    util::Json out = util::Json::object();
    out["current"] = p.current;
    out["total"] = p.total;
    out["shootDone"] = p.shoot_done;
    out["shootTotal"] = p.shoot_total;
    out["currentFile"] = p.current_file;
    out["booking"] = p.booking;
    return out;
}

util::Json summary_json(const ImportSummary& s)
{
    util::Json out = util::Json::object();
    out["totalCopied"] = s.total_copied;
    out["totalSkipped"] = s.total_skipped;
    out["totalEditorCopied"] = s.total_editor_copied;
    out["totalMiscCopied"] = s.total_misc_copied;
    out["clipsDirs"] = s.clips_dirs;
    out["photosDirs"] = s.photos_dirs;
    out["ejectedCount"] = s.ejected_count;
    // Null while nothing is known about the upload, which a listener must tell apart from false.
    out["uploadConfirmed"] = s.upload_confirmed ? util::Json(*s.upload_confirmed) : util::Json(nullptr);
    out["ejectFailures"] = s.eject_failures;
    out["uploadWait"] = s.upload_wait;
    // Each state sets the key, so it is there even when nothing is wrong, then as null.
    switch (s.not_synced) {
    case ImportSummary::NotSynced::no:
        out["dropboxState"] = nullptr;
        break;
    case ImportSummary::NotSynced::not_running:
        out["dropboxState"] = "not-running";
        break;
    case ImportSummary::NotSynced::not_syncing:
        out["dropboxState"] = "not-syncing";
        break;
    }
    return out;
}

void emit_import_progress(App& app, const ImportProgress& progress)
{
    app.emit("import:progress", progress_json(progress));
}

void emit_import_summary(App& app, std::string_view event, const ImportSummary& summary)
{
    app.emit(event, summary_json(summary));
}

std::uint8_t file_category(const std::map<std::string, Category>& table, const ScannedPhoto& file)
{
    // Asked before the table, so an entry for a clip's path has no effect.
    if (file.is_video) {
        return k_clip;
    }
    auto it = table.find(file.path);
    return static_cast<std::uint8_t>(it != table.end() ? it->second : Category::interior);
}

bool copy_order(const std::map<std::string, Category>& table, const ScannedPhoto& a, const ScannedPhoto& b)
{
    // 2 − category as an 8-bit number: exteriors 0, interiors 1, aerials 2, clips 3.
    auto key = [&](const ScannedPhoto& f) { return static_cast<std::uint8_t>(2 - file_category(table, f)); };
    // Within a category the earlier capture comes first, and equal times go by name. Equal files
    // compare false both ways, as std::stable_sort requires.
    if (key(a) != key(b)) {
        return key(a) < key(b);
    }
    if (a.captured_ms != b.captured_ms) {
        return a.captured_ms < b.captured_ms;
    }
    return a.name < b.name;
}

std::string shoot_summary(std::size_t photos, std::size_t clips)
{
    // 1 and 0 give "1 photo", 12 and 3 give "12 photos, 3 clips". The photos are named even when
    // there are none, the clips only when there are some.
    std::string text = fmt::format("{} photo{}", photos, photos == 1 ? "" : "s");
    if (clips == 1) {
        text += ", 1 clip";
    } else if (clips > 1) {
        text += fmt::format(", {} clips", clips);
    }
    return text;
}

std::string misc_day(std::int64_t captured_ms)
{
    // Rounds down, where plain division rounds toward zero. For −1 ms the quotient is 0 and the
    // remainder −1, so the result is −1 second, which is still 1969-12-31 and not 1970-01-01.
    std::int64_t seconds = captured_ms / 1000 - (captured_ms % 1000 < 0 ? 1 : 0);
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // The day is taken in UTC, so it doesn't depend on the computer's time zone. Years outside 0
    // to 9999 are refused, which keeps the text within the buffer: ten characters and the closing
    // zero.
    if (::gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
        return "unknown";
    }
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
    return buffer;
}

util::Result<CopyResult> run_import(App& app, const CopyRequest& request)
{
    // Each import gets a new object, and with it a new snapshot, its own open folders and counts
    // from zero.
    return CopyRun(app, request).run();
}

} // namespace services::import
