#include "services/import/file_copy.hpp"

#include "services/import/copy_record.hpp"
#include "util/file.hpp"
#include "util/open_folder.hpp"
#include "util/own_temp.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <functional>
#include <memory>
#include <optional>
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

// Not errno values: the source's size changed while it was copied; the process is ending.
constexpr int k_source_changed = -1;
constexpr int k_quitting = -2;

util::Status copy_failed(int error)
{
    switch (error) {
    case k_source_changed:
        return util::fail(std::string(k_changed_while_read));
    case k_quitting:
        return util::fail(std::string(util::OwnTempFiles::k_ending_text));
    default:
        return util::fail(errno_text(error));
    }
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

// Copies the open source to a temporary file in the folder and publishes it as `target`.
int copy_to(int in, const struct stat& source, const util::OpenFolder& folder, const std::string& target)
{
    errno = 0;
    auto temp = folder.create_temp(util::own_part_name(), util::RecordAccess::as_umask_allows);
    if (!temp) {
        if (temp.error() == util::OwnTempFiles::k_ending_text) {
            return k_quitting;
        }
        return errno != 0 ? errno : EIO;
    }
    Fd out(temp->fd.release());
    int error = copy_contents(in, out.get());
    struct stat written {};
    if (error == 0 && ::fstat(out.get(), &written) != 0) {
        error = errno;
    }
    if (error == 0 && written.st_size != source.st_size) {
        // The source changed size while it was read: no copy to trust.
        error = k_source_changed;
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
        error = folder.publish_without_replacing(temp->name, target);
    }
    if (error != 0) {
        out.reset();
        (void)folder.remove(temp->name);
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

// The source opened for placing: its status, and its mark once something needed it.
struct Source {
    int fd;
    struct stat st;
    std::optional<CardMark> mark = std::nullopt;
    bool mark_read = false;

    const std::optional<CardMark>& marked()
    {
        if (!mark_read) {
            mark = card_mark(fd, st);
            mark_read = true;
        }
        return mark;
    }
};

// The entry as the record judges it.
std::optional<FoundCopy> found_copy(const util::OpenFolder& folder, const std::string& name)
{
    FoundCopy copy;
    copy.path = folder.path() / name;
    if (!folder.stat_entry(name, copy.st)) {
        return std::nullopt;
    }
    copy.birth_ns = folder.birth_ns(name);
    return copy;
}

bool same_content(Source& source, const util::OpenFolder& folder, const std::string& existing,
                  const CopiesRecord* record)
{
    auto there = found_copy(folder, existing);
    if (!there || !S_ISREG(there->st.st_mode) || there->st.st_size != source.st.st_size) {
        return false;
    }
    if (record != nullptr && source.marked()) {
        switch (record->judge(*there, *source.mark)) {
        case KnownCopy::same:
            return true;
        case KnownCopy::different:
            return false;
        case KnownCopy::unknown:
            break;
        }
    }
    // Equal sizes and times prove nothing (a card keeps times to two seconds, and two cameras
    // number alike): only the bytes do.
    auto other = folder.open_regular(existing);
    if (!other || ::lseek(source.fd, 0, SEEK_SET) < 0) {
        return false;
    }
    return same_bytes(source.fd, other->get());
}

bool name_taken(const util::OpenFolder& folder, const std::string& name)
{
    struct stat st {};
    return folder.stat_entry(name, st) || errno != ENOENT;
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

// Notes the placed file in the record as a copy of the source.
void note_placed(CopiesRecord* record, Source& source, const util::OpenFolder& folder,
                 const std::string& name)
{
    if (record == nullptr || !source.marked()) {
        return;
    }
    if (auto placed = found_copy(folder, name)) {
        record->note(*placed, *source.mark);
    }
}

// The first of the name and its numbered names that holds what the source holds (found), or
// that is free and took the file by `publish` (copied). `publish` answers 0, EEXIST when the
// name was taken meanwhile (the next look sees it), or the system's error. Either answer stands
// only while the folder is where it was: a file published as it moved is taken back.
util::Result<Placed> place(Source& source, const util::OpenFolder& folder, std::string_view name,
                           CopiesRecord* record, const std::function<int(const std::string& target)>& publish)
{
    for (unsigned n = 1; n <= k_max_numbered;) {
        std::string candidate = numbered_name(name, n);
        bool copied = false;
        if (name_taken(folder, candidate)) {
            if (!same_content(source, folder, candidate, record)) {
                ++n;
                continue;
            }
        } else {
            int error = publish(candidate);
            if (error == EEXIST) {
                continue;
            }
            if (error != 0) {
                return util::fail(copy_failed(error).error());
            }
            copied = true;
        }
        if (!folder.in_place()) {
            if (copied) {
                (void)folder.remove(candidate);
            }
            return util::fail(std::string(k_folder_moved));
        }
        note_placed(record, source, folder, candidate);
        return Placed{candidate, folder.path() / candidate, copied};
    }
    return util::fail(copy_failed(EEXIST).error());
}

} // namespace

util::Result<Placed> place_file(const fs::path& source, const util::OpenFolder& folder, std::string_view name,
                                CopiesRecord* record)
{
    auto in = util::open_regular_file(source);
    if (!in) {
        return util::fail(in.error());
    }
    return place_open_file(std::move(*in), folder, name, record);
}

util::Result<Placed> place_open_file(util::UniqueFd source, const util::OpenFolder& folder,
                                     std::string_view name, CopiesRecord* record)
{
    Source opened{source.get(), {}};
    if (::fstat(source.get(), &opened.st) != 0) {
        return util::fail(copy_failed(errno).error());
    }
    if (!S_ISREG(opened.st.st_mode)) {
        return util::fail(copy_failed(EINVAL).error());
    }
    ::posix_fadvise(source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return place(opened, folder, name, record, [&](const std::string& target) {
        if (::lseek(source.get(), 0, SEEK_SET) < 0) {
            return errno;
        }
        return copy_to(source.get(), opened.st, folder, target);
    });
}

util::Result<Placed> publish_pulled(std::string_view temp, const util::OpenFolder& folder,
                                    std::string_view name, CopiesRecord* record)
{
    auto in = folder.open_regular(temp);
    Source opened{in ? in->get() : -1, {}};
    if (!in || ::fstat(opened.fd, &opened.st) != 0) {
        std::string why = in ? copy_failed(errno).error() : in.error();
        (void)folder.remove(temp);
        return util::fail(why);
    }
    ::fdatasync(opened.fd);
    auto placed = place(opened, folder, name, record, [&](const std::string& target) {
        return folder.publish_without_replacing(temp, target);
    });
    if (!placed || !placed->copied) {
        (void)folder.remove(temp);
    }
    return placed;
}

} // namespace services::import
