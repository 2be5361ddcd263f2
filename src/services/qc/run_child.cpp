/*
 * Starts a child with stdout and stderr piped, and carries its lines from two reader threads
 * through one bounded channel to the thread that watches it. The watcher hands each line to the
 * log, the gathered output values, the run's last line and the throttled progress events, and
 * looks at intervals whether the application is going away. The channel's state is shared under
 * one mutex; the log and progress helpers belong to the watcher alone. At the end the order
 * matters: the channel ends, the readers are joined, then the child's status is collected.
 */
#include "services/qc/run_child.hpp"

#include "services/app/app.hpp"
#include "services/jobs/qc_runs.hpp"
#include "util/file.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace services::photo_qc {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::size_t k_output_read_buffer = 8192;
// How often the watcher looks whether the application is going away, and writes out its log.
constexpr auto k_run_watch_poll = std::chrono::milliseconds(200);
constexpr std::size_t k_run_log_buffer = 64 * 1024;
// What a held line costs besides its bytes, so that empty lines fill the channel too.
constexpr std::size_t k_channel_line_cost = 64;

// Where to cut the text at `limit` bytes without splitting a UTF-8 sequence: before a sequence
// that would run past the limit, else at the limit.
std::size_t utf8_cut(std::string_view text, std::size_t limit)
{
    // Steps back over continuation bytes (10xxxxxx) to the byte that leads the last sequence, and
    // reads that sequence's length from its high bits. If the two bytes before the limit are E2
    // 82, the lead at limit - 2 announces 3 bytes and would end at limit + 1, so the cut is limit
    // - 2.
    std::size_t start = limit;
    while (start > 0 && limit - start < 4 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
        --start;
    }
    if (start == 0) {
        return limit;
    }
    --start;
    auto lead = static_cast<unsigned char>(text[start]);
    std::size_t length = (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // The result is never 0 for a limit above 0, so a caller that erases up to the cut always
    // makes progress.
    return start > 0 && start + length > limit ? start : limit;
}

// The run's log, written in large pieces; a log that cannot be opened is skipped. It holds the
// head of the output as it comes and, past that, only the latest lines up to the tail's size,
// written at the end after a line that says how much was left out between them.
class RunLog {
  public:
    RunLog(const fs::path& path, std::size_t head_bytes, std::size_t tail_bytes)
        : m_fd(util::open_private_log(path)), m_head_left(head_bytes), m_tail_cap(tail_bytes)
    {
    }
    ~RunLog() { finish(); }
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    void add(std::string_view line)
    {
        if (!m_fd.valid()) {
            return;
        }
        std::size_t cost = line.size() + 1;
        if (!m_cutting && cost <= m_head_left) {
            m_head_left -= cost;
            m_buffer.append(line);
            m_buffer.push_back('\n');
            if (m_buffer.size() >= k_run_log_buffer) {
                flush();
            }
            return;
        }
        // From the first line that does not fit, every later one goes to the tail, even a short
        // one the head still had room for; otherwise the log would be out of order.
        m_cutting = true;
        m_tail.emplace_back(line);
        m_tail_bytes += cost;
        // With a cap of 10, three lines of 4 characters cost 15, so the oldest goes and 10 are
        // left. A line that alone costs more than the cap is dropped as well, leaving the tail
        // empty.
        while (m_tail_bytes > m_tail_cap && !m_tail.empty()) {
            m_cut_lines += 1;
            m_cut_bytes += m_tail.front().size() + 1;
            m_tail_bytes -= m_tail.front().size() + 1;
            m_tail.pop_front();
        }
    }

    // A write that fails is dropped; the run goes on.
    void flush()
    {
        if (m_fd.valid() && !m_buffer.empty()) {
            (void)util::write_all(m_fd.get(), m_buffer);
        }
        m_buffer.clear();
    }

    // The head that is still buffered, then what was cut and the tail.
    void finish()
    {
        if (m_cut_lines > 0) {
            m_buffer += cut_note(m_cut_lines, m_cut_bytes);
        }
        for (const auto& line : m_tail) {
            m_buffer.append(line);
            m_buffer.push_back('\n');
        }
        // Emptied so that the destructor's call adds nothing once the watcher has already finished
        // the log.
        m_tail.clear();
        m_tail_bytes = 0;
        m_cut_lines = 0;
        flush();
    }

  private:
    util::UniqueFd m_fd;
    std::string m_buffer;
    std::size_t m_head_left;
    std::size_t m_tail_cap;
    bool m_cutting = false;
    std::deque<std::string> m_tail;
    std::size_t m_tail_bytes = 0;
    std::uint64_t m_cut_lines = 0;
    std::uint64_t m_cut_bytes = 0;
};

// "qc:progress" at most once per gap, carrying the latest line; a line held back goes out when
// its gap has passed, or at the end.
class ProgressLines {
  public:
    ProgressLines(App& app, std::string_view run_id, std::chrono::milliseconds gap)
        : m_app(app), m_run_id(run_id), m_gap(gap)
    {
    }

    void offer(std::string_view line, SteadyTime now)
    {
        // With a gap of 50 ms, lines at 0, 10 and 20 ms send the first at once; the third replaces
        // the second and goes out at 50.
        if (!m_sent || now - *m_sent >= m_gap) {
            emit_qc_progress(m_app, m_run_id, line);
            m_sent = now;
            m_held.reset();
        } else {
            m_held = std::string(line);
        }
    }

    std::optional<SteadyTime> due() const { return m_held ? std::optional(*m_sent + m_gap) : std::nullopt; }

    void send_due(SteadyTime now)
    {
        if (m_held && now - *m_sent >= m_gap) {
            send_held(now);
        }
    }

    void send_held(SteadyTime now)
    {
        if (m_held) {
            emit_qc_progress(m_app, m_run_id, *m_held);
            m_held.reset();
            m_sent = now;
        }
    }

  private:
    App& m_app;
    std::string m_run_id;
    std::chrono::milliseconds m_gap;
    std::optional<SteadyTime> m_sent;
    // Filled only after a first send, so m_sent has a value whenever this has; due() and
    // send_due() dereference it on that ground.
    std::optional<std::string> m_held;
};

bool app_is_going_away(const App& app)
{
    return !app.sleep_for(std::chrono::milliseconds(0));
}

} // namespace

