/*
 * Gives temporary files names that identify their writer, sweeps up leftovers of writers that are
 * gone, and tracks live files for removal at exit. A name carries host, process id and counter;
 * parsing reverses it, and the sweep passes over other hosts' files and writers that may still
 * run. The registry maps an id to a folder descriptor and a name, and a note drops its entry when
 * destroyed. One mutex guards the map and the ending flag. Notes hold a plain pointer, so the
 * registry must outlive them.
 */
#include "util/own_temp.hpp"

#include "util/file.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace util {

namespace {

constexpr std::string_view k_part_prefix = ".palomex-";
constexpr std::string_view k_part_suffix = ".part";
constexpr std::string_view k_tmp_suffix = ".tmp";
constexpr std::size_t k_max_host_chars = 64;

bool all_digits(std::string_view text)
{
    // all_of is true for an empty range, so empty text is refused separately.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<host>-<pid>-<n>" taken apart; none unless it has exactly that form.
std::optional<OwnTempWriter> parse_tag(std::string_view tag)
{
    // Splits from the right: "build_1-4021-7" gives the counter "7", then the process id "4021",
    // then the host "build_1". A host with a dash is refused below, which fits host_tag, where a
    // dash becomes "_".
    auto last = tag.rfind('-');
    if (last == std::string_view::npos || !all_digits(tag.substr(last + 1))) {
        return std::nullopt;
    }
    tag = tag.substr(0, last);
    auto middle = tag.rfind('-');
    if (middle == std::string_view::npos || middle == 0) {
        return std::nullopt;
    }
    std::string_view host = tag.substr(0, middle);
    std::string_view pid_text = tag.substr(middle + 1);
    bool host_ok = std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    });
    pid_t pid = 0;
    auto [end, error] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    // from_chars reports a number too large for pid_t through error. Zero is refused because kill
    // takes it to mean the caller's process group, not one process.
    if (!host_ok || !all_digits(pid_text) || error != std::errc() ||
        end != pid_text.data() + pid_text.size() || pid <= 0) {
        return std::nullopt;
    }
    return OwnTempWriter{std::string(host), pid};
}

// The kernel's account of a process: its state letter and the wall-clock second it started.
struct ProcessLook {
    char state = '?';
    long long start_second = 0;
};

std::optional<ProcessLook> look_at_process(pid_t pid)
{
    auto stat = read_file(fmt::format("/proc/{}/stat", pid));
    auto boot = read_file("/proc/stat");
    if (!stat || !boot) {
        return std::nullopt;
    }
    // The command name in parentheses may hold blanks; the fields after it do not.
    auto close = stat->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // From the blank before the state, the third field; the start time is the 22nd.
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    // The text here starts like " S 1", so the state is at index 1.
    if (rest.size() < 2) {
        return std::nullopt;
    }
    const char state = rest[1];
    std::size_t at = 0;
    // Each pass moves to the blank before the next field. It starts before field 3, and after 19
    // passes stands before field 22.
    for (int field = 3; field < 22; ++field) {
        at = rest.find(' ', at + 1);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
    }
    unsigned long long ticks = 0;
    std::string_view start = rest.substr(at + 1);
    if (std::from_chars(start.data(), start.data() + start.size(), ticks).ec != std::errc()) {
        return std::nullopt;
    }
    // The leading newline ties the match to the start of a line; the 7 skipped below is the length
    // of the whole needle.
    auto btime = boot->find("\nbtime ");
    long long boot_second = 0;
    if (btime == std::string::npos) {
        return std::nullopt;
    }
    std::string_view boot_text = std::string_view(*boot).substr(btime + 7);
    if (std::from_chars(boot_text.data(), boot_text.data() + boot_text.size(), boot_second).ec !=
        std::errc()) {
        return std::nullopt;
    }
    long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) {
        return std::nullopt;
    }
    // The start time counts clock ticks since boot: at 100 ticks a second, 12345 ticks are 123
    // whole seconds, added to the boot second.
    return ProcessLook{state, boot_second + static_cast<long long>(
                                                ticks / static_cast<unsigned long long>(ticks_per_second))};
}

// Whether the file's writer may still be writing it: a process of that id runs and was
// already running when the file was last written.
bool writer_may_run(pid_t pid, const struct stat& file)
{
    // Only ESRCH proves that no such process exists; EPERM, for one, means it runs under another
    // user.
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return false;
    }
    auto look = look_at_process(pid);
    // A process that cannot be looked at counts as the writer; one that has ended but is not yet
    // reaped does not.
    if (!look) {
        return true;
    }
    // The extra second allows for times cut to whole seconds. For a file last written in second
    // 1000, a process started in 1001 may be its writer, one started in 1002 may not.
    return look->state != 'Z' && look->start_second <= static_cast<long long>(file.st_mtim.tv_sec) + 1;
}

} // namespace

std::string host_tag()
{
    static const std::string tag = [] {
        // The zeroed buffer and the size passed less one keep the name terminated even if it is
        // cut short.
        char name[256] = {};
        std::string out;
        if (::gethostname(name, sizeof name - 1) == 0) {
            for (const char* c = name; *c != '\0' && out.size() < k_max_host_chars; ++c) {
                out += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
            }
        }
        return out.empty() ? std::string("host") : out;
    }();
    return tag;
}

// The counter starts at 0 in each run, so a reused process id can repeat an old tag. Exclusive
// creation then fails instead of writing into the leftover.
std::string own_temp_tag()
{
    static std::atomic<unsigned long> counter{0};
    return fmt::format("{}-{}-{}", host_tag(), ::getpid(), counter++);
}

