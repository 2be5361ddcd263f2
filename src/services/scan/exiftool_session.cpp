#include "services/scan/exiftool_session.hpp"

#include "util/process.hpp"

#include <algorithm>
#include <fmt/core.h>
#include <string_view>

namespace services::exif_reader {

namespace {

// A path in an argument file: as a C string, which keeps leading white space, a leading "#"
// and line breaks. Only absolute paths are taken (a relative one might read as an option,
// since "--" would also end the command words), and only those whose control characters the
// C-string form can carry.
std::optional<std::string> argfile_line(std::string_view path)
{
    if (!path.starts_with('/')) {
        return std::nullopt;
    }
    std::string line = "#[CSTR]";
    for (char c : path) {
        switch (c) {
        case '\\':
            line += "\\\\";
            break;
        case '"':
            line += "\\\"";
            break;
        case '\n':
            line += "\\n";
            break;
        case '\r':
            line += "\\r";
            break;
        case '\t':
            line += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                return std::nullopt;
            }
            line += c;
        }
    }
    line += '\n';
    return line;
}

// The argument-file text of one command, or none when a path cannot be written in it.
std::optional<std::string> command_text(const std::vector<std::string>& paths, std::size_t number)
{
    std::string text;
    for (const auto& option : capture_time_options()) {
        text += option;
        text += '\n';
    }
    for (const auto& path : paths) {
        auto line = argfile_line(path);
        if (!line) {
            return std::nullopt;
        }
        text += *line;
    }
    text += fmt::format("-execute{}\n", number);
    return text;
}

// Why a run that was stopped was stopped; none for a run that ended by itself.
std::optional<std::string> stopped(const util::Result<util::ProcessResult>& result)
{
    if (result && result->timed_out) {
        return fmt::format("ExifTool stopped answering (nothing for {} seconds)",
                           k_exiftool_quiet_limit.count());
    }
    if (result && result->output_exceeded) {
        return std::string("ExifTool wrote far more than a capture-time read gives");
    }
    return std::nullopt;
}

util::ProcessOptions capture_time_run(const std::string& program)
{
    util::ProcessOptions run;
    run.program = program;
    run.idle_timeout = k_exiftool_quiet_limit;
    return run;
}

// One command on its own: its output, none when ExifTool could not run, or the failure of a
// stopped run.
util::Result<std::optional<std::string>> single_command(const std::string& program,
                                                        const std::vector<std::string>& paths)
{
    util::ProcessOptions run = capture_time_run(program);
    run.args = capture_time_options();
    run.args.emplace_back("--");
    run.args.insert(run.args.end(), paths.begin(), paths.end());
    auto result = util::run_process(run);
    if (auto why = stopped(result)) {
        return util::fail(*why);
    }
    if (!result) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(result->out));
}

// Commands [first, last) through one ExifTool that stays open between them. Reports each
// command whose end marker arrived; answers how many did, or the failure of a stopped run.
util::Result<std::size_t> run_session(const std::string& program,
                                      const std::vector<std::optional<std::string>>& texts, std::size_t first,
                                      std::size_t last, const CommandDone& on_done)
{
    util::ProcessOptions run = capture_time_run(program);
    run.args = {"-stay_open", "True", "-@", "-"};
    std::string input;
    for (std::size_t i = first; i < last; ++i) {
        input += *texts[i];
    }
    input += "-stay_open\nFalse\n";
    run.stdin_data = std::move(input);

    std::size_t next = first;
    std::string output;
    run.on_stdout_line = [&](std::string_view line) {
        if (next < last && line == fmt::format("{{ready{}}}", next)) {
            on_done(next, std::move(output));
            output.clear();
            ++next;
            return;
        }
        output += line;
        output += '\n';
    };
    auto result = util::run_process(run);
    if (auto why = stopped(result)) {
        return util::fail(*why);
    }
    return next - first;
}

} // namespace

const std::vector<std::string>& capture_time_options()
{
    static const std::vector<std::string> options = {
        "-json", "-c", "%+.6f", "-DateTimeOriginal", "-CreateDate", "-GPSLatitude", "-GPSLongitude", "-fast"};
    return options;
}

std::optional<std::string> run_single_command(const std::string& program,
                                              const std::vector<std::string>& paths)
{
    auto output = single_command(program, paths);
    return output ? std::move(*output) : std::nullopt;
}

util::Status run_capture_time_commands(const std::string& program,
                                       const std::vector<std::vector<std::string>>& commands,
                                       const CommandDone& on_done)
{
    std::vector<std::optional<std::string>> texts;
    texts.reserve(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        texts.push_back(command_text(commands[i], i));
    }
    std::size_t i = 0;
    while (i < commands.size()) {
        // The longest run of commands from here that an argument file can carry.
        std::size_t end = i;
        while (end < commands.size() && texts[end]) {
            ++end;
        }
        if (end > i) {
            i += PALOMEX_TRY(run_session(program, texts, i, end, on_done));
        }
        // A command the session did not finish, or could not carry, runs on its own.
        if (i < commands.size()) {
            on_done(i, PALOMEX_TRY(single_command(program, commands[i])));
            ++i;
        }
    }
    return {};
}

} // namespace services::exif_reader
