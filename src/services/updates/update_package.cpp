/*
 * Unpacks a gzip-compressed tar held in memory into a folder it makes itself, and removes that
 * folder again when a stage fails. unpack_package runs three stages in order: extract writes the
 * entries, each vetted and redirected by place_entry first; check_links_on_disk resolves the links
 * that landed; check_program looks for the executable. A failed stage skips the later ones, and
 * its reason is what the caller gets.
 */
#include "services/updates/update_package.hpp"

#include "util/file.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace services::updater {

namespace {

// Freeing a reader also closes it, so the early returns in extract need no cleanup of their own.
struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
// Kept apart from ReadDeleter because libarchive frees readers and writers through different
// calls, although both handles have the type `archive`.
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadDeleter>;
using Writer = std::unique_ptr<archive, WriteDeleter>;

// The name comes from the package and may hold any bytes, so it is made valid UTF-8 before it
// enters a message.
std::string unsafe(std::string_view what, std::string_view entry)
{
    return fmt::format("the update package holds an unsafe entry ({}): {}", what, util::to_valid_utf8(entry));
}

std::string archive_problem(archive* a)
{
    // Null when the handle holds no error text; a null C string can't be formatted, so a fixed
    // text takes its place.
    const char* text = archive_error_string(a);
    return fmt::format("the update package cannot be unpacked: {}", text != nullptr ? text : "unknown error");
}

// The entry's path inside the folder: relative, "." parts dropped, ".." refused. Empty for the
// folder itself ("./").
util::Result<fs::path> entry_path(const char* raw)
{
    // Must come first: a string_view can't be built from null, and front() below needs at least
    // one character.
    if (raw == nullptr || *raw == '\0') {
        return util::fail("the update package holds an entry without a name");
    }
    std::string_view text(raw);
    if (text.front() == '/') {
        return util::fail(unsafe("absolute path", text));
    }
    fs::path inside;
    // "./bin//palomex" becomes "bin/palomex", and the empty last part of "assets/" is dropped.
    // ".." is refused even where it would cancel out, as in "a/../b".
    for (const auto& part : fs::path(text)) {
        if (part == "..") {
            return util::fail(unsafe("path with ..", text));
        }
        if (part.empty() || part == ".") {
            continue;
        }
        inside /= part;
    }
    return inside;
}

// Whether a link at `entry` whose text is `target` stays inside the folder, read without
// following any link.
bool link_stays_inside(const fs::path& entry, std::string_view target)
{
    if (target.empty() || target.front() == '/') {
        return false;
    }
    // A relative link is read from the folder that holds it, so counting starts at that folder's
    // depth. For "bin/tool", depth starts at 1: "../lib/x" goes 0, 1, 2 and passes, while
    // "../../bin/x" reaches -1 at its second part and is refused, although it would come back in.
    long depth = 0;
    for (const auto& part : entry.parent_path()) {
        (void)part;
        ++depth;
    }
    for (const auto& part : fs::path(target)) {
        if (part == "..") {
            if (--depth < 0) {
                return false;
            }
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
    }
    return true;
}

// Checks one entry and points it at its place inside the folder.
util::Status place_entry(archive_entry* entry, const fs::path& folder, bool& skip)
{
    const char* raw = archive_entry_pathname(entry);
    fs::path inside = PALOMEX_TRY(entry_path(raw));
    auto type = archive_entry_filetype(entry);
    // An empty path is the folder itself, which unpack_package has already made, so a folder entry
    // for it is passed over instead of written.
    skip = inside.empty();
    if (skip) {
        if (type != AE_IFDIR) {
            return util::fail(unsafe("not a folder", raw));
        }
        return {};
    }
    // A hard link is known by its target and not by its type, so it is looked for before the type
    // is judged. The target is named from the top of the archive, not from the entry's folder, so
    // it takes the same path check and the same folder prefix as a name.
    if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
        fs::path target = PALOMEX_TRY(entry_path(hardlink));
        if (target.empty()) {
            return util::fail(unsafe("hard link to the folder", raw));
        }
        archive_entry_set_hardlink(entry, (folder / target).c_str());
    } else if (type == AE_IFLNK) {
        // The text of a symbolic link is checked but not rewritten: it stays relative to the
        // link's own place.
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !link_stays_inside(inside, target)) {
            return util::fail(unsafe("link leaving the folder", raw));
        }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
        return util::fail(unsafe("special file", raw));
    }
    // Done last, because `raw` points into the entry's own storage and may not outlive a change of
    // name.
    archive_entry_set_pathname(entry, (folder / inside).c_str());
    return {};
}

