/*
 * Runs a Python script to its end and turns the outcome into output lines or one readable
 * sentence. A run can fail in three ways, tested in order: it never started, it outlasted its
 * limit, or it exited with a failure, and only the last looks through the output for a reason. The
 * naming helpers at the end are separate and work on path text alone, without touching the disk.
 */
#include "services/queues/sky_scripts.hpp"

#include "services/tools/photo_qc.hpp"
#include "util/file.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <fmt/core.h>

namespace services::sky_queue {

namespace {

constexpr std::size_t k_failure_characters = 400;

// Case matters: "ValueError: bad" matches, "error: bad" does not.
bool marks_failure(std::string_view line)
{
    return line.find("FAILED") != std::string_view::npos || line.find("Error") != std::string_view::npos;
}

std::string wait_text(std::chrono::milliseconds limit)
{
    // Whole seconds, rounded down: 1500 ms reads "1 second", 90 s "90 seconds", 600 s "10 minutes"
    // and 250 ms "250 ms".
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (seconds >= 60 && seconds % 60 == 0) {
        return seconds == 60 ? "1 minute" : fmt::format("{} minutes", seconds / 60);
    }
    if (seconds >= 1) {
        return seconds == 1 ? "1 second" : fmt::format("{} seconds", seconds);
    }
    return fmt::format("{} ms", limit.count());
}

} // namespace

std::string script_hung_failure(std::chrono::milliseconds limit)
{
    return fmt::format("The sky script was stopped: it was still going after {}", wait_text(limit));
}

std::string script_failure(const std::vector<std::string>& lines)
{
    // Points into `lines`, which outlives it. Both searches run from the end, and the second is
    // skipped once the first has found a line.
    const std::string* chosen = nullptr;
    for (auto it = lines.rbegin(); it != lines.rend() && chosen == nullptr; ++it) {
        if (marks_failure(*it)) {
            chosen = &*it;
        }
    }
    for (auto it = lines.rbegin(); it != lines.rend() && chosen == nullptr; ++it) {
        if (!util::trim(*it).empty()) {
            chosen = &*it;
        }
    }
    if (chosen == nullptr) {
        return "the script failed";
    }
    return std::string(util::first_characters(*chosen, k_failure_characters));
}

util::Result<std::vector<std::string>> run_python_script(const std::string& python,
                                                         const std::filesystem::path& script,
                                                         const std::vector<std::string>& args,
                                                         const std::map<std::string, std::string>& env,
                                                         std::chrono::milliseconds limit)
{
    util::ProcessOptions run;
    run.program = python;
    std::vector<std::string> command = {"-u", util::path_text(script)};
    command.insert(command.end(), args.begin(), args.end());
    run.args = photo_qc::isolated_python_args(std::move(command));
    run.env.insert(env.begin(), env.end());
    // Set after the caller's variables, so it wins over an entry of the same name in `env`.
    run.env["PYTHONUNBUFFERED"] = "1";
    run.timeout = limit;
    // The render writes into the shoot: it must not go on once the program is gone.
    run.end_with_starter = true;
    auto ran = util::run_process(run);
    if (!ran) {
        return util::fail(photo_qc::python_start_failure(ran.error(), python));
    }
    // Tested before the exit status, so a script stopped at its limit gets the timeout sentence
    // and not some line it happened to print.
    if (ran->timed_out) {
        return util::fail(script_hung_failure(limit));
    }
    // Standard error goes last, so the backward search in script_failure meets it first: "FAILED
    // a" on standard output and "ValueError: b" on standard error report the latter.
    std::vector<std::string> lines;
    util::append_output_lines(ran->out, lines);
    util::append_output_lines(ran->err, lines);
    if (!ran->success()) {
        return util::fail(script_failure(lines));
    }
    return lines;
}

std::optional<std::string> holder_name(const std::filesystem::path& path)
{
    std::vector<std::string> parts;
    for (auto& part : util::path_components(util::path_text(path))) {
        // "." counts only in front, as the folder the path starts from.
        if (part != "." || parts.empty()) {
            parts.push_back(std::move(part));
        }
    }
    // A lone name has no holder. Otherwise the second-last part is it: "Smith/./a.jpg" loses its
    // inner "." and gives "Smith", while "./a.jpg" gives "." and so none.
    if (parts.size() < 2) {
        return std::nullopt;
    }
    const std::string& folder = parts[parts.size() - 2];
    if (folder == "/" || folder == "." || folder == "..") {
        return std::nullopt;
    }
    return folder;
}

std::string shoot_display_name(const std::filesystem::path& path)
{
    return holder_name(path).value_or("A shoot");
}

} // namespace services::sky_queue
