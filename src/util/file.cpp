#include "util/file.hpp"

#include <cerrno>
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

Result<std::string> read_file(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(fmt::format("Couldn't open {}: {}", path_text(path), errno_text()));
    }
    std::string text;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            std::string why = errno_text();
            ::close(fd);
            return fail(fmt::format("Couldn't read {}: {}", path_text(path), why));
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

Status write_record_atomic(const fs::path& path, std::string_view content)
{
    make_parent(path);
    fs::path temp = path;
    temp += ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fail(fmt::format("Couldn't write {}: {}", path_text(temp), errno_text()));
    }
    return finish_replace(fd, temp, path, content);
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

} // namespace util
