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

// The scene classifier's script form, kept among the QC scripts.
inline constexpr const char* k_classifier_script = "vistrel.swift";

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
std::optional<std::filesystem::path> scripts_dir_with(const ScriptFolders& folders,
                                                      std::string_view file_name);
std::optional<std::filesystem::path> scripts_dir_with(const App& app, std::string_view file_name);

// Writes the runs as indented JSON through "qc-runs.json.tmp"; failures are ignored.
void save_qc_runs(App& app, const QcRunList& runs);

// Copies of the in-house runs that a previous process stopped because editing on this Mac
// was switched off, in list order.
QcRunList find_interrupted_in_house_runs(const QcRunList& runs);

// The Python named by PALOMEX_QC_PYTHON (trimmed), when that is valid UTF-8 and names a
// regular file (links followed); otherwise none, and the variable counts as unset.
std::optional<std::string> python_override();

// Where a usable Python 3 may be, in the order they are tried after the override.
struct PythonSearch {
    // The private Python's "bin/python3", whether or not it is up to date.
    std::optional<std::filesystem::path> private_python;
    std::vector<std::filesystem::path> installed = {"/opt/homebrew/bin/python3", "/usr/local/bin/python3"};
    std::filesystem::path system = "/usr/bin/python3";
    // Where the system Python may be a stub that only offers to install developer tools, it is
    // taken only when one of these exists (they are never answered themselves). The system's
    // package manager installs a real interpreter here, so no such guard applies.
    std::vector<std::filesystem::path> developer_tools;
};

// Any usable Python 3 for scripts that need only the standard library: the override, else the
// first candidate of the search that is a regular file; none without one.
std::optional<std::string> find_python(const PythonSearch& search);
std::optional<std::string> find_python(const App& app);

} // namespace photo_qc
} // namespace services
