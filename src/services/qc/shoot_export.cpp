/*
 * Runs the export script as a child process and turns its printed text into a structured result.
 * The longer export_shoot checks what the run needs, builds the command line and environment, and
 * waits for the process. Its captured output goes through read_export_output, which cleans each
 * line and picks out the fields it recognises by fixed phrases. The last line with any text
 * doubles as the success message and as the failure text, so the output is parsed before the exit
 * status is looked at.
 */
#include "services/qc/shoot_export.hpp"

#include "services/app/config_store.hpp"
#include "services/app/record_files.hpp"
#include "services/lightroom/editor_check.hpp"
#include "services/tools/photo_qc.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <filesystem>
#include <sys/stat.h>
#include <vector>

namespace services::photo_qc {

namespace {

constexpr std::size_t k_message_characters = 300;

// A "[tag] " in front goes, then the white space around.
std::string_view normalised(std::string_view line)
{
    // "[qc] destination: /a" becomes "destination: /a", so the prefix tests in read_export_output
    // work with or without a tag. A bracket with no "] " after it stays in the line.
    if (line.starts_with('[')) {
        if (auto close = line.find("] "); close != std::string_view::npos) {
            line.remove_prefix(close + 2);
        }
    }
    return util::trim(line);
}

std::string_view first_word(std::string_view text)
{
    text = util::trim(text);
    auto end = text.find_first_of(" \t\r\n\f\v");
    // Without white space `end` is npos, and substr then returns the whole text.
    return text.substr(0, end);
}

void read_source(std::string_view rest, ExportResult& result)
{
    // Searched from the end, so that a collection name may hold parentheses itself: "Smith (2) (12
    // of 40 photos)" gives the collection "Smith (2)", eligible 12 and total 40.
    auto open = rest.rfind(" (");
    if (open == std::string_view::npos) {
        result.collection = std::string(util::trim(rest));
        return;
    }
    result.collection = std::string(util::trim(rest.substr(0, open)));
    std::string_view counts = rest.substr(open + 2);
    if (auto of = counts.find(" of "); of != std::string_view::npos) {
        result.eligible = util::decimal_u32(util::trim(counts.substr(0, of)));
        result.total = util::decimal_u32(first_word(counts.substr(of + 4)));
    }
}

} // namespace

util::Json to_json(const ExportResult& result)
{
    // Every key is written whatever the script printed; `message` is a plain string, possibly
    // empty.
    return util::Json{
        {"collection", json_or_null(result.collection)}, {"eligible", json_or_null(result.eligible)},
        {"total", json_or_null(result.total)},           {"destination", json_or_null(result.destination)},
        {"exported", json_or_null(result.exported)},     {"message", result.message},
    };
}

ExportResult read_export_output(std::string_view out, std::string_view err)
{
    std::vector<std::string> lines;
    // The order matters: with standard error last, its final non-blank line wins as the message
    // over anything on standard output.
    util::append_output_lines(out, lines);
    util::append_output_lines(err, lines);
    constexpr std::string_view source = "active source: ";
    constexpr std::string_view destination = "destination: ";
    constexpr std::string_view photos_to = " photos to ";
    ExportResult result;
    for (const auto& whole : lines) {
        std::string_view line = normalised(whole);
        if (line.starts_with(source)) {
            read_source(line.substr(source.size()), result);
        } else if (line.starts_with(destination)) {
            result.destination = std::string(util::trim(line.substr(destination.size())));
        }
        // Tested apart from the prefixes above, on every line. The text in front must read as a
        // number: "12 photos to /a" sets 12, while a line that doesn't parse leaves an earlier
        // count alone.
        if (auto at = line.find(photos_to); at != std::string_view::npos) {
            if (auto n = util::decimal_u32(util::trim(line.substr(0, at)))) {
                result.exported = n;
            }
        }
        // Blank lines are passed over, so trailing ones don't wipe out the message.
        if (!line.empty()) {
            result.message = std::string(util::first_characters(line, k_message_characters));
        }
    }
    return result;
}

util::Result<ExportResult> export_shoot(App& app, std::uint8_t min_stars, bool dry_run,
                                        const std::optional<std::string>& collection)
{
    return export_shoot(app, min_stars, dry_run, collection, python_search(app));
}

util::Result<ExportResult> export_shoot(App& app, std::uint8_t min_stars, bool dry_run,
                                        const std::optional<std::string>& collection,
                                        const PythonSearch& search)
{
    auto python = find_python(search);
    if (!python) {
        return util::fail(std::string(k_tools_not_set_up));
    }
    auto scripts = scripts_dir_with(runnable_script_folders(app), k_export_script);
    if (!scripts) {
        return util::fail("Couldn't find the photo QC scripts");
    }
    std::filesystem::path script = *scripts / k_export_script;
    struct stat st {};
    // The stat follows links, so a link to a regular file is accepted, while a folder of that name
    // is refused.
    if (::stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return util::fail("This version of the QC scripts has no export-shoot.py");
    }
    // A dry run measures through the plug-in too; without Lightroom the script measures and
    // exports from the scripts' own catalog, with the editing tools.
    if (auto missing = editor_missing(app, k_export_script)) {
        return util::fail(std::move(*missing));
    }
    util::ProcessOptions run;
    run.program = *python;
    // to_string widens the 8-bit star count to an int, so 3 is passed as the digit "3" and not as
    // a character code.
    std::vector<std::string> args = {"-u", script.string(), "--min-stars", std::to_string(min_stars)};
    if (dry_run) {
        args.emplace_back("--dry-run");
    }
    if (collection) {
        // A name of only white space counts as no name, and the option is left out.
        if (auto name = util::trim(*collection); !name.empty()) {
            args.emplace_back("--collection");
            args.emplace_back(name);
        }
    }
    run.args = isolated_python_args(std::move(args));
    run.env["PYTHONUNBUFFERED"] = "1";
    // The catalog may name any file: the script exports only photos inside Dropbox, into it.
    run.env[k_dropbox_variable] = config_store::dropbox_root(app);
    // It writes into the shoot: it must not go on once the program is gone.
    run.end_with_starter = true;
    auto ran = util::run_process(run);
    // This covers a run that gave no process result; a script that ran and ended badly is handled
    // after its output is read.
    if (!ran) {
        return util::fail(python_start_failure(ran.error(), run.program));
    }
    ExportResult result = read_export_output(ran->out, ran->err);
    if (!ran->success()) {
        return util::fail(result.message.empty() ? std::string("Export failed.") : result.message);
    }
    if (result.message.empty()) {
        result.message = "Exported.";
    }
    return result;
}

} // namespace services::photo_qc