std::string cut_note(std::uint64_t lines, std::uint64_t bytes)
{
    return fmt::format("[palomex] {} lines ({} bytes) of output were left out of this log here; it keeps "
                       "the start and the end of a run's output\n",
                       lines, bytes);
}

bool LineChannel::send(std::string line)
{
    std::unique_lock lock(m_mutex);
    // Room is judged by what is already held, not by the new line, so the total may pass the limit
    // by one line; an empty channel takes a line of any size.
    m_changed.wait(lock, [this] { return m_closed || m_lines.empty() || m_bytes < k_channel_bytes; });
    if (m_closed) {
        return false;
    }
    m_bytes += line.size() + k_channel_line_cost;
    m_lines.push_back(std::move(line));
    m_changed.notify_all();
    return true;
}

void LineChannel::writer_done()
{
    std::lock_guard lock(m_mutex);
    --m_writers;
    m_changed.notify_all();
}

void LineChannel::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_changed.notify_all();
}

LineChannel::Got LineChannel::receive(std::string& line, std::optional<SteadyTime> until)
{
    std::unique_lock lock(m_mutex);
    // Lines still queued after the last writer left are delivered first; `ended` comes only once
    // the queue is empty.
    auto ready = [this] { return !m_lines.empty() || m_writers <= 0; };
    if (until) {
        if (!m_changed.wait_until(lock, *until, ready)) {
            return Got::timed_out;
        }
    } else {
        m_changed.wait(lock, ready);
    }
    if (m_lines.empty()) {
        return Got::ended;
    }
    line = std::move(m_lines.front());
    m_lines.pop_front();
    m_bytes -= line.size() + k_channel_line_cost;
    m_changed.notify_all();
    return Got::line;
}

