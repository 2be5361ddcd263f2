#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

// An update package is a gzip-compressed tar archive of a program folder ("palomex" the
// launcher, "bin/palomex" the program beside its assets).
namespace services::updater {

// Unpacks the package into `folder`, which must not exist yet. Every entry is checked first: a
// relative path without "..", a regular file, folder or symbolic link (or a hard link to an
// earlier entry), links pointing inside the folder; after unpacking, every link is resolved
// once more on disk. Fails when an entry is unsafe, the content passes `max_unpacked_bytes`, or
// "bin/palomex" is no executable file; on failure nothing of the folder is left.
util::Status unpack_package(std::string_view package, const std::filesystem::path& folder,
                            std::uint64_t max_unpacked_bytes);

// The program inside an unpacked program folder.
std::filesystem::path program_in(const std::filesystem::path& folder);

} // namespace services::updater
