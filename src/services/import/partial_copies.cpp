/*
 * Keeps a record on disk of the folders that running imports write into, so that the next start
 * can clear up after a process that died. Holds are counted per folder in state shared by the
 * app's runs, and the record is rewritten when a folder gains its first hold or loses its last.
 * Start-up works from that record, while a quit works from the temporary files known in memory.
 */
#include "services/import/partial_copies.hpp"

#include "services/app/app.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

#include <map>
#include <mutex>
#include <optional>

namespace fs = std::filesystem;

namespace services::import {

namespace {

// Far more than the folders of any imports running at once.
constexpr std::size_t k_max_record_bytes = 1u << 20;

// How many running imports write into each folder, as the record names them.
struct HeldFolders {
    std::mutex mutex;
    std::map<fs::path, int> holds;
};

std::optional<fs::path> record_path(const App& app)
{
    const auto& data = app.paths().app_data;
    if (!data) {
        return std::nullopt;
    }
    return *data / k_import_folders_record;
}

// Writes the record of the folders held now; held under the folders' lock.
void write_record(const App& app, const std::map<fs::path, int>& holds)
{
    auto path = record_path(app);
    if (!path) {
        return;
    }
    std::error_code ec;
    // No folder held means no file at all, so the start after a normal end finds nothing to do.
    if (holds.empty()) {
        fs::remove(*path, ec);
        return;
    }
    util::Json folders = util::Json::array();
    for (const auto& [folder, count] : holds) {
        folders.push_back(util::path_text(folder));
    }
    if (auto written = util::write_record_atomic(*path, util::dump_json(folders, 2)); !written) {
        util::log("import", "what this import leaves half-copied can't be found after a crash: {}",
                  written.error());
    }
}

} // namespace

util::OwnTempFiles& import_temp_files(App& app)
{
    return app.state<util::OwnTempFiles>();
}

void FolderHolds::hold(const fs::path& folder)
{
    auto& held = m_app.state<HeldFolders>();
    std::lock_guard lock(held.mutex);
    // A new folder starts at 0, so its first hold writes the record and a second one, from 1 to 2,
    // doesn't.
    if (held.holds[folder]++ == 0) {
        write_record(m_app, held.holds);
    }
    // A folder held twice by one run is listed twice and let go twice, which keeps the count even.
    m_held.push_back(folder);
}

FolderHolds::~FolderHolds()
{
    auto& held = m_app.state<HeldFolders>();
    std::lock_guard lock(held.mutex);
    bool changed = false;
    for (const auto& folder : m_held) {
        auto it = held.holds.find(folder);
        if (it != held.holds.end() && --it->second == 0) {
            held.holds.erase(it);
            changed = true;
        }
    }
    if (changed) {
        write_record(m_app, held.holds);
    }
}

std::size_t remove_partial_copies_left_behind(App& app)
{
    auto path = record_path(app);
    if (!path) {
        return 0;
    }
    auto text = util::read_record_bounded(*path, k_max_record_bytes);
    if (!text) {
        return 0;
    }
    std::size_t removed = 0;
    auto folders = util::parse_json_strict(*text);
    // A record that doesn't parse or isn't an array clears no folder, but is still removed below.
    if (folders && folders->is_array()) {
        for (const auto& folder : *folders) {
            if (folder.is_string()) {
                removed += util::remove_stale_own_temp_files(fs::path(folder.get<std::string>()));
            }
        }
    }
    if (removed > 0) {
        util::log("import", "removed {} half-copied files an import cut short left behind", removed);
    }
    std::error_code ec;
    // Removed only after its folders have been gone through, so a start cut short before this goes
    // through them again.
    fs::remove(*path, ec);
    return removed;
}

void remove_partial_copies_for_exit(App& app)
{
    import_temp_files(app).remove_all_for_exit();
}

} // namespace services::import
