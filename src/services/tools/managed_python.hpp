#pragma once

#include "services/tools/path_rename.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace services {
class App;
}

// The private Python the editing scripts run on: a standalone CPython in the data folder with
// the pinned packages and the sky model, set up by one background thread at a time.
namespace services::managed_python {

// Everything a setup takes from the build: release builds take it from CMake settings, tests
// make their own.
struct ManagedPythonConfig {
    // The standalone CPython install-only archive (top folder "python"): its address, its exact
    // size and the SHA-256 of its bytes in lower-case hex.
    std::string archive_url;
    std::uint64_t archive_size = 0;
    std::string archive_sha256;
    // The requirements lock pip installs from in hash-checking mode.
    std::string lock_text;
    // The sky model: its repository, the 40-digit revision, and each file fetched with the
    // SHA-256 it must have.
    std::string model_repo;
    std::string model_revision;
    std::vector<std::pair<std::string, std::string>> model_files;
    // The programs that download and unpack the archive.
    std::string curl;
    std::string tar;
    // How often a long step is looked at while it runs.
    std::chrono::milliseconds poll_interval{500};
};

// What this build carries (the CMake cache settings and resources/requirements.lock).
ManagedPythonConfig built_in_config();

// The configuration this application's setups use from now on; the built-in one until then.
void set_config(App& app, ManagedPythonConfig config);
ManagedPythonConfig config(App& app);
// Whether that configuration holds every fact a setup needs (a release build's does).
bool carries_download_settings(App& app);

// The progress marks of a setup, shown as 503 MB in all.
inline constexpr std::uint64_t k_total_bytes = 503'956'462;
inline constexpr std::uint64_t k_python_bytes = 25'146'462;
inline constexpr std::uint64_t k_tools_bytes = 247'146'462;

// The one record of this application's setups.
struct ManagedPythonStatus {
    std::string step;
    std::optional<std::string> error;
    std::optional<std::chrono::steady_clock::time_point> last_failure;
    std::uint64_t done_bytes = 0;
    std::uint32_t failure_count = 0;
    bool running = false;
};

// The record behind its lock, which is never held while a child runs.
util::Guarded<ManagedPythonStatus>& status_record(App& app);

// "python" in the application data folder; none without one.
std::optional<std::filesystem::path> managed_python_dir(App& app);
// Its "bin/python3" when that is a regular file (links followed).
std::optional<std::filesystem::path> managed_python_bin(App& app);
// The stamp of the lock this application carries: its SHA-256 in lower-case hex.
std::string lock_digest(App& app);
// Whether "bin/python3" is there and the stamp ".palomex-lock" (trimmed) is lock_digest.
bool managed_python_up_to_date(App& app);

// Writes "python_path.txt" (the path and a line feed) through a temporary file and a rename,
// only when it would change; errors are ignored.
void write_python_path(App& app, std::string_view python);

// The body of the setup thread: runs the setup and records how it ended. The caller has
// marked the record running.
void setup_thread(App& app);

// One whole setup; `rename` puts the new Python in place.
util::Status setup_managed_python(App& app, const RenamePath& rename = rename_path);

// The step text and its mark (also downwards).
void set_step(App& app, std::string_view step, std::uint64_t mark);
// Raises the done bytes to the count; never lowers them.
void set_done_bytes(App& app, std::uint64_t count);

// A Python child: the program, its arguments and the changes to this process's environment.
struct PythonCommand {
    std::string program;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
};

// The Python with a clean environment: no user site, no pip configuration, and none of
// PYTHONPATH, PYTHONHOME, PIP_REQUIRE_VIRTUALENV and PIP_INDEX_URL.
PythonCommand clean_python_env(std::string python);

// Where the model lands: HF_HUB_CACHE, else "hub" under HF_HOME, else ".cache/huggingface/hub"
// under the home folder.
std::filesystem::path hf_hub_cache(App& app);

// The bytes of the regular files below the folder, links not followed; 0 when it cannot be read.
std::uint64_t dir_size(const std::filesystem::path& folder);

// The last line that is not blank, trimmed and cut to 300 characters; empty when there is none.
std::string last_output_line(std::string_view text);
// What a long step's failure names: the last line beginning with "ERROR" or "curl:" (trimmed,
// cut to 300 characters), else the last line.
std::string failure_detail(std::string_view log);

std::string move_aside_error(const std::error_code& error);
std::string put_in_place_error(const std::error_code& error);

} // namespace services::managed_python
