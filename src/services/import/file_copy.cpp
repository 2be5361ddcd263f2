#include "services/import/file_copy.hpp"

#include "util/file.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace services::import {

namespace {

// A folder never holds this many files of one name.
constexpr unsigned k_max_numbered = 100'000;
constexpr std::size_t k_copy_chunk = 64u << 20;
constexpr std::size_t k_buffer_size = 4u << 20;

std::string errno_text(int error)
{
    return std::strerror(error);
}

util::Status copy_failed(int error)
{
    return util::fail(errno_text(error));
}

class Fd {
  public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    bool open() const { return m_fd >= 0; }
    void reset()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = -1;
    }
    // Closes and reports the close's own failure (a write the disk refused late).
    int close_checked()
    {
        int rc = ::close(m_fd);
        m_fd = -1;
        return rc == 0 ? 0 : errno;
    }

  private:
    int m_fd;
};

// Copies through a buffer; for sources the kernel can't copy between by itself (another file
// system, such as a card's).
int copy_with_buffer(int in, int out, off_t offset)
{
    std::unique_ptr<char[]> buffer(new char[k_buffer_size]);
    if (::lseek(in, offset, SEEK_SET) < 0 || ::lseek(out, offset, SEEK_SET) < 0) {
        return errno;
    }
    while (true) {
        ssize_t n = ::read(in, buffer.get(), k_buffer_size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        if (!util::write_all(out, std::string_view(buffer.get(), static_cast<std::size_t>(n)))) {
            return errno != 0 ? errno : EIO;
        }
    }
}

// Copies all of `in` to `out`, in the kernel where it can.
int copy_contents(int in, int out)
{
    off_t copied = 0;
    while (true) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, k_copy_chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                      errno == EPERM || errno == ETXTBSY)) {
            return copy_with_buffer(in, out, copied);
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        copied += n;
    }
}

// Publishes the temporary file under the final name, never replacing a file that is there.
// Answers 0, EEXIST when the name is taken, or the system's error.
int publish(const fs::path& temp, const fs::path& target)
{
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without the no-replace rename: a hard link fails on an existing name too.
    if (::link(temp.c_str(), target.c_str()) == 0) {
        ::unlink(temp.c_str());
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) {
        return errno;
    }
    // Nor links (a FAT card or drive): the name is looked at first. Imports run one at a time,
    // so nothing of ours takes the name in between.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        return EEXIST;
    }
    return ::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
}

// Copies the open source to a temporary file in the folder and publishes it as `target`.
int copy_to(int in, const struct stat& source, const fs::path& folder, const fs::path& target)
{
    fs::path temp = temp_name(folder);
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!out.open()) {
        return errno;
    }
    int error = copy_contents(in, out.get());
    struct stat written {};
    if (error == 0 && ::fstat(out.get(), &written) != 0) {
        error = errno;
    }
    if (error == 0 && written.st_size != source.st_size) {
        // The source changed size while it was read: no copy to trust.
        error = EIO;
    }
    if (error == 0) {
        std::array<struct timespec, 2> times = {source.st_atim, source.st_mtim};
        // Start writing it out now; the folder's flush before the import reports waits for it.
        ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        if (::futimens(out.get(), times.data()) != 0) {
            error = errno;
        }
    }
    if (error == 0) {
        error = out.close_checked();
    }
    if (error == 0) {
        error = publish(temp, target);
    }
    if (error != 0) {
        out.reset();
        ::unlink(temp.c_str());
    }
    return error;
}

