#pragma once

#include "util/guarded.hpp"
#include "util/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace services {

class App;

// QC runs are held as JSON objects, so that keys this version does not know survive.
using QcRunList = std::vector<util::Json>;

struct QcChild {
    std::string run_id;
    pid_t pid = -1;
};

// Each field behind its own lock.
struct QcState {
    util::Guarded<bool> queue_offered;
    util::Guarded<std::optional<QcChild>> running_child;
    // Newest first, at most 50.
    util::Guarded<QcRunList> recent_runs;
    util::Guarded<std::optional<std::string>> stopped_run_id;
};

namespace photo_qc {

inline constexpr const char* k_switched_off_error =
    "Editing on this Mac was switched off part way through this run";

// The folder of the QC files: the application data folder, or ".palomex-qc" under the home
// folder when that cannot be resolved; none without either.
std::optional<std::filesystem::path> qc_dir(const App& app);

// The folders that may hold the QC scripts.
struct ScriptFolders {
    // PALOMEX_QC_SCRIPTS, used as it stands.
    std::optional<std::string> override_dir;
    // The downloaded copy, and the copy shipped among the resources.
    std::filesystem::path downloaded;
    std::optional<std::filesystem::path> shipped;
    // The development layout is looked for above this folder; empty when it is unknown, so
    // that the layout's paths stay relative.
    std::filesystem::path working_dir;
    std::optional<std::filesystem::path> home;
};

ScriptFolders script_folders(const App& app);

// The first folder that holds the script as a regular file (links followed), or none: the
// override, then the downloaded copy before the shipped one only when it carries every script
// the shipped one does (else the shipped one alone), then the development layout, then
// "Documents/quorvane/scripts/photo-qc" in the home folder.
std::optional<std::filesystem::path> scripts_dir_with(const ScriptFolders& folders, std::string_view file_name);
std::optional<std::filesystem::path> scripts_dir_with(const App& app, std::string_view file_name);

// Writes the runs as indented JSON through "qc-runs.json.tmp"; failures are ignored.
void save_qc_runs(App& app, const QcRunList& runs);

// Copies of the in-house runs that a previous process stopped because editing on this Mac
// was switched off, in list order.
QcRunList find_interrupted_in_house_runs(const QcRunList& runs);

} // namespace photo_qc
} // namespace services
