#pragma once

#include "services/account/booking_records.hpp"
#include "services/account/team_settings.hpp"
#include "services/records/category.hpp"
#include "services/records/routes.hpp"
#include "services/records/scanned_photo.hpp"
#include "util/json.hpp"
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

// The copy phase of an import: every selected shoot's files into its RAW and Clips folders,
// the editors' copies, the auto-enhancement list, the routing record and one job per shoot;
// then the chosen unmatched groups into Misc.
namespace services::import {

// "import:progress".
struct ImportProgress {
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::uint64_t shoot_done = 0;
    std::uint64_t shoot_total = 0;
    std::string current_file;
    std::string booking;
};

// "import:complete" and "import:settled".
struct ImportSummary {
    std::uint64_t total_copied = 0;
    std::uint64_t total_skipped = 0;
    std::uint64_t total_editor_copied = 0;
    std::uint64_t total_misc_copied = 0;
    std::vector<std::string> clips_dirs;
    std::vector<std::string> photos_dirs;
    std::uint64_t ejected_count = 0;
    std::optional<bool> upload_confirmed;
    // One sentence per card the eject after the import could not eject.
    std::vector<std::string> eject_failures;
    // The import is still to wait for Dropbox to upload the copies: set for "import:complete" of
    // a run into the Dropbox folder, and cleared once the wait is over.
    bool upload_wait = false;
    // Why the wait found none of the copies synced, so that nobody reads them as on their way:
    // no Dropbox client runs on this computer, or one runs and syncs none of them.
    enum class NotSynced { no, not_running, not_syncing };
    NotSynced not_synced = NotSynced::no;
};

util::Json progress_json(const ImportProgress& progress);
util::Json summary_json(const ImportSummary& summary);
// Failures to emit are ignored.
void emit_import_progress(App& app, const ImportProgress& progress);
void emit_import_summary(App& app, std::string_view event, const ImportSummary& summary);

// The names of one shoot's photos in its auto-enhanced categories, as they were placed.
struct AutoEnhanceHandOff {
    std::string booking_id;
    std::vector<std::string> files;
    bool operator==(const AutoEnhanceHandOff&) const = default;
};

struct CopyResult {
    ImportSummary summary;
    // Every destination of the shoots (copied or found present, then each routing record) and
    // of Misc, in copy order; the editors' copies are not in it.
    std::vector<std::string> upload_list;
    // The shoots that received a newly copied photo.
    std::vector<std::string> imported_bookings;
    std::vector<AutoEnhanceHandOff> autoenhance;
};

struct CopyRequest {
    std::optional<std::vector<std::string>> misc_cluster_ids;
    // Without duplicates.
    std::vector<std::string> selected_ids;
    std::string destination_root;
    std::map<std::string, routes::Routes> selected_routes;
    std::vector<team_settings::Editor> editors;
    // Editor id to send folder.
    std::map<std::string, std::string> editor_send_folders;
    // The Dropbox folder, which the send folders must lead into.
    std::string dropbox_root;
    bool import_root = false;
};

// A shoot's RAW and Clips folders.
struct ShootFolders {
    std::filesystem::path raw;
    std::filesystem::path clips;
};

// The booking's shoot folder strictly inside the destination root (and inside "Source" there
// for the import root), links resolved; none when its service path leads anywhere else, where
// shoots would share one RAW folder or land outside the root.
std::optional<ShootFolders> shoot_folders_of(const BookingCandidate& booking, const std::string& root,
                                             bool import_root);

// A booking's selected routes; here in every category when it has none.
routes::Routes routes_for(const std::map<std::string, routes::Routes>& selected,
                          const std::string& booking_id);

// The category of a file for the copy: 255 for a clip, else the table's (interior without an
// entry).
std::uint8_t file_category(const std::map<std::string, Category>& table, const ScannedPhoto& file);
// Exteriors, interiors, aerials, then clips; then by capture time, then by name.
bool copy_order(const std::map<std::string, Category>& table, const ScannedPhoto& a, const ScannedPhoto& b);
// "12 photos, 3 clips", "1 photo".
std::string shoot_summary(std::size_t photos, std::size_t clips);
// The Misc folder name of a capture time: its UTC date "%Y-%m-%d".
std::string misc_day(std::int64_t captured_ms);

// The import's thread (blocks until done): the copy phase over the scan held in AppState.
// Nothing under a final name is ever a partial file, a different file already there is never
// replaced (a clash is copied under a numbered name), and everything written is on the disk
// before this answers. Every folder written into must lead inside its root (the destination
// root, or the Dropbox folder for the send folders) when it is made and once it exists; this
// machine's leftover temporary files of processes that are gone are removed from it first.
// Each shoot's copies are noted in its record of copies (copy_record.hpp). Fails with the
// sentence that stopped it; shoots finished before then are complete, the failing shoot's job
// is left running.
util::Result<CopyResult> run_import(App& app, const CopyRequest& request);

} // namespace services::import
