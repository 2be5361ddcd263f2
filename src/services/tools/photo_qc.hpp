#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {

class App;

namespace photo_qc {

// The scene classifier's script form, kept among the QC scripts.
inline constexpr const char* k_classifier_script = "vistrel.swift";

// The folders that may hold the QC scripts.
struct ScriptFolders {
    // PALOMEX_QC_SCRIPTS, used as it stands.
    std::optional<std::string> override_dir;
    // The downloaded copy, and the copy shipped among the resources.
    std::filesystem::path downloaded;
    // Whether the downloaded copy may be used at all.
    bool use_downloaded = true;
    std::optional<std::filesystem::path> shipped;
    // The development layout is looked for above this folder: the working folder of a test
    // build; none in a release build or when the working folder is unknown.
    std::optional<std::filesystem::path> working_dir;
    std::optional<std::filesystem::path> home;
};

// The working folder a test build looks for the development layout above; none in a release
// build, which never takes scripts from wherever it happens to be started.
std::optional<std::filesystem::path> development_working_dir();
// The development layout above a working folder: "../scripts/photo-qc", "../../scripts/photo-qc".
std::vector<std::filesystem::path> development_layout(const std::filesystem::path& working_dir);

ScriptFolders script_folders(const App& app);
// The same for a script that is run: the downloaded copy counts only when its bundle's
// signature was checked.
ScriptFolders runnable_script_folders(const App& app);

// The first folder that holds the script as a regular file (links followed), or none: the
// override, then the downloaded copy before the shipped one only when it carries every script
// the shipped one does (else the shipped one alone), then the development layout, then
// "Documents/quorvane/scripts/photo-qc" in the home folder. A folder counts only where no other
// user can change what its script runs (scripts_are_ours); the next one is tried otherwise, and
// the log names a folder passed over for that once.
std::optional<std::filesystem::path> scripts_dir_with(const ScriptFolders& folders,
                                                      std::string_view file_name);
// The same over this application's folders for a script that is run (runnable_script_folders).
std::optional<std::filesystem::path> scripts_dir_with(const App& app, std::string_view file_name);

// The Python named by PALOMEX_QC_PYTHON (trimmed), when that is valid UTF-8 and names a
// regular file (links followed); otherwise none, and the variable counts as unset.
std::optional<std::string> python_override();

// Where a usable Python 3 may be, in the order they are tried after the override.
struct PythonSearch {
    // The private Python's "bin/python3", whether or not it is up to date.
    std::optional<std::filesystem::path> private_python;
    // A Python installed by hand, then the system's.
    std::vector<std::filesystem::path> installed = {"/usr/local/bin/python3"};
    std::filesystem::path system = "/usr/bin/python3";
    // Where the system Python may be a stub that only offers to install developer tools, it is
    // taken only when one of these exists (they are never answered themselves). The system's
    // package manager installs a real interpreter here, so no such guard applies.
    std::vector<std::filesystem::path> developer_tools;
};

// Any usable Python 3 for scripts that need only the standard library: the override, else the
// first candidate of the search that is a regular file; none without one.
std::optional<std::string> find_python(const PythonSearch& search);
// The search this application makes: the private Python in its data folder, then the others.
PythonSearch python_search(const App& app);
std::optional<std::string> find_python(const App& app);

// What a QC script that needs a Python answers when none is found.
inline constexpr std::string_view k_tools_not_set_up =
    "Palomex's editing tools aren't set up yet. Turn on editing on this computer in Preferences to set them "
    "up.";

// The variable that tells the scripts which take photos or folders from a shared place where
// the Dropbox folder is, so that they take nothing from outside it and write nothing there.
inline constexpr const char* k_dropbox_variable = "PALOMEX_DROPBOX_DIR";

// The arguments of one of our Pythons with the options that keep out what others can place on
// its import path: the working folder, the user's site folder and the PYTHON* variables. A
// program given with -c or -m runs isolated (-I); a script keeps only its own folder first on
// the path, where it finds its modules, and which scripts_dir_with takes only where nobody else
// can change it (-E -s, and -B where this process has PYTHONDONTWRITEBYTECODE set).
std::vector<std::string> isolated_python_args(std::vector<std::string> args);

// Whether nobody but this user and the superuser can change what a script of the folder runs: the
// folder, the script and the modules and compiled modules beside it that it may import.
bool scripts_are_ours(const std::filesystem::path& folder, std::string_view file_name);

// "Couldn't start Python: {reason}", the system's reason taken from the runner's failure
// "{python}: {reason}".
std::string python_start_failure(std::string_view runner_failure, std::string_view python);

} // namespace photo_qc
} // namespace services