util::Status copy_data(archive* in, archive* out, std::uint64_t& total, std::uint64_t limit)
{
    while (true) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int status = archive_read_data_block(in, &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            return {};
        }
        // Status codes below ARCHIVE_WARN are failures; a mere warning lets the unpacking go on.
        if (status < ARCHIVE_WARN) {
            return util::fail(archive_problem(in));
        }
        // Counted before the write, so the block that crosses the limit never reaches the disk.
        // With a limit of 100, blocks of 60 and 40 pass, while 60 and 50 make 110 and fail.
        total += size;
        if (total > limit) {
            return util::fail(fmt::format("the update package unpacks to more than {} bytes", limit));
        }
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) {
            return util::fail(archive_problem(out));
        }
    }
}

util::Status extract(std::string_view package, const fs::path& folder, std::uint64_t limit)
{
    Reader in(archive_read_new());
    Writer out(archive_write_disk_new());
    if (!in || !out) {
        return util::fail("the update package cannot be unpacked: out of memory");
    }
    // With only tar enabled as a format, another kind of archive, such as a zip, fails instead of
    // being unpacked.
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Modes are kept as the umask allows (no set-id bits), owners and times are not: a fresh
    // install carries the time it was made, which the launcher compares.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK) {
        return util::fail(archive_problem(in.get()));
    }
    // One count for the whole package, so many small files reach the limit just as one large file
    // does.
    std::uint64_t total = 0;
    while (true) {
        // The entry belongs to the reader and is reused for the next header, so it is good for
        // this round only.
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(in.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status < ARCHIVE_WARN) {
            return util::fail(archive_problem(in.get()));
        }
        bool skip = false;
        PALOMEX_TRY_STATUS(place_entry(entry, folder, skip));
        if (skip) {
            continue;
        }
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
            return util::fail(archive_problem(out.get()));
        }
        PALOMEX_TRY_STATUS(copy_data(in.get(), out.get(), total, limit));
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
            return util::fail(archive_problem(out.get()));
        }
    }
    // Closing also applies what was put off to the end, such as final folder modes, so it can
    // still fail; here even a warning counts as failure.
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        return util::fail(archive_problem(out.get()));
    }
    return {};
}

// Compares the paths as text, part by part, so both must be canonical already. Under root
// "/d/1.2", "/d/1.2/lib" gives "lib" and passes; "/d/1.20" gives "../1.20" and fails, where a
// plain prefix test would let it through.
bool lies_within(const fs::path& path, const fs::path& root)
{
    auto relative = path.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// Links are checked again where they landed: a chain of links can reach further than any
// one of them reads.
util::Status check_links_on_disk(const fs::path& folder)
{
    std::error_code ec;
    // The root is resolved too: the folder's own path may run through a link, and the resolved
    // targets would then not start with it.
    fs::path root = fs::canonical(folder, ec);
    if (ec) {
        return util::fail(fmt::format("the unpacked update cannot be checked: {}", ec.message()));
    }
    // The iterator doesn't enter linked folders by default, so a link to a folder is checked as a
    // link. An error while opening or stepping ends the loop and is reported after it.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) {
            continue;
        }
        // Take "s" linking to "." and "t" linking to "s/..": the text of "t" counts 1, 0 and
        // passes, but on disk "s" is the folder itself, so "t" resolves to its parent and is
        // refused here.
        fs::path resolved = fs::weakly_canonical(it->path(), ec);
        if (ec || !lies_within(resolved, root)) {
            return util::fail(
                unsafe("link leaving the folder", util::path_text(it->path().lexically_relative(folder))));
        }
    }
    if (ec) {
        return util::fail(fmt::format("the unpacked update cannot be checked: {}", ec.message()));
    }
    return {};
}

util::Status check_program(const fs::path& folder)
{
    std::error_code ec;
    // Follows links, so "bin/palomex" may itself be a link, which the stage before has already
    // resolved.
    auto status = fs::status(program_in(folder), ec);
    bool runnable = !ec && fs::is_regular_file(status) &&
                    (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
    if (!runnable) {
        return util::fail("the update package holds no program (bin/palomex)");
    }
    return {};
}

} // namespace

fs::path program_in(const fs::path& folder)
{
    return folder / "bin" / "palomex";
}

util::Status unpack_package(std::string_view package, const fs::path& folder,
                            std::uint64_t max_unpacked_bytes)
{
    std::error_code ec;
    // create_directory answers false without an error when the folder is there already. That must
    // end the call here, since the cleanup below would otherwise delete a folder this call didn't
    // make.
    if (!fs::create_directory(folder, ec) || ec) {
        return util::fail(fmt::format("the update cannot be unpacked into {}: {}", util::path_text(folder),
                                      ec ? ec.message() : "it already exists"));
    }
    auto unpacked = extract(package, folder, max_unpacked_bytes);
    if (unpacked) {
        unpacked = check_links_on_disk(folder);
    }
    if (unpacked) {
        unpacked = check_program(folder);
    }
    if (!unpacked) {
        // The error of the removal is dropped, so the caller still gets the reason the unpacking
        // failed.
        fs::remove_all(folder, ec);
    }
    return unpacked;
}

} // namespace services::updater
