#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace services {
class App;
}

// Whether the editing tools (the Python packages the editing scripts import) are ready, and
// when the private Python's setup is started.
namespace services::photo_qc {

// The setup's progress, while one runs or after one failed.
struct EditingToolsSetup {
    bool running = false;
    std::string step;
    std::uint32_t done_mb = 0;
    std::uint32_t total_mb = 503;
    std::optional<std::string> error;
    std::optional<std::uint32_t> retry_in_secs;
};

// One tool and its version, as the preferences show it.
struct ToolVersion {
    std::string name;
    std::string version;
};

// Made fresh on every call.
struct EditingToolsStatus {
    // The Python that has the tools, or the override that was probed.
    std::optional<std::string> path;
    bool ok = false;
    // What it lacks: the pip names of the required modules for the override; for the system's
    // Python, the Debian packages to install.
    std::vector<std::string> missing;
    std::optional<EditingToolsSetup> setup;
    std::uint32_t setup_mb = 503;
    // The system's Python only. The one command that installs what is missing.
    std::optional<std::string> install;
    // Why the system's Python can't be used, when no package would change that, or what is to
    // be installed; none when ready.
    std::optional<std::string> problem;
    // What the tools are, once ready (filled by describe_editing_tools).
    std::optional<std::vector<ToolVersion>> tools;
};

// {"path", "ok", "missing", "setup", "setupMb", "install", "problem", "tools"}; the setup
// {"running", "step", "doneMb", "totalMb", "error", "retryInSecs"}; each tool {"name",
// "version"}.
util::Json to_json(const EditingToolsStatus& status);

// One line of resources/editing-tools.txt: a module the shipped scripts import, or a program they
// run, with the Debian package that brings it and the name the preferences show.
struct EditingNeed {
    enum class Kind { module, program };
    Kind kind = Kind::module;
    std::string name;
    std::string package;
    std::string label;
};

// The list as this build carries it (resources/editing-tools.txt).
std::string_view editing_tools_list_text();
// Its lines: blank lines and "#" comments skipped; fails naming the first line that is not
// "module|program NAME PACKAGE LABEL" (the label may hold spaces).
util::Result<std::vector<EditingNeed>> parse_editing_needs(std::string_view text);
// The parsed list of this build (empty if it does not read, which its test rules out).
const std::vector<EditingNeed>& editing_needs();

// Where the system's own Python and the programs the scripts run are looked for.
struct SystemEditingTools {
    std::filesystem::path python = "/usr/bin/python3";
    // The folders programs are looked for in; none: this process's PATH, as the scripts get it.
    std::optional<std::string> search_path;
    // The probe of the modules is given this long; one that takes longer does not count.
    std::chrono::milliseconds probe_limit{10'000};
    // Asked for the installed packages' versions.
    std::filesystem::path package_query = "/usr/bin/dpkg-query";
};
void set_system_editing_tools(App& app, SystemEditingTools tools);
SystemEditingTools system_editing_tools(App& app);

// The user-facing sentence of tools that are not ready: the system Python's problem when it has
// one, else "Palomex's editing tools aren't set up yet..." without a Python, else "{python}
// can't import {missing}".
std::string tools_not_ready_sentence(const EditingToolsStatus& status);

// Fills `tools` of a ready status of the system's Python: the Python's version and, from the
// package database, the versions of the packages of the list. Starts a short child.
void describe_editing_tools(App& app, EditingToolsStatus& status);

// The modules the private Python is set up with, as Python names them, with their pip names (the
// names an override's probe reports missing modules by).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> k_required_modules = {{
    {"cv2", "opencv-python-headless"},
    {"numpy", "numpy"},
    {"PIL", "Pillow"},
    {"scipy", "scipy"},
    {"rawpy", "rawpy"},
    {"torch", "torch"},
    {"transformers", "transformers"},
    {"anthropic", "anthropic"},
}};

// The pip names of what a probe printed (module names joined by ","), in its order; a name the
// table lacks stays as it is.
std::vector<std::string> missing_from_probe(std::string_view printed);

// How long after the last of `failures` failed setups another may start: 60 s doubling per
// failure, at most 900 s.
std::chrono::seconds setup_retry_wait(std::uint32_t failures);

// The override probed when PALOMEX_QC_PYTHON names one (a child each call); else the private
// Python when it is up to date (no child); else, in a build that carries the private Python's
// download settings, nothing ready, with the setup's progress; else the system's Python,
// probed for every module of the list (a child each call, within its limit), with every
// program of the list on the search path. The system's Python counts only where no other user
// can change it or the folders on its way. A ready Python is written to "python_path.txt".
EditingToolsStatus editing_tools_status(App& app);

// The status, after starting the private Python's setup when it is due: the build carries its
// download settings, editing on this Mac is on, no override is set, the private Python is
// missing or out of date, no setup runs and the retry wait after a failure has passed. At most
// one setup runs however many callers arrive.
EditingToolsStatus ensure_editing_tools(App& app);

} // namespace services::photo_qc
