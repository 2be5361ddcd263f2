#include "support/temp_dir.hpp"
#include "util/open_folder.hpp"
#include "util/own_temp.hpp"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using testing_support::files_in;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// A shared root with a shoot's folder in it, and a place outside the root.
struct SharedRoot {
    TempDir dir;
    fs::path root = dir / "Dropbox";
    fs::path folder = root / "Shoots/12 Main St/RAW";
    fs::path outside = dir / "outside";
    util::OwnTempFiles temps;

    SharedRoot()
    {
        fs::create_directories(folder);
        fs::create_directories(outside);
    }
};

TEST(OpenFolder, OpensOnlyAFolderThatLeadsInsideItsRoot)
{
    SharedRoot s;
    auto open = util::OpenFolder::open_inside(s.folder, s.root, s.temps);
    ASSERT_TRUE(open) << open.error();
    EXPECT_TRUE(open->in_place());

    fs::path linked = s.root / "Shoots/linked";
    fs::create_directory_symlink(s.outside, linked);
    auto refused = util::OpenFolder::open_inside(linked, s.root, s.temps);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), linked.string() + " leads outside " + s.root.string());
    // A link in the folder's place is never opened, even one that leads inside.
    fs::create_directory_symlink(s.folder, s.root / "Shoots/alias");
    EXPECT_FALSE(util::OpenFolder::open_inside(s.root / "Shoots/alias", s.root, s.temps));
    EXPECT_FALSE(util::OpenFolder::open(s.root / "Shoots/alias", s.temps));
    EXPECT_FALSE(util::OpenFolder::open(s.root / "missing", s.temps));
}

// Someone who can write the shared folder swaps it (or a folder above it) once it is open: the
// folder is no longer in place, a record is not written, and nothing lands where a link leads.
TEST(OpenFolder, AFolderSwappedOnceOpenIsNoLongerInPlaceAndNothingGoesWhereTheLinkLeads)
{
    struct Case {
        const char* name;
        std::function<void(const SharedRoot&)> swap;
        // What the folder that was opened holds afterwards, wherever it went.
        fs::path now_at;
    };
    const std::vector<Case> cases = {
        {"the folder for a link",
         [](const SharedRoot& s) {
             fs::rename(s.folder, s.folder.string() + ".moved");
             fs::create_directory_symlink(s.outside, s.folder);
         },
         "Dropbox/Shoots/12 Main St/RAW.moved"},
        {"the folder above it for a link",
         [](const SharedRoot& s) {
             fs::create_directories(s.outside / "RAW");
             fs::rename(s.folder.parent_path(), s.root / "Shoots/moved");
             fs::create_directory_symlink(s.outside, s.folder.parent_path());
         },
         "Dropbox/Shoots/moved/RAW"},
        {"the folder moved out of the root",
         [](const SharedRoot& s) {
             fs::remove(s.outside);
             fs::rename(s.folder, s.outside);
         },
         "outside"},
        {"the folder made anew",
         [](const SharedRoot& s) {
             fs::rename(s.folder, s.folder.parent_path() / "old");
             fs::create_directory(s.folder);
         },
         "Dropbox/Shoots/12 Main St/old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedRoot s;
        auto open = util::OpenFolder::open_inside(s.folder, s.root, s.temps);
        ASSERT_TRUE(open) << open.error();
        ASSERT_TRUE(open->write_record("first.json", "{}", util::RecordAccess::owner_only));
        c.swap(s);

        EXPECT_FALSE(open->in_place());
        auto written = open->write_record("second.json", "{}", util::RecordAccess::owner_only);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), util::OpenFolder::k_moved_text);
        // Made by descriptor, a file still goes into the folder that was opened, never through
        // the link.
        auto temp = open->create_temp(util::own_part_name(), util::RecordAccess::owner_only);
        ASSERT_TRUE(temp) << temp.error();
        EXPECT_EQ(open->remove(temp->name), 0);
        EXPECT_EQ(files_in(s.dir.path() / c.now_at), std::vector<std::string>{"first.json"});
        // Nothing but what the swap itself put there, and the one record in the moved folder.
        std::size_t files_outside = 0;
        for (const auto& entry : fs::recursive_directory_iterator(s.outside)) {
            files_outside += entry.is_regular_file() ? 1 : 0;
        }
        EXPECT_EQ(files_outside, c.now_at == "outside" ? 1u : 0u);
        EXPECT_TRUE(files_in(s.folder).empty());
    }
}

