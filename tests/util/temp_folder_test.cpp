/*
 * Checks a temporary folder that lives as long as the object owning it: it has a new name and
 * private permissions, and goes with its contents when the owner does. The tests end owners
 * through inner blocks, moves and resets, and look on disk afterwards, so paths are copied out
 * while the owner still exists.
 */
#include "support/temp_dir.hpp"
#include "util/temp_folder.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

unsigned mode_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits: 040700 for a folder
    // becomes 0700.
    return st.st_mode & 07777;
}

TEST(PrivateFolder, IsFreshPrivateAndRemovedWithItsContents)
{
    TempDir parent;
    fs::path first_path;
    {
        auto first = util::PrivateFolder::create(parent.path(), "sort-");
        // Same parent and same prefix, so the names can differ only in what is added after the
        // prefix.
        auto second = util::PrivateFolder::create(parent.path(), "sort-");
        ASSERT_TRUE(first && second);
        first_path = first->path();
        EXPECT_NE(first->path(), second->path());
        EXPECT_EQ(first->path().parent_path(), parent.path());
        EXPECT_TRUE(first->path().filename().string().starts_with("sort-"));
        EXPECT_EQ(mode_of(first->path()), 0700U);
        write_text(first->path() / "inner" / "a.jpg", "x");
        // A link inside is removed, never what it points to.
        write_text(parent / "outside.txt", "keep");
        fs::create_symlink(parent / "outside.txt", first->path() / "link");
    }
    EXPECT_FALSE(fs::exists(first_path));
    EXPECT_EQ(testing_support::read_text(parent / "outside.txt"), "keep");
    // The one entry left is outside.txt, so the second folder is gone as well as the first.
    EXPECT_EQ(std::distance(fs::directory_iterator(parent.path()), fs::directory_iterator()), 1);
}

TEST(PrivateFolder, MovingHandsTheFolderOver)
{
    TempDir parent;
    std::optional<util::PrivateFolder> kept;
    {
        auto made = util::PrivateFolder::create(parent.path(), "p-");
        ASSERT_TRUE(made);
        // made is destroyed at the end of this block. Having been moved from, it must not take the
        // folder with it.
        kept.emplace(std::move(*made));
    }
    ASSERT_TRUE(fs::is_directory(kept->path()));
    fs::path path = kept->path();
    auto other = util::PrivateFolder::create(parent.path(), "q-");
    ASSERT_TRUE(other);
    fs::path other_path = other->path();
    *kept = std::move(*other);
    // Assigning over an owner removes the folder it held before it takes the new one, or the old
    // folder would stay behind with no owner.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(kept->path(), other_path);
    kept.reset();
    EXPECT_FALSE(fs::exists(other_path));
}

TEST(PrivateFolder, FailsInAMissingParent)
{
    TempDir parent;
    auto made = util::PrivateFolder::create(parent / "missing", "x-");
    ASSERT_FALSE(made);
    // The message carries the system's reason, and the missing parent is not created.
    EXPECT_NE(made.error().find("No such file or directory"), std::string::npos) << made.error();
}

} // namespace
