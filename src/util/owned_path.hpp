#pragma once

#include <filesystem>

namespace util {

// Whether no user but this one and the superuser can change what the path leads to: it and
// every folder on the way to it (links resolved) belong to one of them and no one else may
// write them. A sticky folder on the way that anyone may add to (the temporary folder) passes,
// since nobody can replace what another put there and the entry below it is checked in turn.
// False when the path cannot be resolved.
bool others_cannot_change(const std::filesystem::path& path);

// The same, and also along the way the path is written: no folder of it may be one another user
// can write, so that nobody can plant a link there in place of what it names (a link's own
// permission bits mean nothing; its owner and its folder do). False for a relative path.
bool others_cannot_change_or_redirect(const std::filesystem::path& path);

} // namespace util
