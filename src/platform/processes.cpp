#include "platform/processes.hpp"

#include "util/file.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

std::optional<pid_t> parse_pid(std::string_view name)
{
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// The program path a program is known by once running: links resolved, as /proc shows it.
std::string resolved(const fs::path& program)
{
    std::error_code ec;
    auto canonical = fs::weakly_canonical(program, ec);
    return ec ? program.string() : canonical.string();
}

class ProcControl final : public ProcessControl {
  public:
    explicit ProcControl(fs::path root) : m_root(std::move(root)) {}

    std::optional<pid_t> find(const fs::path& program) const override
    {
        const std::string wanted = resolved(program);
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(m_root.c_str()), ::closedir);
        if (!dir) {
            return std::nullopt;
        }
        std::optional<pid_t> lowest;
        while (const dirent* entry = ::readdir(dir.get())) {
            auto pid = parse_pid(entry->d_name);
            if (pid && (!lowest || *pid < *lowest) && runs(*pid, wanted)) {
                lowest = pid;
            }
        }
        return lowest;
    }

    bool runs_program(pid_t pid, const fs::path& program) const override
    {
        return pid > 0 && runs(pid, resolved(program));
    }

    std::uint64_t elapsed_seconds(pid_t pid) const override
    {
        auto stat = util::read_file(m_root / std::to_string(pid) / "stat");
        auto uptime = util::read_file(m_root / "uptime");
        if (!stat || !uptime) {
            return 0;
        }
        // The command name in parentheses may hold spaces and brackets; the fields after the
        // last ")" are plain numbers, the start time being the 20th of them.
        auto close = stat->rfind(')');
        if (close == std::string::npos) {
            return 0;
        }
        auto fields = util::split_runs(std::string_view(*stat).substr(close + 1), ' ');
        if (fields.size() < 20) {
            return 0;
        }
        std::uint64_t start_ticks = 0;
        auto field = fields[19];
        if (std::from_chars(field.data(), field.data() + field.size(), start_ticks).ec != std::errc()) {
            return 0;
        }
        double up = 0;
        auto up_text = util::split_runs(*uptime, ' ');
        if (up_text.empty() ||
            std::from_chars(up_text[0].data(), up_text[0].data() + up_text[0].size(), up).ec != std::errc()) {
            return 0;
        }
        long ticks = ::sysconf(_SC_CLK_TCK);
        if (ticks <= 0) {
            return 0;
        }
        double started = static_cast<double>(start_ticks) / static_cast<double>(ticks);
        return up > started ? static_cast<std::uint64_t>(up - started) : 0;
    }

    QuitAnswer ask_to_quit(pid_t pid, const fs::path& program) override
    {
        // A process handle pins the process, so the check below and the signal concern the same
        // one even if the id is freed and taken again in between.
        util::UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!handle.valid()) {
            if (errno == ESRCH) {
                return {QuitRequest::gone, {}};
            }
            if (errno != ENOSYS) {
                return failure(errno);
            }
        }
        if (!runs(pid, resolved(program))) {
            return {QuitRequest::gone, {}};
        }
        // Without process handles (an old kernel) the check and the signal are as close as they
        // can be.
        long sent = handle.valid() ? ::syscall(SYS_pidfd_send_signal, handle.get(), SIGTERM, nullptr, 0)
                                   : ::kill(pid, SIGTERM);
        if (sent != 0) {
            if (errno == ESRCH) {
                return {QuitRequest::gone, {}};
            }
            return failure(errno);
        }
        return {QuitRequest::sent, {}};
    }

  private:
    static QuitAnswer failure(int error)
    {
        QuitRequest kind =
            (error == EPERM || error == EACCES) ? QuitRequest::not_allowed : QuitRequest::failed;
        return {kind, std::strerror(error)};
    }

    bool runs(pid_t pid, const std::string& program) const
    {
        fs::path dir = m_root / std::to_string(pid);
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) {
            return false;
        }
        std::error_code ec;
        auto exe = fs::read_symlink(dir / "exe", ec);
        return !ec && exe.string() == program;
    }

    fs::path m_root;
};

} // namespace

std::unique_ptr<ProcessControl> make_process_control()
{
    return std::make_unique<ProcControl>("/proc");
}

} // namespace platform
