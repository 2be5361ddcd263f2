#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// Temporary files of ours in folders that other machines share (a synced folder): their names
// carry this machine's name and the writing process, so that a later run can tell its own
// leftovers from another machine's and remove only those whose writer is gone.
namespace util {

// This machine's name as it stands in such names: letters, digits and "_" only (every other
// character becomes "_"), at most 64 characters, "host" when the system has no name.
std::string host_tag();

// "<host>-<pid>-<n>": a name part no other temporary file of this process has had.
std::string own_temp_tag();

// The temporary file a record is written through: "<name>.<tag>.tmp" beside it.
std::filesystem::path own_temp_sibling(const std::filesystem::path& target);

// A hidden temporary file for a copy into the folder: ".palomex-<tag>.part".
std::filesystem::path own_part_file(const std::filesystem::path& folder);

// The writer named by a temporary file name of either form; none for any other name.
struct OwnTempWriter {
    std::string host;
    pid_t pid = 0;
};
std::optional<OwnTempWriter> parse_own_temp_name(std::string_view name);

// Removes from the folder (not below it) every regular file named as a temporary file of this
// machine whose process is gone: no such process runs, or the one that runs under that id
// started after the file was last written. Another machine's files, links, and files of a
// process that still runs are left alone. Answers how many were removed.
std::size_t remove_stale_own_temp_files(const std::filesystem::path& folder);

} // namespace util