bool same_bytes(int a, int b)
{
    std::unique_ptr<char[]> left(new char[1u << 20]);
    std::unique_ptr<char[]> right(new char[1u << 20]);
    while (true) {
        ssize_t n = ::read(a, left.get(), 1u << 20);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        std::size_t got = 0;
        while (got < static_cast<std::size_t>(n)) {
            ssize_t m = ::read(b, right.get() + got, static_cast<std::size_t>(n) - got);
            if (m < 0 && errno == EINTR) {
                continue;
            }
            if (m <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(m);
        }
        if (std::memcmp(left.get(), right.get(), got) != 0) {
            return false;
        }
        if (n == 0) {
            // Both at their end only when the other has nothing more either.
            char extra = 0;
            return ::read(b, &extra, 1) == 0;
        }
    }
}

bool same_content(int in, const struct stat& source, const fs::path& existing)
{
    struct stat there {};
    if (::stat(existing.c_str(), &there) != 0 || !S_ISREG(there.st_mode) || there.st_size != source.st_size) {
        return false;
    }
    if (there.st_mtim.tv_sec == source.st_mtim.tv_sec && there.st_mtim.tv_nsec == source.st_mtim.tv_nsec) {
        return true;
    }
    Fd other(::open(existing.c_str(), O_RDONLY | O_CLOEXEC));
    if (!other.open() || ::lseek(in, 0, SEEK_SET) < 0) {
        return false;
    }
    return same_bytes(in, other.get());
}

bool name_taken(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

} // namespace

std::string numbered_name(std::string_view name, unsigned n)
{
    if (n <= 1) {
        return std::string(name);
    }
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        dot = name.size();
    }
    return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

bool plain_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

namespace {

// The first of the name and its numbered names that holds what `in` holds (found), or that is
// free and took the file by `publish` (copied). `publish` answers 0, EEXIST when the name was
// taken meanwhile (the next look sees it), or the system's error.
util::Result<Placed> place(int in, const struct stat& st, const fs::path& folder, std::string_view name,
                           const std::function<int(const fs::path& target)>& publish)
{
    for (unsigned n = 1; n <= k_max_numbered;) {
        std::string candidate = numbered_name(name, n);
        fs::path target = folder / candidate;
        if (name_taken(target)) {
            if (same_content(in, st, target)) {
                return Placed{candidate, target, false};
            }
            ++n;
            continue;
        }
        int error = publish(target);
        if (error == EEXIST) {
            continue;
        }
        if (error != 0) {
            return util::fail(copy_failed(error).error());
        }
        return Placed{candidate, target, true};
    }
    return util::fail(copy_failed(EEXIST).error());
}

} // namespace

fs::path temp_name(const fs::path& folder)
{
    static std::atomic<unsigned long> counter{0};
    return folder / fmt::format(".palomex-{}-{}.part", ::getpid(), counter++);
}

util::Result<Placed> place_file(const fs::path& source, const fs::path& folder, std::string_view name)
{
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.open()) {
        return util::fail(copy_failed(errno).error());
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        return util::fail(copy_failed(errno).error());
    }
    if (!S_ISREG(st.st_mode)) {
        return util::fail(copy_failed(EINVAL).error());
    }
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return place(in.get(), st, folder, name, [&](const fs::path& target) {
        if (::lseek(in.get(), 0, SEEK_SET) < 0) {
            return errno;
        }
        return copy_to(in.get(), st, folder, target);
    });
}

util::Result<Placed> publish_pulled(const fs::path& temp, const fs::path& folder, std::string_view name)
{
    Fd in(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!in.open() || ::fstat(in.get(), &st) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return util::fail(copy_failed(error).error());
    }
    ::fdatasync(in.get());
    auto placed =
        place(in.get(), st, folder, name, [&](const fs::path& target) { return publish(temp, target); });
    if (!placed || !placed->copied) {
        ::unlink(temp.c_str());
    }
    return placed;
}

bool same_content(const fs::path& source, const fs::path& existing)
{
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    return in.open() && ::fstat(in.get(), &st) == 0 && same_content(in.get(), st, existing);
}

util::Status sync_folder(const fs::path& folder)
{
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Every file written on the folder's disk and the folder's own entries reach the disk.
    if (!fd.open() || ::syncfs(fd.get()) != 0 || ::fsync(fd.get()) != 0) {
        return util::fail(
            fmt::format("{} could not be written to disk: {}", util::path_text(folder), errno_text(errno)));
    }
    return {};
}

} // namespace services::import
