#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

// This machine's record of the copies it made for a shoot, kept beside the routing record, so
// that a card imported again is recognised without reading it whole, while a file that only
// looks like one of ours (same name, size and time) is still compared byte for byte.
namespace util {
class OpenFolder;
}

namespace services::import {

// The record's file name in the shoot's RAW folder: ".palomex-copies-<host>", one per machine,
// since the folder is synced between the team's machines and each knows only its own copies.
std::string copies_record_name();

// What marks a card file without reading it whole: its size, its modification time and a
// SHA-256 digest of its first and last 64 KiB (of all of it when it is smaller).
struct CardMark {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string digest;
    bool operator==(const CardMark&) const = default;
};

// The mark of an open file whose status is `st`; none when it cannot be read.
std::optional<CardMark> card_mark(int fd, const struct stat& st);

// One copy of ours: the card file it came from and the copy's own identity on this machine
// (its size is the card file's): its inode and the time it was made (0 where the file system
// keeps none), which no later file of that name shares, and its modification time. A copy
// whose identity changed was replaced or rewritten.
struct OwnCopy {
    CardMark source;
    std::uint64_t inode = 0;
    std::int64_t birth_ns = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const OwnCopy&) const = default;
};

// The record's text: the line "palomex copies 1", then one line per copy with its card file's
// size, time (nanoseconds) and digest, the copy's inode, birth and time, and last its path
// relative to the record's folder, "%" and control characters in it written "%XX". Strict:
// any other line, a number out of form or a path given twice reads as no record at all.
std::string copies_record_text(const std::map<std::string, OwnCopy>& copies);
util::Result<std::map<std::string, OwnCopy>> parse_copies_record(std::string_view text);

// A file as found in its folder: its path (the record names it relative to its own folder), its
// status with a link not followed, and when it was made (0 where the file system keeps none).
struct FoundCopy {
    std::filesystem::path path;
    struct stat st {};
    std::int64_t birth_ns = 0;
};

// What the record knows of a file that may be a copy of a card file.
enum class KnownCopy {
    // Not in the record, or no longer the file it names: only its bytes can tell.
    unknown,
    // Our copy of that very card file.
    same,
    // Our copy of another card file (their marks differ).
    different,
};

class CopiesRecord {
  public:
    // The record in `folder` (a shoot's RAW folder), empty when there is none or it cannot be
    // read whole. Copies outside the folder (Clips, editors' send folders) are named relative
    // to it.
    static CopiesRecord load(const std::filesystem::path& folder);

    // What the record says of `copy` against a card file's mark.
    KnownCopy judge(const FoundCopy& copy, const CardMark& mark) const;

    // Records `copy` as holding the card file of `mark`.
    void note(const FoundCopy& copy, const CardMark& mark);

    // Writes the record into `folder` (its own folder, held open) when something was noted
    // since it was loaded.
    util::Status save(const util::OpenFolder& folder);

    const std::map<std::string, OwnCopy>& copies() const { return m_copies; }

  private:
    std::string key_of(const std::filesystem::path& copy) const;

    std::filesystem::path m_folder;
    std::map<std::string, OwnCopy> m_copies;
    bool m_changed = false;
};

} // namespace services::import
