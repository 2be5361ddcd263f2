#pragma once

#include "services/qc/run_output.hpp"
#include "util/process.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace services {
class App;
}

// The child of a QC or in-house run: its two outputs read line by line on threads of their own,
// and the work of the thread that watches it (every line to the run's log, to the page and into
// the run's record) until it ends.
namespace services::photo_qc {

// Lines longer than this are handed on in pieces of this size, so that one endless line cannot
// fill memory either.
inline constexpr std::size_t k_max_line_bytes = 64 * 1024;
// What a run's log keeps of the start and of the end of its output.
inline constexpr std::size_t k_run_log_head_bytes = 4 * 1024 * 1024;
inline constexpr std::size_t k_run_log_tail_bytes = 1024 * 1024;
// What the channel holds at most; readers wait while it is full.
inline constexpr std::size_t k_channel_bytes = 1024 * 1024;

// The lines of a run's outputs in the order they arrive, from its readers to its watcher. A
// reader waits while the channel is full, so a script that prints faster than its lines are
// handled is slowed down instead of being held in memory.
class LineChannel {
  public:
    explicit LineChannel(int writers) : m_writers(writers) {}

    // Waits for room; false once the receiving side has closed the channel.
    bool send(std::string line);
    // One reader has ended; the channel ends once every reader has.
    void writer_done();
    // The receiving side goes away: senders stop.
    void close();

    enum class Got { line, timed_out, ended };
    // The next line, waiting until `until` at most (for ever without it).
    Got receive(std::string& line, std::optional<std::chrono::steady_clock::time_point> until);

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
    std::size_t m_bytes = 0;
    int m_writers;
    bool m_closed = false;
};

// Reads one output to its end through a buffer of 8,192 bytes and sends each line without its
// "\n" or "\r\n". Bytes that are not UTF-8 are replaced, never a reason to stop; reading stops at
// the end of the stream, at a read error, or when the channel is closed.
void output_line_reader(util::UniqueFd output, LineChannel& channel);

// A started child with its two readers.
class RunChild {
  public:
    // Starts the program with both outputs piped to readers (its input empty, its working folder
    // this one's). Fails with the runner's "{program}: {reason}".
    static util::Result<RunChild> start(const util::SpawnOptions& options);

    RunChild(RunChild&&) noexcept = default;
    RunChild& operator=(RunChild&&) = delete;
    RunChild(const RunChild&) = delete;
    RunChild& operator=(const RunChild&) = delete;
    // A child still running is killed and collected, and its readers are joined.
    ~RunChild();

    pid_t pid() const { return m_process.pid(); }
    util::ChildProcess& process() { return m_process; }
    LineChannel& lines() { return *m_lines; }
    // After the channel ended.
    void join_readers();

  private:
    RunChild(util::ChildProcess process, std::shared_ptr<LineChannel> lines)
        : m_process(std::move(process)), m_lines(std::move(lines))
    {
    }
    util::ChildProcess m_process;
    std::shared_ptr<LineChannel> m_lines;
    std::thread m_out_reader;
    std::thread m_err_reader;
};

struct WatchOptions {
    // "qc:progress" goes out at most once in this long, with the latest line (a script that
    // prints without end would otherwise flood the page); the last line always goes out.
    std::chrono::milliseconds progress_gap{50};
    // After the application began to go away, how long a child asked to end gets before it is
    // killed.
    std::chrono::milliseconds stop_grace{3000};
    // What a run's log keeps of its output: this much of its start as it comes, and this much
    // of its end, so that a script that prints without end cannot fill the disk.
    std::size_t log_head_bytes = k_run_log_head_bytes;
    std::size_t log_tail_bytes = k_run_log_tail_bytes;
};

// The line a run's log holds where output was left out of it, with its line end.
std::string cut_note(std::uint64_t lines, std::uint64_t bytes);

struct RunEnd {
    // The child exited by itself with status 0.
    bool success = false;
    // The application went away first: the child was stopped and the run is left as it was
    // recorded, for the next start to mark.
    bool abandoned = false;
    RunOutput output;
};

// The watcher's work, on the thread that owns the run: appends every line to the log file, up to
// its head and tail (created with 0666 before the file-creation mask; a log that cannot be
// written is skipped),
// sends it as "qc:progress" (coalesced, see WatchOptions), sets it as the run's `lastLine` and
// reads it for the finish; once both outputs have ended, waits for the child, forgetting it as
// the running child before it is reaped.
RunEnd watch_run_child(App& app, std::string_view run_id, const std::filesystem::path& log_path,
                       RunChild& child, const WatchOptions& options = {});

} // namespace services::photo_qc
