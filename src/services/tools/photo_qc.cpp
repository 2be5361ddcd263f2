/*
 * Picks the folder a QC script is run from and the Python to run it with. What the environment,
 * the application's paths and the downloaded bundle say is first gathered into plain structs, so
 * that the searches themselves need no App. scripts_dir_with puts the candidate folders in order
 * and takes the first that holds the script and passes scripts_are_ours; find_python walks its own
 * list of interpreters in the same first-match way. Between calls the code keeps nothing but the
 * set of folders it has already logged.
 */
#include "services/tools/photo_qc.hpp"

#include "services/app/app.hpp"
#include "services/tools/qc_scripts.hpp"
#include "util/file.hpp"
#include "util/guarded.hpp"
#include "util/log.hpp"
#include "util/owned_path.hpp"
#include "util/text.hpp"

#include <cstdlib>
#include <fmt/core.h>
#include <iterator>
#include <set>

namespace fs = std::filesystem;

namespace services::photo_qc {

namespace {

bool regular_file_at(const fs::path& path)
{
    // With an error code the test doesn't throw: a path that is missing or can't be examined
    // simply counts as no file.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The scripts without which the downloaded copy cannot stand in for the shipped one.
bool is_script(const fs::path& name)
{
    auto ext = name.extension();
    return ext == ".py" || ext == ".jsx" || ext == fs::path(k_classifier_script).extension();
}

// Whether the downloaded copy holds every script of the shipped one; none when the shipped
// folder cannot be listed.
std::optional<bool> holds_every_script(const fs::path& downloaded, const fs::path& shipped)
{
    std::error_code ec;
    fs::directory_iterator it(shipped, ec);
    // Only the top level of the shipped folder is listed. An error also ends the loop, so ec has
    // to be looked at afterwards to tell a broken listing from a finished one.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        fs::path name = it->path().filename();
        if (is_script(name) && !regular_file_at(downloaded / name)) {
            return false;
        }
    }
    if (ec) {
        return std::nullopt;
    }
    return true;
}

// What a script may import besides itself: the modules beside it, and every compiled module.
bool imported(const fs::path& entry, bool compiled_folder)
{
    return compiled_folder || entry.extension() == ".py" || entry.filename() == "__pycache__";
}

// Calls itself for a __pycache__ folder with compiled_folder set, where each entry counts; that
// flag also stops a second descent. An empty folder passes.
bool imported_entries_are_ours(const fs::path& folder, bool compiled_folder = false)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        if (!imported(entry, compiled_folder)) {
            continue;
        }
        if (!util::others_cannot_change(entry)) {
            return false;
        }
        if (!compiled_folder && entry.filename() == "__pycache__" &&
            !imported_entries_are_ours(entry, true)) {
            return false;
        }
    }
    // A listing cut short leaves entries unexamined, so it counts as a no.
    return !ec;
}

// Said once for each folder in the program's life, not at every look-up.
void note_passed_over(const fs::path& folder)
{
    static util::Guarded<std::set<std::string>> noted;
    std::string text = util::path_text(folder);
    // insert reports true only when the text was not in the set yet, which is what limits the log
    // to one line a folder.
    if (noted.lock()->insert(text).second) {
        util::log("qc", "passed over the QC scripts in {}: other users can change them", text);
    }
}

} // namespace

bool scripts_are_ours(const fs::path& folder, std::string_view file_name)
{
    // The folder is tested as well as the script, because whoever may write to a folder can
    // replace the files in it.
    return util::others_cannot_change(folder) && util::others_cannot_change(folder / file_name) &&
           imported_entries_are_ours(folder);
}

// Puts the isolation options in front of the given arguments: {"-m", "venv"} becomes {"-I", "-m",
// "venv"}, and {"run-qc.py", "x"} becomes {"-E", "-s", "run-qc.py", "x"}.
std::vector<std::string> isolated_python_args(std::vector<std::string> args)
{
    bool program_option = false;
    bool no_bytecode = false;
    for (const auto& arg : args) {
        if (arg == "-c" || arg == "-m") {
            program_option = true;
            break;
        }
        // The first argument without a dash is taken as the script; a "-B" after it would belong
        // to the script, not to Python.
        if (!arg.starts_with('-')) {
            break;
        }
        no_bytecode = no_bytecode || arg == "-B";
    }
    // A script can't be given -I, which would take its own folder off the import path and so hide
    // the modules beside it.
    std::vector<std::string> isolated =
        program_option ? std::vector<std::string>{"-I"} : std::vector<std::string>{"-E", "-s"};
    // The isolation drops PYTHONDONTWRITEBYTECODE too, which keeps compiled modules out of the
    // scripts' folder where it is set: the option says it instead.
    if (const char* set = std::getenv("PYTHONDONTWRITEBYTECODE");
        !program_option && set != nullptr && *set != '\0' && !no_bytecode) {
        isolated.emplace_back("-B");
    }
    isolated.insert(isolated.end(), std::make_move_iterator(args.begin()),
                    std::make_move_iterator(args.end()));
    return isolated;
}