TEST(OpenFolder, WritesReadsAndRenamesItsEntriesWithoutFollowingLinks)
{
    SharedRoot s;
    auto open = util::OpenFolder::open_inside(s.folder, s.root, s.temps);
    ASSERT_TRUE(open) << open.error();
    ASSERT_TRUE(open->write_record("record.json", "[1]", util::RecordAccess::as_umask_allows));
    ASSERT_TRUE(open->write_record("record.json", "[2]", util::RecordAccess::as_umask_allows));
    EXPECT_EQ(read_text(s.folder / "record.json"), "[2]");
    auto text = open->read_bounded("record.json", 16);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "[2]");

    write_text(s.outside / "secret.txt", "not the folder's");
    fs::create_symlink(s.outside / "secret.txt", s.folder / "link.txt");
    ASSERT_EQ(::mkfifo((s.folder / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(open->read_bounded("link.txt", 100));
    auto fifo = open->open_regular("fifo");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), "not a regular file");

    // A name taken is never replaced by the publishing rename; a free one is.
    EXPECT_EQ(open->publish_without_replacing("record.json", "link.txt"), EEXIST);
    EXPECT_EQ(open->publish_without_replacing("record.json", "kept.json"), 0);
    EXPECT_EQ(read_text(s.outside / "secret.txt"), "not the folder's");
    EXPECT_EQ(files_in(s.folder), (std::vector<std::string>{"fifo", "kept.json", "link.txt"}));
    EXPECT_TRUE(open->sync());
}

TEST(OwnTempFiles, AQuitRemovesTheFilesBeingWrittenAndLetsNoneBeMadeAfterwards)
{
    SharedRoot s;
    auto open = util::OpenFolder::open_inside(s.folder, s.root, s.temps);
    ASSERT_TRUE(open) << open.error();
    auto writing = open->create_temp(util::own_part_name(), util::RecordAccess::as_umask_allows);
    ASSERT_TRUE(writing) << writing.error();
    // One a child writes, and one that was published (renamed to its final name) already.
    std::string pulled = util::own_part_name();
    auto noted = open->note_temp(pulled);
    ASSERT_TRUE(noted) << noted.error();
    write_text(s.folder / pulled, "half a clip");
    auto published = open->create_temp(util::own_part_name(), util::RecordAccess::as_umask_allows);
    ASSERT_TRUE(published);
    ASSERT_EQ(open->publish_without_replacing(published->name, "IMG_0001.CR3"), 0);
    // And one that was made and removed again, whose name is forgotten.
    {
        auto done = open->create_temp(util::own_part_name(), util::RecordAccess::as_umask_allows);
        ASSERT_TRUE(done);
        ASSERT_EQ(open->remove(done->name), 0);
    }
    write_text(s.folder / "IMG_0002.CR3", "another's");

    EXPECT_EQ(s.temps.remove_all_for_exit(), 2u);
    EXPECT_EQ(files_in(s.folder), (std::vector<std::string>{"IMG_0001.CR3", "IMG_0002.CR3"}));
    auto after = open->create_temp(util::own_part_name(), util::RecordAccess::as_umask_allows);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), util::OwnTempFiles::k_ending_text);
    EXPECT_FALSE(open->note_temp(util::own_part_name()));
    EXPECT_FALSE(open->write_record("late.json", "{}", util::RecordAccess::owner_only));
    EXPECT_EQ(files_in(s.folder), (std::vector<std::string>{"IMG_0001.CR3", "IMG_0002.CR3"}));
}

} // namespace
