#include "util/paths.hpp"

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
    EXPECT_TRUE(util::is_under_root("/a/Dropbox", "/a/Dropbox"));
    EXPECT_TRUE(util::is_under_root("/a//Dropbox/x/", "/a/Dropbox/"));
    EXPECT_FALSE(util::is_under_root("/a/Dropbox2/x", "/a/Dropbox"));
    EXPECT_FALSE(util::is_under_root("a/Dropbox", "/a/Dropbox"));
    EXPECT_TRUE(util::is_under_root("anything", ""));
}

TEST(PathUnderRoot, FallsBackToTheNamedFolder)
{
    EXPECT_EQ(util::path_under_root("/Users/me/Dropbox2/RAW", "/Users/me/Dropbox", "RAW"),
              "/Users/me/Dropbox/RAW");
    EXPECT_EQ(util::path_under_root("/Users/me/Dropbox/S/RAW", "/Users/me/Dropbox", "RAW"),
              "/Users/me/Dropbox/S/RAW");
}

} // namespace
