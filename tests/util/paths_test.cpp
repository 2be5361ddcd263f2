/*
 * Checks the path helpers that keep a relative path below a chosen root. Most get made-up paths,
 * so their results come from the text alone. The last test builds a real tree with links, because
 * there the answer depends on where a folder leads on disk, even when part of it does not exist
 * yet.
 */
#include "support/temp_dir.hpp"
#include "util/paths.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

using namespace std::string_literals;

namespace {

TEST(CleanRelativePath, RemovesNulLeadingSlashesAndDotPairs)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // Leading slashes go before the dot pairs, so "../x" keeps the slash that follows its dots.
    // Pairs are taken from the left: "a...b" loses two dots and keeps one. The NUL has to go
    // before the pairs are looked for, or ".\0." would turn into ".."; the s suffix keeps that NUL
    // in the string.
    const Case cases[] = {
        {"//Shoots/../x", "Shoots//x"}, {"a...b", "a.b"}, {"a....b", "ab"}, {".\0."s, ""}, {"../x", "/x"},
        {"Shoots/2024", "Shoots/2024"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::clean_relative_path(c.in), c.out) << c.in;
    }
}

TEST(JoinUnderRoot, NeverLeavesTheRoot)
{
    struct Case {
        const char* root;
        const char* rel;
        const char* out;
    };
    // A path that would leave gives the root itself, not an error. "Dropbox2" begins with the
    // root's text, so a plain prefix comparison would let it through. A leading slash in the
    // relative part does not make it absolute.
    const Case cases[] = {
        {"/Users/me/Dropbox", "../x", "/Users/me/Dropbox"},
        {"/Users/me/Dropbox", "../Users/me/Dropbox2/x", "/Users/me/Dropbox"},
        {"/Users/me/Dropbox", "/Shoots/12 Oak", "/Users/me/Dropbox/Shoots/12 Oak"},
        {"/Users/me/Dropbox/", "a/b", "/Users/me/Dropbox/a/b"},
        {"/Users/me/Dropbox", "", "/Users/me/Dropbox/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::join_under_root(c.root, c.rel), c.out) << c.root << " + " << c.rel;
    }
}

TEST(IsUnderRoot, ComparesWholeComponents)
{
    // The root counts as under itself here, while folder_leads_inside refuses it.
    EXPECT_TRUE(util::is_under_root("/a/Dropbox", "/a/Dropbox"));
    EXPECT_TRUE(util::is_under_root("/a//Dropbox/x/", "/a/Dropbox/"));
    EXPECT_FALSE(util::is_under_root("/a/Dropbox2/x", "/a/Dropbox"));
    EXPECT_FALSE(util::is_under_root("a/Dropbox", "/a/Dropbox"));
    // An empty root holds any path here; folder_leads_inside answers false for one.
    EXPECT_TRUE(util::is_under_root("anything", ""));
}

TEST(PathUnderRoot, FallsBackToTheNamedFolder)
{
    // Dropbox2 is outside the root, so the result is the root plus the folder name. The second
    // path is already inside and is kept, with its "S" level.
    EXPECT_EQ(util::path_under_root("/Users/me/Dropbox2/RAW", "/Users/me/Dropbox", "RAW"),
              "/Users/me/Dropbox/RAW");
    EXPECT_EQ(util::path_under_root("/Users/me/Dropbox/S/RAW", "/Users/me/Dropbox", "RAW"),
              "/Users/me/Dropbox/S/RAW");
}

TEST(FolderLeadsInside, FollowsEveryLinkOfTheFolderAndOfTheRoot)
{
    namespace fs = std::filesystem;
    testing_support::TempDir dir;
    fs::path root = dir / "Dropbox";
    fs::create_directories(root / "Shoots/1 Main St");
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "Dropbox-evil");
    fs::create_directory_symlink(dir / "outside", root / "Shoots/1 Main St/RAW");
    fs::create_directory_symlink(root / "Shoots", root / "Linked");
    // The target is never made, so the link exists but cannot be resolved.
    fs::create_symlink(dir / "nowhere", root / "Dangling");
    fs::create_directory_symlink(root, dir / "root-link");
    struct Case {
        fs::path folder;
        fs::path root;
        bool inside;
    };
    // Links are followed before the comparison: "Linked/1 Main St" ends up in Shoots and is
    // inside, "RAW/sub" ends up in "outside" and is not. Parts not made yet still count for "..":
    // from Shoots/new, three steps up reach the parent of the root, and "outside" lies there.
    const Case cases[] = {
        {root / "Shoots/1 Main St", root, true},
        {root / "Shoots/1 Main St/Clips", root, true},  // not made yet
        {root / "Shoots/new/deeper/still", root, true}, // neither are its parents
        {root, root, false},                            // the root itself
        {root / ".", root, false},
        {dir / "Dropbox-evil/x", root, false},        // shares only a text prefix
        {root / "Shoots/1 Main St/RAW", root, false}, // a link that leads out
        {root / "Shoots/1 Main St/RAW/sub", root, false},
        {root / "Linked/1 Main St", root, true}, // a link that stays inside
        {root / "Shoots/../../outside", root, false},
        {root / "Shoots/new/../../../outside", root, false}, // climbs out through what is not made
        {root / "Dangling/x", root, false},                  // a link that leads nowhere yet
        {dir / "root-link/Shoots", root, true},              // the root reached through a link
        {root / "Shoots", dir / "root-link", true},
        {root / "Shoots", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::folder_leads_inside(c.folder, c.root), c.inside) << c.folder << " in " << c.root;
    }
}

} // namespace
