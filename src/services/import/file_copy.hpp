#pragma once

#include "util/open_folder.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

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

// The reason a copy fails when its folder was moved, or swapped for a link, while it was copied.
inline constexpr std::string_view k_folder_moved = util::OpenFolder::k_moved_text;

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
// unread. The source is opened as util::open_regular_file opens it (never a link, a FIFO or a
// device). The copy goes to a hidden temporary name of this process in the folder, is flushed to
// disk and is published by a rename that never replaces, so the final name never holds a
// partial file; the placed file is noted in the record. Everything happens through the open
// folder, and a file placed once the folder no longer stands where it did is taken back. Fails
// with the system's explanation, with k_changed_while_read, or with k_folder_moved.
util::Result<Placed> place_file(const std::filesystem::path& source, const util::OpenFolder& folder,
                                std::string_view name, CopiesRecord* record = nullptr);

// The same for a source already open for reading (a regular file).
util::Result<Placed> place_open_file(util::UniqueFd source, const util::OpenFolder& folder,
                                     std::string_view name, CopiesRecord* record = nullptr);

// A file written whole under the temporary name `temp` in `folder` (a file pulled off a phone),
// placed as place_file places a copy; the temporary file is gone afterwards unless it became
// the placed file.
util::Result<Placed> publish_pulled(std::string_view temp, const util::OpenFolder& folder,
                                    std::string_view name, CopiesRecord* record = nullptr);

} // namespace services::import
