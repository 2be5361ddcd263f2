#pragma once

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace util {

// Writes all of `content` to the open descriptor, retrying short writes and interruptions;
// false (errno set) on a failure.
bool write_all(int fd, std::string_view content);

// Reads a whole file. Fails with the system's explanation when it cannot be opened or read.
Result<std::string> read_file(const std::filesystem::path& path);

// Makes the folder and any missing folder above it, each new one with mode 0700.
Status make_private_folders(const std::filesystem::path& folder);

// Reads a record that someone else may have put in its place, without trusting it: the file
// itself is opened, never a link it names, and never waited for (a FIFO or a device is refused
// at once); it must be a regular file of at most `max_bytes`. Fails with the system's
// explanation, "not a regular file" or "larger than {max_bytes} bytes".
Result<std::string> read_record_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// Who may read a record written by write_record_atomic.
enum class RecordAccess {
    // Mode 0600: the application's own records.
    owner_only,
    // Mode 0666 less the umask: records beside the user's photos, which their tools read.
    as_umask_allows,
};

// A temporary file beside `target` that nothing else can have made or planted: a fresh name of
// this process ("<name>.<host>-<pid>-<n>.tmp", see own_temp.hpp), created exclusively and never
// through a link, open for writing. Fails with the system's explanation.
struct TempFile {
    UniqueFd fd;
    std::filesystem::path path;
};
Result<TempFile> create_temp_beside(const std::filesystem::path& target, RecordAccess access);

// Writes a record whole through create_temp_beside's file: flushes it to disk, renames it over the record
// and flushes the folder, so that a power loss leaves the old record or the new one. Creates
// missing parent folders (mode 0700). On failure the record is left as it was and the
// temporary file is removed.
Status write_record_atomic(const std::filesystem::path& path, std::string_view content,
                           RecordAccess access = RecordAccess::owner_only);

// Gives the written file `temp` the name `target` unless something already has that name:
// answers 0, EEXIST when the name is taken, or the system's error number. On a file system
// without such a rename the name is looked at first.
int publish_without_replacing(const std::filesystem::path& temp, const std::filesystem::path& target);

// Writes a file that no other user may read, and that a planted symbolic link cannot
// redirect: a private temporary file (mode 0600) beside the target, renamed over it.
Status write_private_file(const std::filesystem::path& path, std::string_view content);

// The path as text, with bytes that are not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Why a folder could not be made, as its user reads it: "Couldn't make the folder {path}: a
// file is in the way of it" and the like for the common causes, the system's words otherwise.
std::string folder_failure(const std::filesystem::path& folder, const std::error_code& error);

} // namespace util
