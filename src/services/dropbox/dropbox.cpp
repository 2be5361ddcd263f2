/*
 * Freezes the user's Dropbox daemon while imports copy, and asks its command socket how far one
 * file has synced. Freezing finds the daemon through /proc, writes the processes to a record file
 * and only then stops them; letting go reads that record back, so it also works in a later
 * process. A count in the application's state, under one lock, lets overlapping imports share a
 * single pause. The status query is separate: one short-lived non-blocking socket per question,
 * with poll waits measured against a deadline.
 */
#include "services/dropbox/dropbox.hpp"

#include "services/app/app.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace services::dropbox {

namespace {

constexpr std::string_view k_daemon_name = "dropbox";
constexpr std::string_view k_deleted_suffix = " (deleted)";

// One stopped process. The executable is kept with the id because ids are reused: a later process
// with the same number must not be taken for this one.
struct Frozen {
    pid_t pid = 0;
    std::string exe;
};

std::optional<pid_t> pid_of(std::string_view name)
{
    // Nine digits reach at most 999999999, which fits a 32-bit pid_t, so the sum below can't
    // overflow.
    if (name.empty() || name.size() > 9) {
        return std::nullopt;
    }
    pid_t pid = 0;
    for (char c : name) {
        // /proc also holds entries such as "self" and "meminfo"; a single character that is no
        // digit rules the name out.
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        pid = pid * 10 + (c - '0');
    }
    return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

bool owned_by_me(pid_t pid)
{
    // A /proc/<pid> folder normally belongs to the user the process runs as. A process that has
    // ended makes stat fail and counts as not ours.
    struct stat st {};
    return ::stat(fs::path("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == ::getuid();
}

bool is_daemon(const fs::path& exe, const fs::path& install_dir)
{
    // The last test leaves out the install folder itself, so a folder that happens to be named
    // "dropbox" is not its own daemon.
    return exe.filename() == k_daemon_name && util::is_under_root(exe.native(), install_dir.native()) &&
           exe != install_dir;
}

fs::path resolved(const fs::path& folder)
{
    // A folder that can't be resolved is used as given, so the search still runs with the plain
    // path.
    std::error_code ec;
    fs::path path = fs::weakly_canonical(folder, ec);
    return ec ? folder : path;
}

util::Json record_json(const std::vector<Frozen>& frozen)
{
    util::Json list = util::Json::array();
    for (const auto& f : frozen) {
        list.push_back(util::Json{{"pid", f.pid}, {"exe", f.exe}});
    }
    return util::Json{{"pids", std::move(list)}};
}

std::vector<Frozen> read_record(const fs::path& record)
{
    auto text = util::read_file(record);
    if (!text) {
        return {};
    }
    auto parsed = util::parse_json_strict(*text);
    const util::Json* list = parsed ? util::find_member(*parsed, "pids") : nullptr;
    // A damaged record gives an empty list rather than an error, so start-up and exit go on.
    if (list == nullptr || !list->is_array()) {
        util::log("import",
                  "the record of paused Dropbox processes can't be read; nothing is resumed from it");
        return {};
    }
    std::vector<Frozen> frozen;
    for (const auto& entry : *list) {
        auto pid = util::get_int(entry, "pid");
        auto exe = util::get_string(entry, "exe");
        // Zero and negative numbers must not get through: kill would take them for process groups,
        // or for every process it may signal. The upper limit keeps the cast to pid_t exact.
        if (pid && exe && *pid > 0 && *pid <= INT32_MAX) {
            frozen.push_back({static_cast<pid_t>(*pid), *exe});
        }
    }
    return frozen;
}

// Lets go one recorded process, only when it still runs the recorded program as this user.
void let_go(const Frozen& f)
{
    // Checked anew at the moment of resuming: the recorded process may have ended and its id gone
    // to another program, which must not be sent a signal.
    auto exe = executable_of(f.pid);
    if (exe && exe->native() == f.exe && owned_by_me(f.pid)) {
        ::kill(f.pid, SIGCONT);
    }
}

} // namespace

DropboxPlaces places(const App& app)
{
    DropboxPlaces p;
    fs::path home = app.paths().home.value_or(fs::path());
    p.install_dir = home / ".dropbox-dist";
    p.command_socket = home / ".dropbox" / "command_socket";
    // Without a data folder the record stays unset, and freeze then stops nothing.
    if (app.paths().app_data) {
        p.pause_record = *app.paths().app_data / "dropbox-paused.json";
    }
    return p;
}

std::optional<fs::path> executable_of(pid_t pid)
{
    std::error_code ec;
    fs::path exe = fs::read_symlink(fs::path("/proc/" + std::to_string(pid)) / "exe", ec);
    if (ec) {
        return std::nullopt;
    }
    std::string text = exe.native();
    // Linux adds this ending to the link of a running file that was removed. With it cut off,
    // "/x/dropbox (deleted)" still has the file name "dropbox" that is_daemon looks for.
    if (text.ends_with(k_deleted_suffix)) {
        // The program was replaced on disk (the client updates itself) while it runs.
        text.resize(text.size() - k_deleted_suffix.size());
    }
    return fs::path(text);
}

std::vector<pid_t> find_clients(const fs::path& install_dir)
{
    std::vector<pid_t> pids;
    // The links in /proc name resolved paths, so an install folder reached through a symbolic link
    // would match no process unless it is resolved too.
    fs::path root = resolved(install_dir);
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    const pid_t self = ::getpid();
    // The error-code form of increment ends the loop on a failure instead of throwing; the clients
    // found up to then are still returned.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto pid = pid_of(it->path().filename().native());
        if (!pid || *pid == self || !owned_by_me(*pid)) {
            continue;
        }
        auto exe = executable_of(*pid);
        if (exe && is_daemon(*exe, root)) {
            pids.push_back(*pid);
        }
    }
    return pids;
}

namespace {

// How many running imports hold the pause.
struct PauseState {
    std::mutex mutex;
    // Guarded by `mutex`. With two imports it goes 0, 1, 2, 1, 0: the client is frozen at the
    // first step up and let go at the last step down.
    int holds = 0;
    // The process is ending: the client is frozen no more.
    bool ending = false;
};

void freeze(const DropboxPlaces& where)
{
    std::vector<Frozen> frozen;
    for (pid_t pid : find_clients(where.install_dir)) {
        // The executable is read again for the record; a process that ended since the search is
        // left out.
        if (auto exe = executable_of(pid)) {
            frozen.push_back({pid, exe->native()});
        }
    }
    if (frozen.empty()) {
        return;
    }
    // The record comes first: a process that dies mid-import leaves it for the next start-up.
    auto recorded = where.pause_record ? util::write_record_atomic(*where.pause_record,
                                                                   util::dump_json(record_json(frozen), 2))
                                       : util::Status(util::fail("there is no data folder"));
    // A process stopped without a record could not be let go after a crash, so a failed write
    // means that none is stopped.
    if (!recorded) {
        util::log("import", "Dropbox keeps running during this import: its pause can't be recorded: {}",
                  recorded.error());
        return;
    }
    for (const auto& f : frozen) {
        ::kill(f.pid, SIGSTOP);
    }
}

} // namespace

void pause(App& app)
{
    auto& state = app.state<PauseState>();
    std::lock_guard lock(state.mutex);
    // The hold is counted even while the process is ending, so that the matching resume still
    // balances it. The lock stays held through freeze, so no resume can come between the record
    // and the stop signals.
    if (state.holds++ == 0 && !state.ending) {
        freeze(places(app));
    }
}

void resume(App& app)
{
    auto& state = app.state<PauseState>();
    std::lock_guard lock(state.mutex);
    // A resume without a matching pause leaves the count at zero and touches nothing.
    if (state.holds > 0 && --state.holds == 0) {
        resume_recorded(places(app));
    }
}

void resume_for_exit(App& app)
{
    auto& state = app.state<PauseState>();
    std::lock_guard lock(state.mutex);
    // Set under the same lock as the count: a pause already under way finishes its record first,
    // and the call below then reads it. The holds stay as they are; the imports' own later resumes
    // find no record and do nothing.
    state.ending = true;
    resume_recorded(places(app));
}

PauseScope::PauseScope(App& app) : m_app(app)
{
    pause(m_app);
}

PauseScope::~PauseScope()
{
    resume_now();
}

void PauseScope::resume_now()
{
    // Cleared before the resume, so an early resume_now and the destructor together give back one
    // hold, not two.
    if (m_held) {
        m_held = false;
        resume(m_app);
    }
}

void resume_recorded(const DropboxPlaces& where)
{
    if (!where.pause_record) {
        return;
    }
    std::error_code ec;
    if (!fs::exists(*where.pause_record, ec)) {
        return;
    }
    for (const auto& f : read_record(*where.pause_record)) {
        let_go(f);
    }
    // Removed after the signals: a crash before this line leaves the record, and the next start-up
    // sends them again, which does nothing to a process that already runs.
    fs::remove(*where.pause_record, ec);
}

namespace {

// Owns one descriptor and closes it on each way out of file_status. Copying is ruled out because
// two owners would close the same number twice.
class Socket {
  public:
    // Non-blocking, so that connect, send and recv return at once and the waiting happens in
    // wait_ready, against the deadline.
    Socket() : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
    ~Socket()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    while (true) {
        // Worked out anew in each round, so a wait interrupted by signals doesn't start its full
        // time again. Less than one millisecond left rounds to 0 and counts as over.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An error or a hang-up on the socket also answers true; the send or recv that follows
        // then reports it.
        return n > 0;
    }
}

bool send_all(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline)
{
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a connection closed by the client into an error here; otherwise
        // SIGPIPE could end the whole application.
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (!wait_ready(fd, POLLOUT, deadline)) {
                return false;
            }
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // One send may take only part of the text; the rest goes in the next round.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads the reply up to its "done" line; none on a time-out or a closed connection.
std::optional<std::vector<std::string>> read_reply(int fd, std::chrono::steady_clock::time_point deadline)
{
    // Holds what has arrived but is not yet a whole line, since one recv can end in the middle of
    // a line or bring several.
    std::string buffer;
    std::vector<std::string> lines;
    char chunk[4096];
    while (true) {
        std::size_t nl = 0;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (line == "done") {
                return lines;
            }
            lines.push_back(std::move(line));
            // Bounds the memory a reply without "done" can take: the 33rd line gives up.
            if (lines.size() > 32) {
                return std::nullopt;
            }
        }
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (!wait_ready(fd, POLLIN, deadline)) {
                return std::nullopt;
            }
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

CloudStatus status_of_reply(const std::vector<std::string>& lines)
{
    if (lines.empty() || lines.front() != "ok") {
        return CloudStatus::unknown;
    }
    // The first status line decides. From "ok" and "status\tup to date" the 7 characters of
    // "status\t" are cut off, and "up to date" answers uploaded. A value not listed here answers
    // unknown.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (!lines[i].starts_with("status\t")) {
            continue;
        }
        std::string_view value = std::string_view(lines[i]).substr(7);
        if (value == "up to date") {
            return CloudStatus::uploaded;
        }
        if (value == "syncing" || value == "unsyncable") {
            return CloudStatus::waiting;
        }
        if (value == "unwatched") {
            return CloudStatus::not_cloud;
        }
        return CloudStatus::unknown;
    }
    return CloudStatus::unknown;
}

} // namespace

CloudStatus file_status(const fs::path& socket, const std::string& path, std::chrono::milliseconds timeout)
{
    // The protocol is one request per line; such a path can't be asked about.
    if (path.find_first_of("\t\n") != std::string::npos || path.empty()) {
        return CloudStatus::unknown;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its closing zero byte, which the zeroed `address` already
    // holds, as the copy below brings none.
    if (socket.native().size() >= sizeof address.sun_path) {
        return CloudStatus::unknown;
    }
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    Socket s;
    if (s.get() < 0) {
        return CloudStatus::unknown;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // No socket, or nobody listening on it: no client runs, so nothing is synced.
        if (errno == ENOENT || errno == ECONNREFUSED) {
            return CloudStatus::not_cloud;
        }
        // A connection still being made becomes writable once it is settled; if it failed, the
        // send below fails and the answer is unknown.
        if (errno != EINPROGRESS || !wait_ready(s.get(), POLLOUT, deadline)) {
            return CloudStatus::unknown;
        }
    }
    std::string request = "icon_overlay_file_status\npath\t" + path + "\ndone\n";
    if (!send_all(s.get(), request, deadline)) {
        return CloudStatus::unknown;
    }
    auto reply = read_reply(s.get(), deadline);
    return reply ? status_of_reply(*reply) : CloudStatus::unknown;
}

std::expected<fs::path, FolderRefusal> shoot_folder(std::string_view dropbox_root, std::string_view relative)
{
    if (dropbox_root.empty()) {
        return std::unexpected(FolderRefusal::no_dropbox);
    }
    fs::path folder = util::join_under_root(dropbox_root, relative);
    // Asked before the link check, so that the whole Dropbox gets its own refusal.
    if (util::same_folder(folder, dropbox_root)) {
        return std::unexpected(FolderRefusal::whole_dropbox);
    }
    // A link that leads nowhere yet, or a path that cannot be followed, counts as leading out.
    if (!util::folder_leads_inside(folder, fs::path(dropbox_root))) {
        return std::unexpected(FolderRefusal::leads_out);
    }
    return folder;
}

} // namespace services::dropbox
