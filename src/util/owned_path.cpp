/*
 * Walks a path from its start downwards and stops at the first step that another user could alter.
 * One function judges the fully resolved path; the stricter one first judges the path as written,
 * then hands over to the other.
 */
#include "util/owned_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace util {

namespace {

// One step of the way: owned by this user or the superuser, and writable by nobody else unless
// it is a sticky folder above the end.
bool step_is_ours(const fs::path& step, bool last)
{
    struct stat st {};
    if (::lstat(step.c_str(), &st) != 0) {
        return false;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return true;
    }
    // A folder like /tmp with mode 1777 passes as a step on the way, but not as the end of the
    // path.
    return !last && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

} // namespace

bool others_cannot_change_or_redirect(const fs::path& path)
{
    if (!path.is_absolute()) {
        return false;
    }
    fs::path step;
    auto last = std::prev(path.end());
    for (auto it = path.begin(); it != path.end(); ++it) {
        step /= *it;
        struct stat st {};
        // lstat looks at a link itself, so its own owner is judged here and its target by the
        // final call.
        if (::lstat(step.c_str(), &st) != 0) {
            return false;
        }
        if (S_ISLNK(st.st_mode) ? st.st_uid != ::geteuid() && st.st_uid != 0
                                : !step_is_ours(step, it == last)) {
            return false;
        }
    }
    return others_cannot_change(path);
}

bool others_cannot_change(const fs::path& path)
{
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) {
        return false;
    }
    fs::path step;
    auto last = std::prev(resolved.end());
    for (auto it = resolved.begin(); it != resolved.end(); ++it) {
        step /= *it;
        if (!step_is_ours(step, it == last)) {
            return false;
        }
    }
    return true;
}

} // namespace util
