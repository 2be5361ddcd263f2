#include "util/file.hpp"

#include "util/own_temp.hpp"
#include "util/sigpipe.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace util {

namespace {

std::string errno_text()
{
    return std::strerror(errno);
}

// A rename is only kept through a power loss once the folder that holds it is on disk too.
void sync_folder(const fs::path& file)
{
    fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

// Writes `content` to the already open `fd`, syncs and renames `temp` over `target`.
Status finish_replace(int fd, const fs::path& temp, const fs::path& target, std::string_view content)
{
    bool ok = write_all(fd, content) && ::fsync(fd) == 0;
    std::string why = ok ? std::string() : errno_text();
    if (::close(fd) != 0 && ok) {
        ok = false;
        why = errno_text();
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        why = errno_text();
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return fail(fmt::format("Couldn't write {}: {}", path_text(target), why));
    }
    sync_folder(target);
    return {};
}

void make_parent(const fs::path& path)
{
    if (path.has_parent_path()) {
        (void)make_private_folders(path.parent_path());
    }
}

} // namespace

bool write_all(int fd, std::string_view content)
{
    // The descriptor may be a pipe to a child that has gone.
    SigpipeBlock reader_may_have_gone;
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

Status make_private_folders(const fs::path& folder)
{
    // Each folder made here is made private; those that were there are left as they are.
    std::error_code ec;
    if (folder.empty() || fs::is_directory(folder, ec)) {
        return {};
    }
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        PALOMEX_TRY_STATUS(make_private_folders(folder.parent_path()));
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(fmt::format("Couldn't make {}: {}", path_text(folder), errno_text()));
    }
    return {};
}

namespace {

// Reads the descriptor to its end and closes it; false (errno set) on a failure.
bool read_and_close(int fd, std::string& text)
{
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int error = errno;
            ::close(fd);
            errno = error;
            return n == 0;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

} // namespace

Result<std::string> read_file(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(fmt::format("Couldn't open {}: {}", path_text(path), errno_text()));
    }
    std::string text;
    if (!read_and_close(fd, text)) {
        return fail(fmt::format("Couldn't read {}: {}", path_text(path), errno_text()));
    }
    return text;
}

Result<TempFile> create_temp_beside(const fs::path& target, RecordAccess access)
{
    mode_t mode = access == RecordAccess::owner_only ? 0600 : 0666;
    // A fresh name is taken by nothing of this process; one that is taken all the same was
    // planted, and the next name is used.
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path temp = own_temp_sibling(target);
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            return TempFile{UniqueFd(fd), std::move(temp)};
        }
        if (errno != EEXIST) {
            return fail(errno_text());
        }
    }
    return fail(std::strerror(EEXIST));
}

Status write_record_atomic(const fs::path& path, std::string_view content, RecordAccess access)
{
    make_parent(path);
    auto temp = create_temp_beside(path, access);
    if (!temp) {
        return fail(fmt::format("Couldn't write {}: {}", path_text(path), temp.error()));
    }
    return finish_replace(temp->fd.release(), temp->path, path, content);
}

Result<std::string> read_record_bounded(const fs::path& path, std::size_t max_bytes)
{
    // Not blocking: a FIFO opens at once, and is then refused as no regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        return fail(errno_text());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(errno_text());
    }
    if (!S_ISREG(st.st_mode)) {
        return fail("not a regular file");
    }
    std::string too_large = fmt::format("larger than {} bytes", max_bytes);
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        return fail(too_large);
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    while (true) {
        // One byte past the cap shows a file that grew since it was looked at.
        std::size_t want = std::min(sizeof buffer, max_bytes + 1 - text.size());
        ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(errno_text());
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > max_bytes) {
            return fail(too_large);
        }
    }
}

int publish_without_replacing(const fs::path& temp, const fs::path& target)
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
    // Nor links (a FAT card or drive): the name is looked at first.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        return EEXIST;
    }
    return ::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
}

Status write_private_file(const fs::path& path, std::string_view content)
{
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string pattern = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        return fail(fmt::format("Couldn't write {}: {}", path_text(path), errno_text()));
    }
    ::fchmod(fd, 0600);
    return finish_replace(fd, fs::path(pattern), path, content);
}

std::string to_valid_utf8(std::string_view s)
{
    static constexpr std::string_view k_replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = len > 0 && i + len <= s.size();
        for (size_t k = 1; valid && k < len; ++k) {
            valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        }
        if (valid && len > 1) {
            // Reject overlong forms, surrogates and values past U+10FFFF.
            auto c1 = static_cast<unsigned char>(s[i + 1]);
            valid = !(c == 0xC0 || c == 0xC1) && !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0) &&
                    !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90) && c <= 0xF4;
        }
        if (valid) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append(k_replacement);
            ++i;
        }
    }
    return out;
}

std::string path_text(const fs::path& path)
{
    return to_valid_utf8(path.native());
}

std::string folder_failure(const std::filesystem::path& folder, const std::error_code& error)
{
    std::string why;
    switch (error.value()) {
    case ENOTDIR:
    case EEXIST:
        why = "a file has the name of the folder or of a folder it goes in";
        break;
    case EACCES:
    case EPERM:
        why = "Palomex isn't allowed to write there";
        break;
    case ENOSPC:
    case EDQUOT:
        why = "the disk is full";
        break;
    case EROFS:
        why = "that disk can only be read";
        break;
    case ENOENT:
        why = "a folder it goes in isn't there";
        break;
    case ENAMETOOLONG:
        why = "its name is too long";
        break;
    default:
        why = error.message();
        if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z' &&
            !(why.size() > 1 && why[1] >= 'A' && why[1] <= 'Z')) {
            why[0] = static_cast<char>(why[0] - 'A' + 'a');
        }
    }
    return fmt::format("Couldn't make the folder {}: {}", path_text(folder), why);
}

} // namespace util
