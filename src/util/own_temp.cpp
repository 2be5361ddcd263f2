#include "util/own_temp.hpp"

#include "util/file.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace util {

namespace {

constexpr std::string_view k_part_prefix = ".palomex-";
constexpr std::string_view k_part_suffix = ".part";
constexpr std::string_view k_tmp_suffix = ".tmp";
constexpr std::size_t k_max_host_chars = 64;

bool all_digits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<host>-<pid>-<n>" taken apart; none unless it has exactly that form.
std::optional<OwnTempWriter> parse_tag(std::string_view tag)
{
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
    if (rest.size() < 2) {
        return std::nullopt;
    }
    const char state = rest[1];
    std::size_t at = 0;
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
    return ProcessLook{state, boot_second + static_cast<long long>(
                                                ticks / static_cast<unsigned long long>(ticks_per_second))};
}

// Whether the file's writer may still be writing it: a process of that id runs and was
// already running when the file was last written.
bool writer_may_run(pid_t pid, const struct stat& file)
{
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return false;
    }
    auto look = look_at_process(pid);
    // A process that cannot be looked at counts as the writer; one that has ended but is not yet
    // reaped does not.
    if (!look) {
        return true;
    }
    return look->state != 'Z' && look->start_second <= static_cast<long long>(file.st_mtim.tv_sec) + 1;
}

} // namespace

std::string host_tag()
{
    static const std::string tag = [] {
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

std::string own_temp_tag()
{
    static std::atomic<unsigned long> counter{0};
    return fmt::format("{}-{}-{}", host_tag(), ::getpid(), counter++);
}

fs::path own_temp_sibling(const fs::path& target)
{
    fs::path temp = target;
    temp += "." + own_temp_tag() + std::string(k_tmp_suffix);
    return temp;
}

fs::path own_part_file(const fs::path& folder)
{
    return folder / (std::string(k_part_prefix) + own_temp_tag() + std::string(k_part_suffix));
}

std::optional<OwnTempWriter> parse_own_temp_name(std::string_view name)
{
    if (name.starts_with(k_part_prefix) && name.ends_with(k_part_suffix) &&
        name.size() > k_part_prefix.size() + k_part_suffix.size()) {
        return parse_tag(
            name.substr(k_part_prefix.size(), name.size() - k_part_prefix.size() - k_part_suffix.size()));
    }
    if (name.ends_with(k_tmp_suffix)) {
        std::string_view stem = name.substr(0, name.size() - k_tmp_suffix.size());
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
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        auto writer = parse_own_temp_name(name);
        if (!writer || writer->host != host_tag()) {
            continue;
        }
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            writer_may_run(writer->pid, st)) {
            continue;
        }
        if (::unlink(it->path().c_str()) == 0) {
            ++removed;
        }
    }
    return removed;
}

} // namespace util
