#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace util {

// Writes all of `content` to the open descriptor, retrying short writes and interruptions;
// false (errno set) on a failure.
bool write_all(int fd, std::string_view content);

// Reads a whole file. Fails with the system's explanation when it cannot be opened or read.
Result<std::string> read_file(const std::filesystem::path& path);

// Makes the folder and any missing folder above it, each new one with mode 0700.
Status make_private_folders(const std::filesystem::path& folder);

// Writes a record whole to the sibling file "<name>.tmp" (so "jobs.json" goes through
// "jobs.json.tmp") with mode 0600, flushes it to disk, renames it over the record and flushes
// the folder, so that a power loss leaves the old record or the new one. Creates missing
// parent folders (mode 0700). On failure the record is left as it was.
Status write_record_atomic(const std::filesystem::path& path, std::string_view content);

// Writes a file that no other user may read, and that a planted symbolic link cannot
// redirect: a private temporary file (mode 0600) beside the target, renamed over it.
Status write_private_file(const std::filesystem::path& path, std::string_view content);

// The path as text, with bytes that are not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

} // namespace util
