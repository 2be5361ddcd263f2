#include "services/scan/exiftool_session.hpp"

#include "util/process.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <fmt/core.h>
#include <mutex>
#include <string_view>
#include <thread>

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
std::optional<std::string> command_text(const CaptureCommand& command, std::size_t number)
{
    std::string text;
    for (const auto* options : {&capture_time_options(), &command.more_tags}) {
        for (const auto& option : *options) {
            text += option;
            text += '\n';
        }
    }
    for (const auto& path : command.paths) {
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
                                                        const CaptureCommand& command)
{
    util::ProcessOptions run = capture_time_run(program);
    run.args = capture_time_options();
    run.args.insert(run.args.end(), command.more_tags.begin(), command.more_tags.end());
    run.args.emplace_back("--");
    run.args.insert(run.args.end(), command.paths.begin(), command.paths.end());
    auto result = util::run_process(run);
    if (auto why = stopped(result)) {
        return util::fail(*why);
    }
    if (!result) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(result->out));
}

// Hands each command's output on in command order, as soon as every earlier command has ended.
class InOrder {
  public:
    InOrder(std::size_t count, const CommandDone& on_done) : m_ended(count), m_on_done(on_done) {}

    void ended(std::size_t index, std::optional<std::string> output)
    {
        std::lock_guard lock(m_mutex);
        m_ended[index] = Ended{std::move(output)};
        while (m_next < m_ended.size() && m_ended[m_next]) {
            m_on_done(m_next, std::move(m_ended[m_next]->output));
            m_ended[m_next]->output.reset();
            ++m_next;
        }
    }

  private:
    struct Ended {
        std::optional<std::string> output;
    };
    std::mutex m_mutex;
    std::vector<std::optional<Ended>> m_ended;
    std::size_t m_next = 0;
    const CommandDone& m_on_done;
};

// The commands own[first, last) through one ExifTool that stays open between them. Reports each
// command whose end marker arrived; answers how many did, or the failure of a stopped run.
util::Result<std::size_t> run_session(const std::string& program,
                                      const std::vector<std::optional<std::string>>& texts,
                                      const std::vector<std::size_t>& own, std::size_t first,
                                      std::size_t last, InOrder& results)
{
    util::ProcessOptions run = capture_time_run(program);
    run.args = {"-stay_open", "True", "-@", "-"};
    std::string input;
    for (std::size_t i = first; i < last; ++i) {
        input += *texts[own[i]];
    }
    input += "-stay_open\nFalse\n";
    run.stdin_data = std::move(input);

    std::size_t next = first;
    std::string output;
    run.on_stdout_line = [&](std::string_view line) {
        if (next < last && line == fmt::format("{{ready{}}}", own[next])) {
            results.ended(own[next], std::move(output));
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

// One worker's share of the commands, in order: runs of them through one ExifTool each, and a
// command that a run did not finish, or that an argument file cannot carry, on its own.
util::Status run_share(const std::string& program, const std::vector<CaptureCommand>& commands,
                       const std::vector<std::optional<std::string>>& texts,
                       const std::vector<std::size_t>& own, InOrder& results, const std::atomic<bool>& stop)
{
    std::size_t at = 0;
    while (at < own.size() && !stop) {
        std::size_t end = at;
        while (end < own.size() && texts[own[end]]) {
            ++end;
        }
        if (end > at) {
            at += PALOMEX_TRY(run_session(program, texts, own, at, end, results));
        }
        if (at < own.size() && !stop) {
            results.ended(own[at], PALOMEX_TRY(single_command(program, commands[own[at]])));
            ++at;
        }
    }
    return {};
}

} // namespace

const std::vector<std::string>& capture_time_options()
{
    static const std::vector<std::string> options = {
        "-json", "-c", "%+.6f", "-DateTimeOriginal", "-CreateDate", "-GPSLatitude", "-GPSLongitude", "-fast"};
    return options;
}

std::optional<std::string> run_single_command(const std::string& program, const CaptureCommand& command)
{
    auto output = single_command(program, command);
    return output ? std::move(*output) : std::nullopt;
}

util::Status run_capture_time_commands(const std::string& program,
                                       const std::vector<CaptureCommand>& commands,
                                       const CommandDone& on_done, std::size_t workers)
{
    std::vector<std::optional<std::string>> texts;
    texts.reserve(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        texts.push_back(command_text(commands[i], i));
    }
    // Command i is worker i % n's, so that the earliest commands run first, side by side, and
    // every worker gets about as much to read.
    const std::size_t n =
        std::clamp<std::size_t>(std::min(workers, commands.size()), 1, k_max_exiftool_workers);
    std::vector<std::vector<std::size_t>> shares(n);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        shares[i % n].push_back(i);
    }
    InOrder results(commands.size(), on_done);
    std::atomic<bool> stop{false};
    std::vector<util::Status> outcomes(n);
    {
        std::vector<std::jthread> threads;
        for (std::size_t w = 0; w < n; ++w) {
            threads.emplace_back([&, w] {
                try {
                    outcomes[w] = run_share(program, commands, texts, shares[w], results, stop);
                } catch (const std::exception& e) {
                    outcomes[w] = util::fail(e.what());
                }
                if (!outcomes[w]) {
                    stop = true;
                }
            });
        }
    } // the workers are joined here
    for (auto& outcome : outcomes) {
        PALOMEX_TRY_STATUS(std::move(outcome));
    }
    return {};
}

} // namespace services::exif_reader
