/*
 * Works on the entries of one directory through a descriptor opened once, so that a later swap of
 * its path does not redirect them. Both factories refuse a link as the last component, and the one
 * with a root checks the path before and after opening. Entry methods then resolve names against
 * the held descriptor, while temporary files go through a shared registry that is kept by pointer
 * and must outlive the folder. Writing a record joins these: place check, temporary file, flush,
 * rename, second place check.
 */
#include "util/open_folder.hpp"

#include "util/paths.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace util {

namespace {

// Device and inode are compared together, since an inode number can occur again on another file
// system.
bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string system_error_text(int error)
{
    return std::strerror(error);
}

std::string outside_text(const fs::path& path, const fs::path& root)
{
    return fmt::format("{} leads outside {}", path_text(path), path_text(root));
}

} // namespace

Result<OpenFolder> OpenFolder::open_inside(const fs::path& path, const fs::path& root, OwnTempFiles& temps)
{
    if (!folder_leads_inside(path, root)) {
        return fail(outside_text(path, root));
    }
    // O_NOFOLLOW guards the last component only; links higher up are dealt with by the root check
    // above and by in_place below.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return fail(system_error_text(errno));
    }
    OpenFolder folder(path, root, std::move(fd), temps);
    // What was opened is what the path leads to inside the root, not what a swap put there
    // between the look and the open.
    if (!folder.in_place()) {
        return fail(outside_text(path, root));
    }
    return folder;
}

Result<OpenFolder> OpenFolder::open(const fs::path& path, OwnTempFiles& temps)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return fail(system_error_text(errno));
    }
    return OpenFolder(path, std::nullopt, std::move(fd), temps);
}

// If the folder was renamed away and another made under its old name, the held and the reached
// inode differ and the answer is false. The answer holds for the moment of the call, so callers
// ask again after their work.
bool OpenFolder::in_place() const
{
    struct stat held {};
    struct stat there {};
    if (::fstat(m_fd.get(), &held) != 0 || ::stat(m_path.c_str(), &there) != 0 || !same_file(held, there)) {
        return false;
    }
    return !m_root || folder_leads_inside(m_path, *m_root);
}

bool OpenFolder::stat_entry(std::string_view name, struct stat& st) const
{
    return ::fstatat(m_fd.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::int64_t OpenFolder::birth_ns(std::string_view name) const
{
    struct statx info {};
    // A successful statx may still lack the birth time, so the returned mask is checked as well.
    if (::statx(m_fd.get(), std::string(name).c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0 ||
        (info.stx_mask & STATX_BTIME) == 0) {
        return 0;
    }
    return static_cast<std::int64_t>(info.stx_btime.tv_sec) * 1'000'000'000 + info.stx_btime.tv_nsec;
}

Result<UniqueFd> OpenFolder::open_regular(std::string_view name) const
{
    return open_regular_file(fs::path(name), m_fd.get());
}

Result<std::string> OpenFolder::read_bounded(std::string_view name, std::size_t max_bytes) const
{
    UniqueFd fd = PALOMEX_TRY(open_regular(name));
    return util::read_bounded(fd.get(), max_bytes);
}

Result<OpenFolder::Temp> OpenFolder::create_temp(std::string name, RecordAccess access) const
{
    // The umask narrows 0666 further, as for an ordinary new file.
    mode_t mode = access == RecordAccess::owner_only ? 0600 : 0666;
    auto made = PALOMEX_TRY(m_temps->create(m_fd.get(), name, mode));
    return Temp{std::move(made.fd), std::move(name), std::move(made.note)};
}

Result<OwnTempFiles::Note> OpenFolder::note_temp(std::string name) const
{
    return m_temps->note(m_fd.get(), std::move(name));
}

int OpenFolder::publish_without_replacing(std::string_view from, std::string_view to) const
{
    return publish_without_replacing_at(m_fd.get(), fs::path(from), fs::path(to));
}

int OpenFolder::rename_over(std::string_view from, std::string_view to) const
{
    return ::renameat(m_fd.get(), std::string(from).c_str(), m_fd.get(), std::string(to).c_str()) == 0
               ? 0
               : errno;
}

int OpenFolder::remove(std::string_view name) const
{
    return ::unlinkat(m_fd.get(), std::string(name).c_str(), 0) == 0 ? 0 : errno;
}

// The temporary file's note lives until this returns, so a quit midway removes the temporary name.
// Once the rename is done that name no longer exists and there is nothing left to remove.
Status OpenFolder::write_record(std::string_view name, std::string_view content, RecordAccess access) const
{
    auto failed = [](std::string_view why) { return fail(std::string(why)); };
    if (!in_place()) {
        return failed(k_moved_text);
    }
    auto temp = create_temp(own_temp_sibling(fs::path(name)).native(), access);
    if (!temp) {
        return failed(temp.error());
    }
    int error = 0;
    if (!write_all(temp->fd.get(), content) || ::fsync(temp->fd.get()) != 0) {
        // EIO stands in when the failed step left errno at zero; otherwise error would stay 0 and
        // the rename would go ahead with incomplete content.
        error = errno != 0 ? errno : EIO;
    }
    // The descriptor is released first so that its owner does not close it a second time. Closing
    // can report a late write error, but an earlier error is kept as the cause.
    if (::close(temp->fd.release()) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        error = rename_over(temp->name, name);
    }
    if (error != 0) {
        (void)remove(temp->name);
        return failed(system_error_text(error));
    }
    if (!in_place()) {
        (void)remove(name);
        return failed(k_moved_text);
    }
    (void)::fsync(m_fd.get());
    return {};
}

Status OpenFolder::sync() const
{
    // Every file written on the folder's disk and the folder's own entries reach the disk.
    if (::syncfs(m_fd.get()) != 0 || ::fsync(m_fd.get()) != 0) {
        return fail(
            fmt::format("{} could not be written to disk: {}", path_text(m_path), system_error_text(errno)));
    }
    return {};
}

} // namespace util
