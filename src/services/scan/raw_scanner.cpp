#include "services/scan/raw_scanner.hpp"

#include "util/file.hpp"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace services::raw_scanner {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

enum class Kind { folder, regular, other, unknown };

Kind kind_of(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return Kind::folder;
    }
    return S_ISREG(mode) ? Kind::regular : Kind::other;
}

Kind kind_of_entry(const dirent& entry)
{
    switch (entry.d_type) {
    case DT_DIR:
        return Kind::folder;
    case DT_REG:
        return Kind::regular;
    case DT_UNKNOWN:
        return Kind::unknown;
    default:
        return Kind::other; // links, devices, sockets, pipes
    }
}

// The extension as the lists know it, or none: the text after the last dot, unless that dot
// starts the name; lower-cased, and only when it is valid UTF-8.
std::optional<std::string> extension_of(std::string_view name)
{
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    std::string ext(name.substr(dot + 1));
    if (util::to_valid_utf8(ext) != ext) {
        return std::nullopt;
    }
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return ext;
}

template <class List> bool listed(const List& list, std::string_view ext)
{
    return std::find(list.begin(), list.end(), ext) != list.end();
}

std::string join(const std::string& folder, std::string_view name)
{
    std::string path = folder;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

bool older_than(const struct stat& st, FileTime cutoff)
{
    return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec} < cutoff;
}

void walk(const std::string& folder, FileTime cutoff, std::vector<MediaFile>& out)
{
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir) {
        return;
    }
    int dir_fd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view raw_name(entry->d_name);
        if (raw_name.starts_with('.')) {
            continue; // also "." and ".."
        }
        // The entry's own type; a link is never followed to learn what it points to.
        Kind kind = kind_of_entry(*entry);
        struct stat st {};
        bool have_stat = false;
        if (kind == Kind::unknown) {
            if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            kind = kind_of(st.st_mode);
            have_stat = true;
        }
        if (kind == Kind::folder) {
            walk(join(folder, raw_name), cutoff, out);
            continue;
        }
        if (kind != Kind::regular) {
            continue;
        }
        auto ext = extension_of(raw_name);
        if (!ext) {
            continue;
        }
        bool is_video = listed(k_video_extensions, *ext);
        if (!is_video && !listed(k_raw_extensions, *ext)) {
            continue;
        }
        // A regular file is no link, so its own metadata is the followed metadata.
        if (!have_stat) {
            have_stat = ::fstatat(dir_fd, entry->d_name, &st, 0) == 0;
        }
        if (have_stat && older_than(st, cutoff)) {
            continue;
        }
        // The path's own bytes: a name that is no valid UTF-8 must still open.
        out.push_back(MediaFile{join(folder, raw_name), is_video});
    }
}

} // namespace

void collect_media_files(const std::string& folder, FileTime cutoff, std::vector<MediaFile>& out)
{
    // The system would read the name only up to the NUL, and then every folder below it too.
    if (folder.find('\0') != std::string::npos) {
        return;
    }
    walk(folder, cutoff, out);
}

} // namespace services::raw_scanner