void output_line_reader(util::UniqueFd output, LineChannel& channel)
{
    std::array<char, k_output_read_buffer> buffer{};
    std::string pending;
    bool open = true;
    auto send = [&](std::string_view piece) { open = channel.send(util::to_valid_utf8(piece)); };
    while (open) {
        ssize_t got = ::read(output.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        while (open && !chunk.empty()) {
            auto end = chunk.find('\n');
            pending.append(chunk.substr(0, end));
            chunk = end == std::string_view::npos ? std::string_view() : chunk.substr(end + 1);
            // Each piece is made valid UTF-8 on its own, so a character split here would be
            // damaged in both halves; the part after the cut stays for the next piece.
            while (open && pending.size() >= k_max_line_bytes) {
                std::size_t cut = utf8_cut(pending, k_max_line_bytes);
                send(std::string_view(pending).substr(0, cut));
                pending.erase(0, cut);
            }
            if (open && end != std::string_view::npos) {
                if (pending.ends_with('\r')) {
                    pending.pop_back();
                }
                send(pending);
                pending.clear();
            }
        }
    }
    if (open && !pending.empty()) {
        send(pending);
    }
    // Reached on each way out of the loop; without it the watcher would never see the channel end.
    channel.writer_done();
}

util::Result<RunChild> RunChild::start(const util::SpawnOptions& options)
{
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    // Close-on-exec keeps these descriptors out of other programs this process starts; a write end
    // inherited there would keep a reader from meeting its end.
    if (::pipe2(out.data(), O_CLOEXEC) != 0) {
        return util::fail(fmt::format("{}: {}", options.program, std::strerror(errno)));
    }
    util::UniqueFd out_read(out[0]);
    util::UniqueFd out_write(out[1]);
    if (::pipe2(err.data(), O_CLOEXEC) != 0) {
        return util::fail(fmt::format("{}: {}", options.program, std::strerror(errno)));
    }
    util::UniqueFd err_read(err[0]);
    util::UniqueFd err_write(err[1]);
    util::SpawnOptions piped = options;
    piped.stdout_fd = out_write.get();
    piped.stderr_fd = err_write.get();
    auto process = PALOMEX_TRY(util::ChildProcess::start(piped));
    // Only the child writes to the pipes now, so each reader meets its end when the child ends.
    out_write.reset();
    err_write.reset();
    // The count of 2 matches the two readers below, each of which signs off once. They share the
    // channel itself and do not refer to the child object, because that object is moved when it is
    // returned.
    RunChild child(std::move(process), std::make_shared<LineChannel>(2));
    auto lines = child.m_lines;
    child.m_out_reader = std::thread(
        [fd = std::move(out_read), lines]() mutable { output_line_reader(std::move(fd), *lines); });
    child.m_err_reader = std::thread(
        [fd = std::move(err_read), lines]() mutable { output_line_reader(std::move(fd), *lines); });
    return child;
}

void RunChild::join_readers()
{
    if (m_out_reader.joinable()) {
        m_out_reader.join();
    }
    if (m_err_reader.joinable()) {
        m_err_reader.join();
    }
}

RunChild::~RunChild()
{
    if (!m_lines) {
        return;
    }
    if (m_out_reader.joinable() || m_err_reader.joinable()) {
        // Nobody watches the child: end it, so that its readers meet the end of its outputs.
        m_process.signal(SIGKILL);
        // A reader may be waiting for room in a full channel rather than in read(), where killing
        // the child does not wake it; closing does, so the join can finish.
        m_lines->close();
        join_readers();
    }
}

RunEnd watch_run_child(App& app, std::string_view run_id, const fs::path& log_path, RunChild& child,
                       const WatchOptions& options)
{
    RunEnd end;
    RunLog log(log_path, options.log_head_bytes, options.log_tail_bytes);
    ProgressLines progress(app, run_id, options.progress_gap);
    std::optional<SteadyTime> asked_to_end;
    auto looked = std::chrono::steady_clock::now();
    std::string line;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        auto until = now + k_run_watch_poll;
        if (auto due = progress.due(); due && *due < until) {
            until = *due;
        }
        auto got = child.lines().receive(line, until);
        if (got == LineChannel::Got::ended) {
            break;
        }
        now = std::chrono::steady_clock::now();
        if (got == LineChannel::Got::line) {
            log.add(line);
            end.output.add_line(line);
            set_last_line(app, run_id, line);
            progress.offer(line, now);
        } else {
            progress.send_due(now);
            log.flush();
        }
        // Measured by the clock and not by timeouts, so a child that prints without pause cannot
        // put off the look at the application.
        if (now - looked < k_run_watch_poll) {
            continue;
        }
        looked = now;
        if (app_is_going_away(app)) {
            end.abandoned = true;
            if (!asked_to_end) {
                // The loop goes on after the signal, so the child's last lines are still read and
                // a full pipe does not hold it up while it ends.
                child.process().signal(SIGTERM);
                asked_to_end = now;
            } else if (now - *asked_to_end >= options.stop_grace) {
                child.process().signal(SIGKILL);
            }
        }
    }
    progress.send_held(std::chrono::steady_clock::now());
    log.finish();
    child.join_readers();
    auto status = wait_for_run_child(app, child.process());
    // WEXITSTATUS has a meaning only when WIFEXITED holds, so a child ended by a signal is no
    // success. An abandoned run is none either, even when the child answered SIGTERM with status
    // 0.
    end.success = !end.abandoned && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    return end;
}

} // namespace services::photo_qc
