/*
 * Works out which Python can run the editing scripts and what it lacks, and starts the private
 * Python's setup when one is due. editing_tools_status tries an override, then the private Python,
 * then reports the setup's progress or probes the system's Python; the path of a ready one is
 * written out. ensure_editing_tools builds on it and may start the setup thread. The list of
 * needs, parsed once, drives the probes, the package names and the version rows. The system tools'
 * settings and the setup record are shared between threads and used here under their locks.
 */
#include "services/tools/editing_tools.hpp"

#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/tools/managed_python.hpp"
#include "services/tools/photo_qc.hpp"
#include "util/file.hpp"
#include "util/owned_path.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <fmt/core.h>
#include <map>
#include <mutex>

namespace fs = std::filesystem;

namespace services::photo_qc {

namespace {

// find_spec locates a top-level module without importing it, so large packages are not loaded. A
// module that is present but fails on import therefore still counts as there. With nothing
// missing, a blank line is printed.
constexpr const char* k_probe =
    "import importlib.util, sys\n"
    "print(','.join(m for m in sys.argv[1:] if importlib.util.find_spec(m) is None))";

// The system's Python says its version on the first line and what it lacks on the second.
constexpr const char* k_system_probe =
    "import importlib.util, platform, sys\n"
    "print(platform.python_version())\n"
    "print(','.join(m for m in sys.argv[1:] if importlib.util.find_spec(m) is None))";

std::vector<std::string> needed_modules()
{
    std::vector<std::string> modules;
    for (const auto& need : editing_needs()) {
        if (need.kind == EditingNeed::Kind::module) {
            modules.push_back(need.name);
        }
    }
    return modules;
}

// What the private Python's setup installs, by pip name.
std::vector<std::string> all_missing()
{
    std::vector<std::string> names;
    for (const auto& [module, pip] : k_required_modules) {
        names.emplace_back(pip);
    }
    return names;
}

// Every module of the list, by pip name: what an override that could not be asked lacks.
std::vector<std::string> every_needed_module()
{
    std::vector<std::string> names;
    for (const auto& module : needed_modules()) {
        names.push_back(missing_from_probe(module).front());
    }
    return names;
}

// `out` is none when the probe gave no usable answer; `timed_out` then tells a hang from a failed
// start or a bad exit.
struct Probed {
    std::optional<std::string> out;
    bool timed_out = false;
};

// A probe that hangs is ended at the limit and counts as no answer.
Probed run_probe(const std::string& python, const char* program, std::chrono::milliseconds limit)
{
    util::ProcessOptions run;
    run.program = python;
    std::vector<std::string> args = {"-c", program};
    for (const auto& module : needed_modules()) {
        args.push_back(module);
    }
    // The module names follow the program text, so Python hands them to it as sys.argv[1:], which
    // is what both probes read.
    run.args = photo_qc::isolated_python_args(std::move(args));
    run.timeout = limit;
    run.output_cap = 64 * 1024;
    auto result = util::run_process(run);
    if (!result) {
        return {};
    }
    // Output of a failed run is dropped even if some was printed, since a partial list of missing
    // modules would look like a shorter one.
    if (!result->success()) {
        return {std::nullopt, result->timed_out};
    }
    return {util::to_valid_utf8(result->out), false};
}

std::vector<std::string> probe(const std::string& python, std::chrono::milliseconds limit)
{
    auto probed = run_probe(python, k_probe, limit);
    // No answer is reported as everything missing, so an empty result means the probe ran and
    // found all modules.
    if (!probed.out) {
        return every_needed_module();
    }
    return missing_from_probe(*probed.out);
}

// One per App, holding the paths and limits. The mutex covers `tools`, which is copied in and out
// whole.
struct SystemToolsPlace {
    std::mutex mutex;
    SystemEditingTools tools;
};

std::string joined(const std::vector<std::string>& names, std::string_view separator)
{
    std::string out;
    for (const auto& name : names) {
        out += out.empty() ? name : std::string(separator) + name;
    }
    return out;
}

// One name stands alone, two give "a and b", three give "a, b and c".
std::string and_joined(const std::vector<std::string>& names)
{
    if (names.size() < 2) {
        return joined(names, ", ");
    }
    std::vector<std::string> head(names.begin(), names.end() - 1);
    return fmt::format("{} and {}", joined(head, ", "), names.back());
}

// Several needs may come from one package, so a repeat is dropped; the order of first mention is
// kept and shows in the install command and the sentence.
void add_package(std::vector<std::string>& packages, const std::string& package)
{
    if (std::find(packages.begin(), packages.end(), package) == packages.end()) {
        packages.push_back(package);
    }
}

// What the system's Python lacks: `packages` are to be installed.
void lacks(EditingToolsStatus& status, std::vector<std::string> packages)
{
    status.ok = false;
    status.missing = std::move(packages);
    status.install = fmt::format("sudo apt-get install {}", joined(status.missing, " "));
    status.problem = fmt::format("The editing tools need {}, which {} installed on this computer.",
                                 and_joined(status.missing), status.missing.size() == 1 ? "isn't" : "aren't");
}

std::vector<std::string> missing_programs(const SystemEditingTools& tools)
{
    std::vector<std::string> packages;
    for (const auto& need : editing_needs()) {
        if (need.kind == EditingNeed::Kind::program && !util::find_program(need.name, tools.search_path)) {
            add_package(packages, need.package);
        }
    }
    return packages;
}

// Debian's Python with the packages of the list: the editing tools of a build that carries no
// private Python.
EditingToolsStatus system_status(App& app)
{
    // A copy, so the lock is not held while the probe's child runs and one call sees the same
    // settings throughout.
    const SystemEditingTools tools = system_editing_tools(app);
    EditingToolsStatus status;
    std::error_code ec;
    if (!fs::is_regular_file(tools.python, ec)) {
        // Without a Python there is nothing to probe, so the packages of all listed modules are
        // named along with python3, even if some are already installed.
        std::vector<std::string> packages = {"python3"};
        for (const auto& need : editing_needs()) {
            if (need.kind == EditingNeed::Kind::module) {
                add_package(packages, need.package);
            }
        }
        for (const auto& package : missing_programs(tools)) {
            add_package(packages, package);
        }
        lacks(status, std::move(packages));
        return status;
    }
    // This has to come before run_probe, which executes the file. No install command is set,
    // because no package would change the outcome.
    if (!util::others_cannot_change_or_redirect(tools.python)) {
        status.problem = "This machine's Python 3 can be changed by other users, so Palomex won't run the "
                         "editing tools with it.";
        return status;
    }
    std::string python = util::path_text(tools.python);
    auto probed = run_probe(python, k_system_probe, tools.probe_limit);
    if (!probed.out) {
        status.problem = probed.timed_out
                             ? "This machine's Python 3 took too long to answer, so the editing "
                               "tools can't run."
                             : "This machine's Python 3 couldn't be started, so the editing tools "
                               "can't run.";
        return status;
    }
    // The first line is the version, the second the missing modules. When nothing is missing the
    // second is blank, which adds no package whether or not the split keeps it.
    auto lines = util::split_runs(*probed.out, '\n');
    std::string version = lines.empty() ? std::string() : std::string(util::trim(lines.front()));
    status.path = python;
    std::vector<std::string> packages;
    if (lines.size() > 1) {
        for (auto module : util::split_runs(util::trim(lines[1]), ',')) {
            for (const auto& need : editing_needs()) {
                // The probe prints module names, but the user installs packages, so each name is
                // looked up in the list; one that is not listed is passed over.
                if (need.kind == EditingNeed::Kind::module && need.name == module) {
                    add_package(packages, need.package);
                }
            }
        }
    }
    for (const auto& package : missing_programs(tools)) {
        add_package(packages, package);
    }
    if (!packages.empty()) {
        // The path is already set at this point, so a status can name a Python and still not be
        // ok.
        lacks(status, std::move(packages));
        return status;
    }
    status.ok = true;
    // Exactly one entry, the Python itself: describe_editing_tools takes that as the sign of a
    // system status whose package versions are still to be added.
    status.tools = std::vector<ToolVersion>{{"Python", version}};
    managed_python::write_python_path(app, python);
    return status;
}

// The upstream part of a Debian version: no epoch, no Debian revision, no "+dfsg" and the like.
std::string upstream_version(std::string_view debian)
{
    // For example, "2:4.6.0+dfsg-12" loses its epoch to give "4.6.0+dfsg-12", then its revision to
    // give "4.6.0+dfsg", then the suffix to give "4.6.0". The last dash is the one cut at, since
    // an upstream version may itself hold dashes.
    if (auto colon = debian.find(':'); colon != std::string_view::npos) {
        debian.remove_prefix(colon + 1);
    }
    if (auto dash = debian.rfind('-'); dash != std::string_view::npos) {
        debian = debian.substr(0, dash);
    }
    if (auto extra = debian.find_first_of("+~"); extra != std::string_view::npos) {
        debian = debian.substr(0, extra);
    }
    return std::string(debian);
}

// The caller holds the record's lock while this reads it. None means no setup is running and no
// error is recorded, so there is no progress to show.
std::optional<EditingToolsSetup> setup_progress(App& app, const managed_python::ManagedPythonStatus& record)
{
    if (!record.running && !record.error) {
        return std::nullopt;
    }
    EditingToolsSetup setup;
    setup.running = record.running;
    setup.step = record.step;
    // Capped at the expected total before the division, so a larger byte count can't show more
    // than that. Part megabytes are dropped: 2,999,999 bytes count as 2.
    setup.done_mb =
        static_cast<std::uint32_t>(std::min(record.done_bytes, managed_python::k_total_bytes) / 1'000'000);
    setup.error = record.error;
    if (!record.running && record.last_failure) {
        auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(app.clock().steady_now() - *record.last_failure);
        // After two failures the wait is 120 s, so 45 s later 75 s are left. A negative elapsed
        // time counts as 0, and a wait that has passed gives 0 rather than none.
        auto left = setup_retry_wait(record.failure_count) - std::max(elapsed, std::chrono::seconds(0));
        setup.retry_in_secs = static_cast<std::uint32_t>(std::max<std::int64_t>(left.count(), 0));
    }
    return setup;
}

} // namespace

util::Json to_json(const EditingToolsStatus& status)
{
    // Optional parts are written as null rather than left out, so the object has the same keys
    // whatever the status.
    util::Json setup = nullptr;
    if (status.setup) {
        const auto& s = *status.setup;
        setup = util::Json::object();
        setup["running"] = s.running;
        setup["step"] = s.step;
        setup["doneMb"] = s.done_mb;
        setup["totalMb"] = s.total_mb;
        setup["error"] = s.error ? util::Json(*s.error) : util::Json(nullptr);
        setup["retryInSecs"] = s.retry_in_secs ? util::Json(*s.retry_in_secs) : util::Json(nullptr);
    }
    util::Json tools = nullptr;
    if (status.tools) {
        tools = util::Json::array();
        for (const auto& tool : *status.tools) {
            util::Json one = util::Json::object();
            one["name"] = tool.name;
            one["version"] = tool.version;
            tools.push_back(std::move(one));
        }
    }
    util::Json out = util::Json::object();
    out["path"] = status.path ? util::Json(*status.path) : util::Json(nullptr);
    out["ok"] = status.ok;
    out["missing"] = status.missing;
    out["setup"] = std::move(setup);
    out["setupMb"] = status.setup_mb;
    out["install"] = status.install ? util::Json(*status.install) : util::Json(nullptr);
    out["problem"] = status.problem ? util::Json(*status.problem) : util::Json(nullptr);
    out["tools"] = std::move(tools);
    return out;
}

util::Result<std::vector<EditingNeed>> parse_editing_needs(std::string_view text)
{
    std::vector<EditingNeed> needs;
    std::size_t number = 0;
    for (std::string_view rest = text; !rest.empty();) {
        auto end = rest.find('\n');
        // With no newline left, `end` is npos, so substr takes the remainder and the next
        // statement empties `rest`, which ends the loop.
        std::string_view line = util::trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Counted before blank and comment lines are skipped, so the number in the error matches
        // the line in the text.
        ++number;
        if (line.empty() || line.starts_with('#')) {
            continue;
        }
        auto words = util::split_runs(line, ' ');
        EditingNeed need;
        if (words.size() < 4 || (words[0] != "module" && words[0] != "program")) {
            return util::fail(
                fmt::format("line {} of the editing tools' list doesn't read: {}", number, line));
        }
        need.kind = words[0] == "module" ? EditingNeed::Kind::module : EditingNeed::Kind::program;
        need.name = std::string(words[1]);
        need.package = std::string(words[2]);
        // The label runs from the fourth word to the end of the line, found by that word's offset
        // because the words are views into `line`. For "module cv2 python3-opencv OpenCV for
        // Python" it is "OpenCV for Python".
        need.label =
            std::string(util::trim(line.substr(static_cast<std::size_t>(words[3].data() - line.data()))));
        needs.push_back(std::move(need));
    }
    return needs;
}

const std::vector<EditingNeed>& editing_needs()
{
    // Parsed on the first call; C++ makes other threads wait for that, and later calls return the
    // same list, so the reference stays valid.
    static const std::vector<EditingNeed> needs =
        parse_editing_needs(editing_tools_list_text()).value_or(std::vector<EditingNeed>());
    return needs;
}

void set_system_editing_tools(App& app, SystemEditingTools tools)
{
    auto& place = app.state<SystemToolsPlace>();
    std::lock_guard lock(place.mutex);
    place.tools = std::move(tools);
}

SystemEditingTools system_editing_tools(App& app)
{
    auto& place = app.state<SystemToolsPlace>();
    std::lock_guard lock(place.mutex);
    return place.tools;
}

std::string tools_not_ready_sentence(const EditingToolsStatus& status)
{
    // The problem is looked at first because a system status may also carry a path and missing
    // packages, which would otherwise read as a failed import.
    if (status.problem) {
        if (status.install) {
            return fmt::format("{} To install {}: {}", *status.problem,
                               status.missing.size() == 1 ? "it" : "them", *status.install);
        }
        return *status.problem;
    }
    if (!status.path) {
        return std::string(k_tools_not_set_up);
    }
    return fmt::format("{} can't import {}", *status.path, joined(status.missing, ", "));
}

void describe_editing_tools(App& app, EditingToolsStatus& status)
{
    // A status from the override or the private Python has no `tools` and is left alone. Once rows
    // have been added the size is no longer 1, so a second call does not add them again.
    if (!status.ok || !status.tools || status.tools->size() != 1) {
        return;
    }
    util::ProcessOptions query;
    query.program = util::path_text(system_editing_tools(app).package_query);
    // dpkg-query fills in the ${...} fields itself and prints one line per package, name and
    // version parted by a tab.
    query.args = {"-W", "-f=${Package}\t${Version}\n"};
    for (const auto& need : editing_needs()) {
        query.args.push_back(need.package);
    }
    query.timeout = std::chrono::seconds(10);
    auto result = util::run_process(query);
    std::map<std::string, std::string, std::less<>> versions;
    // The exit status is not looked at: dpkg-query fails if one package is unknown, yet still
    // prints the others, and those versions are wanted.
    if (result) {
        for (auto line : util::split_runs(result->out, '\n')) {
            auto tab = line.find('\t');
            if (tab != std::string_view::npos) {
                // A package printed twice keeps its first version, since emplace does not
                // overwrite.
                versions.emplace(std::string(line.substr(0, tab)),
                                 upstream_version(util::trim(line.substr(tab + 1))));
            }
        }
    }
    for (const auto& need : editing_needs()) {
        auto found = versions.find(need.package);
        // A need whose package was not found still gets its row, with an empty version, so the
        // rows follow the list's order and length.
        status.tools->push_back({need.label, found != versions.end() ? found->second : std::string()});
    }
}

std::vector<std::string> missing_from_probe(std::string_view printed)
{
    std::vector<std::string> missing;
    for (auto piece : util::split_runs(util::trim(printed), ',')) {
        // The table turns "cv2,numpy" into "opencv-python-headless" and "numpy". Nothing printed
        // gives an empty result, which callers read as ready.
        auto known = std::find_if(k_required_modules.begin(), k_required_modules.end(),
                                  [&](const auto& entry) { return entry.first == piece; });
        missing.emplace_back(known != k_required_modules.end() ? known->second : piece);
    }
    return missing;
}

std::chrono::seconds setup_retry_wait(std::uint32_t failures)
{
    // Failures of 0 and 1 both give 60 s; raising 0 to 1 first keeps the unsigned subtraction from
    // wrapping. Three give 240 s, and five give 960 s, cut to 900. The limit of 4 doublings keeps
    // the shift small however high the count.
    std::uint32_t doublings = std::min<std::uint32_t>(std::max<std::uint32_t>(failures, 1) - 1, 4);
    return std::min(std::chrono::seconds(60) * (1 << doublings), std::chrono::seconds(900));
}

EditingToolsStatus editing_tools_status(App& app)
{
    EditingToolsStatus status;
    // An override settles the answer either way: if it lacks something, no other Python is tried.
    // Its probe uses the same time limit as the system's.
    if (auto python = python_override()) {
        status.path = *python;
        status.missing = probe(*python, system_editing_tools(app).probe_limit);
        status.ok = status.missing.empty();
        if (status.ok) {
            managed_python::write_python_path(app, *python);
        }
        return status;
    }
    if (managed_python::managed_python_up_to_date(app)) {
        // An up-to-date setup whose program is not found falls through to the cases below.
        if (auto bin = managed_python::managed_python_bin(app)) {
            status.path = util::path_text(*bin);
            status.ok = true;
            managed_python::write_python_path(app, *status.path);
            return status;
        }
    }
    if (!managed_python::carries_download_settings(app)) {
        return system_status(app);
    }
    // Nothing is probed here: until the private Python is ready, its whole set of packages is
    // reported missing.
    status.missing = all_missing();
    auto record = managed_python::status_record(app).lock();
    status.setup = setup_progress(app, *record);
    return status;
}

EditingToolsStatus ensure_editing_tools(App& app)
{
    EditingToolsStatus status = editing_tools_status(app);
    if (status.ok || python_override() || !config_store::qc_enabled(app) ||
        !managed_python::carries_download_settings(app)) {
        return status;
    }
    // Checked again because a setup on another thread may have finished after the status above was
    // made; starting one now would repeat it.
    if (managed_python::managed_python_up_to_date(app)) {
        return editing_tools_status(app);
    }
    bool start = false;
    {
        // This block ends before the status is made again below, since editing_tools_status takes
        // the same lock.
        auto record = managed_python::status_record(app).lock();
        bool waiting = false;
        if (record->last_failure) {
            auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(app.clock().steady_now() -
                                                                            *record->last_failure);
            waiting = elapsed < setup_retry_wait(record->failure_count);
        }
        if (!record->running && !waiting) {
            // Set under the same lock as the test, so a caller arriving before the thread has
            // begun sees a running setup and starts none. The old error is cleared so that it
            // isn't shown beside the new progress.
            record->running = true;
            record->error.reset();
            record->step = "Starting";
            start = true;
        }
    }
    if (start) {
        // The thread holds `app` by reference, so the App must outlive it.
        app.start_thread([&app] { managed_python::setup_thread(app); });
    }
    // Made anew, because the first status predates the start and would not show the setup as
    // running.
    return editing_tools_status(app);
}

} // namespace services::photo_qc