ScriptFolders script_folders(const App& app)
{
    ScriptFolders folders;
    // A value that isn't valid UTF-8 is treated as if the variable were unset.
    if (const char* value = std::getenv("PALOMEX_QC_SCRIPTS");
        value != nullptr && util::to_valid_utf8(value) == value) {
        folders.override_dir = value;
    }
    folders.downloaded = qc_scripts::scripts_root(app);
    if (const auto& resources = app.paths().resource_dir; !resources.empty()) {
        folders.shipped = resources / "_up_" / "_up_" / "scripts" / "photo-qc";
    }
    folders.working_dir = development_working_dir();
    folders.home = app.paths().home;
    return folders;
}

std::optional<fs::path> development_working_dir()
{
#ifdef PALOMEX_TEST_BUILD
    std::error_code ec;
    fs::path working = fs::current_path(ec);
    if (!ec) {
        return working;
    }
#endif
    return std::nullopt;
}

std::vector<fs::path> development_layout(const fs::path& working_dir)
{
    return {working_dir / ".." / "scripts" / "photo-qc", working_dir / ".." / ".." / "scripts" / "photo-qc"};
}

ScriptFolders runnable_script_folders(const App& app)
{
    ScriptFolders folders = script_folders(app);
    // script_folders leaves use_downloaded at its default of true, so whoever means to run a
    // script has to come through here.
    folders.use_downloaded = qc_scripts::bundle_verified(app);
    return folders;
}

std::optional<fs::path> scripts_dir_with(const ScriptFolders& folders, std::string_view file_name)
{
    std::vector<fs::path> candidates;
    if (folders.override_dir) {
        candidates.emplace_back(*folders.override_dir);
    }
    // Three cases: without a shipped copy of this script only the downloaded set can serve; with
    // one, a downloaded set that is allowed and complete goes first and the shipped one backs it
    // up; otherwise the shipped one stands alone. If the shipped folder has a.py and b.jsx and the
    // downloaded one just a.py, a.py is taken from the shipped folder too. A shipped folder that
    // can't be listed gives none, which is not equal to true, and so also ends in the last case.
    if (!folders.shipped || !regular_file_at(*folders.shipped / file_name)) {
        if (folders.use_downloaded) {
            candidates.push_back(folders.downloaded);
        }
    } else if (folders.use_downloaded && holds_every_script(folders.downloaded, *folders.shipped) == true) {
        candidates.push_back(folders.downloaded);
        candidates.push_back(*folders.shipped);
    } else {
        candidates.push_back(*folders.shipped);
    }
    // Folders the application neither made nor was given, after those it did.
    if (folders.working_dir) {
        for (auto& candidate : development_layout(*folders.working_dir)) {
            candidates.push_back(std::move(candidate));
        }
    }
    if (folders.home) {
        candidates.push_back(*folders.home / "Documents" / "quorvane" / "scripts" / "photo-qc");
    }
    for (const auto& candidate : candidates) {
        // A folder without the script is skipped silently; only one that has it but fails the
        // ownership test is logged.
        if (!regular_file_at(candidate / file_name)) {
            continue;
        }
        if (scripts_are_ours(candidate, file_name)) {
            return candidate;
        }
        note_passed_over(candidate);
    }
    return std::nullopt;
}

std::optional<fs::path> scripts_dir_with(const App& app, std::string_view file_name)
{
    return scripts_dir_with(runnable_script_folders(app), file_name);
}

std::optional<std::string> python_override()
{
    const char* raw = std::getenv("PALOMEX_QC_PYTHON");
    if (raw == nullptr) {
        return std::nullopt;
    }
    std::string_view value(raw);
    if (util::to_valid_utf8(value) != value) {
        return std::nullopt;
    }
    std::string trimmed(util::trim(value));
    if (trimmed.empty() || !regular_file_at(trimmed)) {
        return std::nullopt;
    }
    return trimmed;
}

std::optional<std::string> find_python(const PythonSearch& search)
{
    if (auto chosen = python_override()) {
        return chosen;
    }
    if (search.private_python && regular_file_at(*search.private_python)) {
        return util::path_text(*search.private_python);
    }
    for (const auto& candidate : search.installed) {
        if (regular_file_at(candidate)) {
            return util::path_text(candidate);
        }
    }
    // Where a guard is given, the system Python counts only beside the developer tools.
    bool developer_tools = search.developer_tools.empty();
    // One marker is enough. With an empty list developer_tools is already true and the loop does
    // nothing.
    for (const auto& marker : search.developer_tools) {
        if (regular_file_at(marker)) {
            developer_tools = true;
            break;
        }
    }
    if (developer_tools && regular_file_at(search.system)) {
        return util::path_text(search.system);
    }
    return std::nullopt;
}

PythonSearch python_search(const App& app)
{
    PythonSearch search;
    if (app.paths().app_data) {
        search.private_python = *app.paths().app_data / "python" / "bin" / "python3";
    }
    return search;
}

std::optional<std::string> find_python(const App& app)
{
    return find_python(python_search(app));
}

std::string python_start_failure(std::string_view runner_failure, std::string_view python)
{
    // The runner's "/usr/bin/python3: Permission denied" becomes "Couldn't start Python:
    // Permission denied"; a failure without that prefix is quoted whole.
    std::string prefix = fmt::format("{}: ", python);
    std::string_view reason = runner_failure;
    if (reason.starts_with(prefix)) {
        reason.remove_prefix(prefix.size());
    }
    return fmt::format("Couldn't start Python: {}", reason);
}

} // namespace services::photo_qc