fs::path own_temp_sibling(const fs::path& target)
{
    fs::path temp = target;
    // Appends to the file name without a separator, so "/d/a.json" becomes
    // "/d/a.json.box-12-0.tmp". Staying in the same folder lets the later rename replace the
    // target in one step.
    temp += "." + own_temp_tag() + std::string(k_tmp_suffix);
    return temp;
}

std::string own_part_name()
{
    return std::string(k_part_prefix) + own_temp_tag() + std::string(k_part_suffix);
}

fs::path own_part_file(const fs::path& folder)
{
    return folder / own_part_name();
}

std::optional<OwnTempWriter> parse_own_temp_name(std::string_view name)
{
    // The size test demands a non-empty tag and keeps the length subtraction below from wrapping.
    if (name.starts_with(k_part_prefix) && name.ends_with(k_part_suffix) &&
        name.size() > k_part_prefix.size() + k_part_suffix.size()) {
        return parse_tag(
            name.substr(k_part_prefix.size(), name.size() - k_part_prefix.size() - k_part_suffix.size()));
    }
    if (name.ends_with(k_tmp_suffix)) {
        std::string_view stem = name.substr(0, name.size() - k_tmp_suffix.size());
        // The last dot starts the tag, since a tag holds no dots: "a.json.box-12-0" yields
        // "box-12-0". A dot at position 0 would leave no record name before it.
        auto dot = stem.rfind('.');
        if (dot == std::string_view::npos || dot == 0) {
            return std::nullopt;
        }
        return parse_tag(stem.substr(dot + 1));
    }
    return std::nullopt;
}

std::size_t remove_stale_own_temp_files(const fs::path& folder)
{
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() ? remove_stale_own_temp_files(fd.get()) : 0;
}

std::size_t remove_stale_own_temp_files(int folder_fd)
{
    // The listing reads its own descriptor, so that the caller's keeps its place.
    int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // On success the listing owns the descriptor and closedir closes it; on failure it must be
    // closed here.
    DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (listing == nullptr) {
        if (listing_fd >= 0) {
            ::close(listing_fd);
        }
        return 0;
    }
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        auto writer = parse_own_temp_name(entry->d_name);
        // A process id means something only on the machine that gave it out, so the host is
        // compared before any process is looked up.
        if (!writer || writer->host != host_tag()) {
            continue;
        }
        struct stat st {};
        if (::fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            writer_may_run(writer->pid, st)) {
            continue;
        }
        if (::unlinkat(folder_fd, entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    ::closedir(listing);
    return removed;
}

// The source is left with a null pointer, so only one note forgets the entry.
OwnTempFiles::Note::Note(Note&& other) noexcept
    : m_files(std::exchange(other.m_files, nullptr)), m_id(std::exchange(other.m_id, 0))
{
}

OwnTempFiles::Note& OwnTempFiles::Note::operator=(Note&& other) noexcept
{
    if (this != &other) {
        // The entry held so far is forgotten first, or it would stay in the map with no note to
        // drop it.
        if (m_files != nullptr) {
            m_files->forget(m_id);
        }
        m_files = std::exchange(other.m_files, nullptr);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

OwnTempFiles::Note::~Note()
{
    if (m_files != nullptr) {
        m_files->forget(m_id);
    }
}

// The caller must hold m_mutex. This does not lock it itself, because std::mutex cannot be locked
// twice by one thread.
Result<std::uint64_t> OwnTempFiles::add_locked(int folder_fd, std::string name)
{
    if (m_ending) {
        return fail(std::string(k_ending_text));
    }
    // A descriptor of its own: the caller's may be closed before the note is forgotten.
    UniqueFd folder(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
    if (!folder.valid()) {
        return fail(std::strerror(errno));
    }
    std::uint64_t id = m_next++;
    m_entries.emplace(id, Entry{std::move(folder), std::move(name)});
    return id;
}

Result<OwnTempFiles::Note> OwnTempFiles::note(int folder_fd, std::string name)
{
    std::lock_guard lock(m_mutex);
    std::uint64_t id = PALOMEX_TRY(add_locked(folder_fd, std::move(name)));
    return Note(this, id);
}

// The lock is held from the ending check until the file is noted. remove_all_for_exit therefore
// runs either before, and nothing is made, or after, and finds the file in the map.
Result<OwnTempFiles::Made> OwnTempFiles::create(int folder_fd, std::string name, mode_t mode)
{
    std::lock_guard lock(m_mutex);
    if (m_ending) {
        return fail(std::string(k_ending_text));
    }
    UniqueFd fd(
        ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.valid()) {
        // Kept for a caller that answers with the error's number.
        int error = errno;
        // Building the failure may change errno, so it is set again afterwards.
        auto failed = fail(std::strerror(error));
        errno = error;
        return failed;
    }
    auto id = add_locked(folder_fd, name);
    if (!id) {
        // Saved before the unlink, which may overwrite errno. A file that could not be noted is
        // removed at once, since an exit would not find it.
        int error = errno;
        ::unlinkat(folder_fd, name.c_str(), 0);
        return fail(std::strerror(error));
    }
    return Made{std::move(fd), Note(this, *id)};
}

std::size_t OwnTempFiles::remove_all_for_exit()
{
    std::lock_guard lock(m_mutex);
    m_ending = true;
    std::size_t removed = 0;
    // Entries stay in the map, and their notes erase them later as usual. A file already renamed
    // or gone fails to unlink and is not counted.
    for (const auto& [id, entry] : m_entries) {
        if (::unlinkat(entry.folder.get(), entry.name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    return removed;
}

// Drops the entry only and leaves the file alone; an id that is not in the map does nothing.
void OwnTempFiles::forget(std::uint64_t id)
{
    std::lock_guard lock(m_mutex);
    m_entries.erase(id);
}

} // namespace util
