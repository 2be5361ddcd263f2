#pragma once

#include "util/file.hpp"
#include "util/own_temp.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace util {

// A folder held open while files are put into it, where others may swap a folder on the way for
// a link (a shared folder): every file is made, renamed, looked at and removed through the
// folder's own descriptor, so nothing can be sent elsewhere by a link put in the folder's place
// or in place of a folder above it. Whether the folder still stands where it was opened (and
// inside its root) is asked with `in_place`; the writes below ask it before and after.
class OpenFolder {
  public:
    // Opens the folder at `path` itself (not a link in its place), which must lead inside
    // `root` (paths.hpp, folder_leads_inside) before and once it is open. Temporary files made
    // in it are noted in `temps`. Fails with the system's explanation, or with "{path} leads
    // outside {root}".
    static Result<OpenFolder> open_inside(const std::filesystem::path& path,
                                          const std::filesystem::path& root, OwnTempFiles& temps);

    // The same for a folder whose root is not known: only its own place is checked.
    static Result<OpenFolder> open(const std::filesystem::path& path, OwnTempFiles& temps);

    const std::filesystem::path& path() const { return m_path; }
    int fd() const { return m_fd.get(); }

    // Whether the path leads to this very folder now (and, with a root, inside the root).
    bool in_place() const;

    // The entry's status, a link not followed; false (errno set) when there is none.
    bool stat_entry(std::string_view name, struct stat& st) const;

    // When the entry was made, in nanoseconds; 0 where the file system does not say.
    std::int64_t birth_ns(std::string_view name) const;

    // The entry opened for reading as open_regular_file opens a path.
    Result<UniqueFd> open_regular(std::string_view name) const;

    // A regular entry of at most `max_bytes`, read as read_record_bounded reads a path.
    Result<std::string> read_bounded(std::string_view name, std::size_t max_bytes) const;

    // A new file of this process in the folder, made exclusively and noted (own_temp.hpp) until
    // the answer goes away: `name` is a fresh name (own_part_name, own_temp_name). Fails with the
    // system's explanation, or when the process is ending.
    struct Temp {
        UniqueFd fd;
        std::string name;
        OwnTempFiles::Note note;
    };
    Result<Temp> create_temp(std::string name, RecordAccess access) const;

    // Notes a fresh name that a child will make in the folder, for as long as the answer lives.
    Result<OwnTempFiles::Note> note_temp(std::string name) const;

    // Gives `from` the name `to` unless something has that name (publish_without_replacing):
    // answers 0, EEXIST or the system's error number.
    int publish_without_replacing(std::string_view from, std::string_view to) const;

    // Renames `from` over `to`: 0 or the system's error number.
    int rename_over(std::string_view from, std::string_view to) const;

    // Removes the entry (not a folder): 0 or the system's error number.
    int remove(std::string_view name) const;

    // Writes a record whole through a temporary file of this process and renames it over
    // `name`, flushed to disk; only while the folder is in place, and a record written as the
    // folder was moved is taken back. On failure the record is as it was. Fails with the
    // system's explanation or k_moved_text, for the caller to word.
    Status write_record(std::string_view name, std::string_view content, RecordAccess access) const;

    // Flushes the folder's entries, and every file written on its disk, to the disk.
    Status sync() const;

    // Why a write into a folder that moved stopped.
    static constexpr std::string_view k_moved_text =
        "the folder was moved or replaced while it was written to";

  private:
    OpenFolder(std::filesystem::path path, std::optional<std::filesystem::path> root, UniqueFd fd,
               OwnTempFiles& temps)
        : m_path(std::move(path)), m_root(std::move(root)), m_fd(std::move(fd)), m_temps(&temps)
    {
    }

    std::filesystem::path m_path;
    std::optional<std::filesystem::path> m_root;
    UniqueFd m_fd;
    OwnTempFiles* m_temps;
};

} // namespace util
