#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

// Putting one card file into a folder without ever harming a file already there.
namespace services::import {

// The n-th name a file may take in a folder: the name itself for 1, else the stem followed by
// " (n)" and the extension ("IMG_0001 (2).CR3").
std::string numbered_name(std::string_view name, unsigned n);

// True when the name can stand as one file name inside a folder: not empty, not "." or "..",
// without "/" or NUL.
bool plain_file_name(std::string_view name);

class CopiesRecord;

// The reason a copy fails when its source's size changed while it was read.
inline constexpr std::string_view k_changed_while_read = "it changed while it was being read";

// Where a file ended up: the name it has in the folder, its path, and whether it was copied
// now (false: an identical copy was there already).
struct Placed {
    std::string name;
    std::filesystem::path path;
    bool copied = false;
};

// Puts `source` into `folder` under `name`: when the name, or one of its numbered names, holds
// the same content, that copy is the answer; otherwise the file is copied to the first free
// numbered name. A name holds the same content when the record (if given) knows it as our
// untouched copy of this very file (same size, time and first and last blocks), or else when
// its bytes are the same; a copy the record knows to come from another file is passed over
// unread. The copy goes to a hidden temporary name in the folder, is flushed to disk and is
// published by a rename that never replaces, so the final name never holds a partial file;
// the placed file is noted in the record. Fails with the system's explanation, or with
// k_changed_while_read; the folder must exist.
util::Result<Placed> place_file(const std::filesystem::path& source, const std::filesystem::path& folder,
                                std::string_view name, CopiesRecord* record = nullptr);

// A file written whole at `temp` in `folder` (a file pulled off a phone), placed as place_file
// places a copy; the temporary file is gone afterwards unless it became the placed file.
util::Result<Placed> publish_pulled(const std::filesystem::path& temp, const std::filesystem::path& folder,
                                    std::string_view name, CopiesRecord* record = nullptr);

// A hidden name in the folder for a file being written, unique on this machine and naming it
// and this process (util::own_part_file).
std::filesystem::path temp_name(const std::filesystem::path& folder);

// Flushes every file written on the folder's disk, and the folder's entries, to the disk.
// Fails with "{folder} could not be written to disk: {explanation}".
util::Status sync_folder(const std::filesystem::path& folder);

} // namespace services::import
