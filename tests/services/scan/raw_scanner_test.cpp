/*
 * Checks, against real temporary folders, which files a walk of a card collects and how it deals
 * with hidden names, symbolic links, cut-off times and folders it cannot list. A test writes a
 * small tree, runs the walk over it and compares the returned paths and clip flags. Two helpers
 * carry that path: one runs the collector into a fresh list, the other turns the list into sorted
 * text. Tests about order, exact bytes or appending look at the raw list instead, because sorting
 * and relative paths would hide what they check.
 */
#include "services/scan/raw_scanner.hpp"
#include "support/media_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using services::FileTime;
using services::MediaFile;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

constexpr long long k_recent = 1'700'000'000;

// The default cut-off is a zero time, so tests that do not care about age get every file taken.
std::vector<MediaFile> walk(const fs::path& folder, FileTime cutoff = {})
{
    std::vector<MediaFile> out;
    services::raw_scanner::collect_media_files(folder.string(), cutoff, out);
    return out;
}

// Sorting makes the comparison independent of the order in which the file system lists entries.
// The " (clip)" suffix puts the video flag into the same text, so a wrongly flagged file fails the
// path comparison too.
std::vector<std::string> names(const std::vector<MediaFile>& files, const fs::path& root)
{
    std::vector<std::string> out;
    for (const auto& f : files) {
        out.push_back(fs::path(f.path).lexically_relative(root).string() + (f.is_video ? " (clip)" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CardWalk, TakesRawAndClipExtensionsInAnyCase)
{
    TempDir card;
    // Only the last extension counts, so "h.cr2.xmp" is an xmp file and is left out. "noext" and
    // "j." cover a missing and an empty extension.
    for (const char* name : {"A.CR2", "b.Cr3", "c.nef", "d.dng", "e.M2TS", "f.mov", "g.jpg", "h.cr2.xmp",
                             "i.tar.gz", "noext", "j.", "k.MXF"}) {
        write_text(card / "DCIM" / name, "x");
    }
    EXPECT_THAT(names(walk(card.path()), card.path()),
                testing::ElementsAre("DCIM/A.CR2", "DCIM/b.Cr3", "DCIM/c.nef", "DCIM/d.dng",
                                     "DCIM/e.M2TS (clip)", "DCIM/f.mov (clip)", "DCIM/k.MXF (clip)"));
}

TEST(CardWalk, SkipsHiddenNamesWithEverythingUnderThem)
{
    TempDir card;
    write_text(card / ".hidden.cr2", "x");
    // This file's own name is visible; it must be left out because of the hidden folder above it.
    write_text(card / ".Trashes" / "old.cr2", "x");
    write_text(card / "DCIM" / ".cache" / "x.nef", "x");
    write_text(card / "DCIM" / "100CANON" / "kept.cr2", "x");
    write_text(card / ".cr2", "x"); // a dot-file, not a file with an extension
    EXPECT_THAT(names(walk(card.path()), card.path()), testing::ElementsAre("DCIM/100CANON/kept.cr2"));
}

TEST(CardWalk, NeverFollowsSymbolicLinks)
{
    TempDir card;
    TempDir elsewhere;
    write_text(elsewhere / "outside.cr2", "x");
    write_text(elsewhere / "folder" / "inner.cr2", "x");
    fs::create_directories(card / "DCIM");
    fs::create_symlink(elsewhere / "outside.cr2", card / "DCIM" / "link.cr2");
    fs::create_symlink(elsewhere / "folder", card / "DCIM" / "linked-folder");
    // A link back to its own parent would make a walk that followed it descend without end.
    fs::create_symlink(card / "DCIM", card / "DCIM" / "loop");
    write_text(card / "DCIM" / "real.arw", "x");
    EXPECT_THAT(names(walk(card.path()), card.path()), testing::ElementsAre("DCIM/real.arw"));
}

TEST(CardWalk, ListsAFolderBeforeTheEntriesAfterIt)
{
    TempDir card;
    write_text(card / "DCIM" / "a" / "1.cr2", "x");
    write_text(card / "DCIM" / "a" / "b" / "2.cr2", "x");
    write_text(card / "DCIM" / "c.cr2", "x");
    auto files = walk(card.path());
    ASSERT_EQ(files.size(), 3u);
    // Whatever the listing order, the files of one folder are never split by another's.
    auto pos = [&](const std::string& rel) {
        return std::find_if(files.begin(), files.end(),
                            [&](const MediaFile& f) { return f.path == (card / rel).string(); }) -
               files.begin();
    };
    auto a1 = pos("DCIM/a/1.cr2");
    auto a2 = pos("DCIM/a/b/2.cr2");
    auto c = pos("DCIM/c.cr2");
    // Either the two files under "a" hold places 0 and 1 with "c.cr2" at 2, or they hold 1 and 2
    // with it at 0. At place 1 it would split them.
    EXPECT_EQ(std::abs(a1 - a2), 1);
    EXPECT_TRUE(c < std::min(a1, a2) || c > std::max(a1, a2));
}

TEST(CardWalk, TakesFilesModifiedAtOrAfterTheCutOff)
{
    TempDir card;
    write_text(card / "at.cr2", "x");
    write_text(card / "before.cr2", "x");
    write_text(card / "after.cr2", "x");
    write_text(card / "old-clip.mov", "x");
    testing_support::set_mtime(card / "at.cr2", k_recent, 500);
    testing_support::set_mtime(card / "before.cr2", k_recent, 499); // one nanosecond earlier
    testing_support::set_mtime(card / "after.cr2", k_recent + 1, 0);
    testing_support::set_mtime(card / "old-clip.mov", k_recent - 86'400, 0);
    EXPECT_THAT(names(walk(card.path(), {k_recent, 500}), card.path()),
                testing::ElementsAre("after.cr2", "at.cr2"));
    // A full scan's cut-off is the epoch itself.
    EXPECT_EQ(walk(card.path(), {0, 0}).size(), 4u);
}

TEST(CardWalk, AFolderThatCannotBeListedAddsNothing)
{
    TempDir dir;
    write_text(dir / "file.cr2", "x");
    // The list starts with an entry so that the test also shows a failed walk keeping what earlier
    // walks collected.
    std::vector<MediaFile> out = {MediaFile{"/earlier/entry.cr2", false}};
    services::raw_scanner::collect_media_files((dir / "missing").string(), {}, out);
    services::raw_scanner::collect_media_files((dir / "file.cr2").string(), {}, out);
    EXPECT_EQ(out, (std::vector<MediaFile>{{"/earlier/entry.cr2", false}}));
}

TEST(CardWalk, KeepsThePathsOwnBytesSoANameThatIsNoUtf8StillOpens)
{
    TempDir card;
    // The byte 0xff occurs in no valid UTF-8 text. The full stop after it ends the hex escape.
    write_text(card / "caf\xff.cr2", "x");
    auto files = walk(card.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, (card / "caf\xff.cr2").string());
    EXPECT_TRUE(fs::is_regular_file(files[0].path));
}

TEST(CardWalk, AFolderNameHoldingANulAddsNothing)
{
    TempDir card;
    write_text(card / "DCIM" / "a.cr2", "x");
    std::vector<services::MediaFile> files;
    // The NUL is added as a one-character string because a literal would end at it. Were the name
    // cut there, the walk would run over the card itself and find "a.cr2".
    services::raw_scanner::collect_media_files(card.path().string() + std::string(1, '\0') + "x", {}, files);
    EXPECT_TRUE(files.empty());
}

} // namespace
