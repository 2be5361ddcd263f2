#pragma once

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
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

// The name of a hidden temporary file for a copy into a folder: ".palomex-<tag>.part".
std::string own_part_name();

// That name in the folder.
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

// The same in a folder held open (its descriptor).
std::size_t remove_stale_own_temp_files(int folder_fd);

// The temporary files of this process in shared folders that exist now, so that a quit removes
// them rather than leaving them behind to sync to every teammate: each is noted as it is made
// (or, made by a child, before the child starts) and forgotten once it was renamed or removed.
class OwnTempFiles {
  public:
    OwnTempFiles() = default;
    OwnTempFiles(const OwnTempFiles&) = delete;
    OwnTempFiles& operator=(const OwnTempFiles&) = delete;

    // One noted file; forgotten when it goes away.
    class Note {
      public:
        Note() = default;
        Note(Note&& other) noexcept;
        Note& operator=(Note&& other) noexcept;
        Note(const Note&) = delete;
        Note& operator=(const Note&) = delete;
        ~Note();

      private:
        friend class OwnTempFiles;
        Note(OwnTempFiles* files, std::uint64_t id) : m_files(files), m_id(id) {}
        OwnTempFiles* m_files = nullptr;
        std::uint64_t m_id = 0;
    };

    // Notes `name` in the open folder `folder_fd` for a file a child will make. Fails with
    // k_ending_text once remove_all_for_exit has run.
    Result<Note> note(int folder_fd, std::string name);

    // Makes the file `name` in the open folder exclusively (never through a link) and notes it,
    // in one step with respect to remove_all_for_exit. Fails with the system's explanation or
    // k_ending_text.
    struct Made {
        UniqueFd fd;
        Note note;
    };
    Result<Made> create(int folder_fd, std::string name, mode_t mode);

    // The process is ending: removes every noted file and notes none from then on. Any thread;
    // answers how many were removed.
    std::size_t remove_all_for_exit();

    static constexpr std::string_view k_ending_text = "Palomex is quitting";

  private:
    struct Entry {
        UniqueFd folder;
        std::string name;
    };
    Result<std::uint64_t> add_locked(int folder_fd, std::string name);
    void forget(std::uint64_t id);

    std::mutex m_mutex;
    std::map<std::uint64_t, Entry> m_entries;
    std::uint64_t m_next = 1;
    bool m_ending = false;
};

} // namespace util
