#include "support/temp_dir.hpp"
#include "util/file.hpp"
#include "util/guarded.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

TEST(WriteRecordAtomic, ReplacesWholeAndLeavesNoTemporary)
{
    TempDir dir;
    auto record = dir / "sub" / "jobs.json";
    ASSERT_TRUE(util::write_record_atomic(record, "[1]"));
    ASSERT_TRUE(util::write_record_atomic(record, "[2]"));
    EXPECT_EQ(testing_support::read_text(record), "[2]");
    EXPECT_FALSE(fs::exists(dir / "sub" / "jobs.json.tmp"));
}

TEST(WriteRecordAtomic, RecordsAndTheFoldersMadeForThemAreOwnerOnly)
{
    TempDir dir;
    auto record = dir / "made" / "sub" / "jobs.json";
    ASSERT_TRUE(util::write_record_atomic(record, "[1]"));
    struct stat st {};
    for (const auto& [path, mode] :
         {std::pair{record, 0600u}, {dir / "made", 0700u}, {dir / "made" / "sub", 0700u}}) {
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode) << path;
    }
}

TEST(WritePrivateFile, IsOwnerOnlyAndReplacesAPlantedLink)
{
    TempDir dir;
    auto victim = dir / "victim.txt";
    testing_support::write_text(victim, "precious");
    auto target = dir / "ve-zedovi-bookings.json";
    fs::create_symlink(victim, target);

    ASSERT_TRUE(util::write_private_file(target, "{}"));
    EXPECT_EQ(testing_support::read_text(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(testing_support::read_text(target), "{}");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PathText, ReplacesInvalidUtf8)
{
    EXPECT_EQ(util::path_text(fs::path("/a/\xff.cr2")), "/a/\xEF\xBF\xBD.cr2");
    EXPECT_EQ(util::to_valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(util::to_valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD"); // overlong "/"
}

TEST(Guarded, HandleGivesAccessUnderTheLock)
{
    util::Guarded<int> value(1);
    {
        auto h = value.lock();
        *h = 5;
    }
    EXPECT_EQ(value.snapshot(), 5);
}

template <class... Tables>
concept lockable_in_order = requires(Tables&... tables)
{
    util::lock_in_order(tables...);
};

TEST(LockInOrder, TakesRankedTablesOnlyInAscendingOrder)
{
    using First = util::Guarded<int, 1>;
    using Second = util::Guarded<std::string, 2>;
    using Fourth = util::Guarded<int, 4>;
    static_assert(lockable_in_order<First, Second, Fourth>);
    static_assert(lockable_in_order<Second, Fourth>);
    static_assert(!lockable_in_order<Second, First>);
    static_assert(!lockable_in_order<First, Fourth, Second>);
    static_assert(!lockable_in_order<First, First>);
    static_assert(!lockable_in_order<util::Guarded<int>>); // an unranked table has no place in the order

    First first(1);
    Second second("a");
    Fourth fourth(4);
    {
        auto [a, b, d] = util::lock_in_order(first, second, fourth);
        a += 10;
        b += "b";
        d = a + 1;
    }
    // Released: each table can be taken again, alone and in order.
    EXPECT_EQ(first.snapshot(), 11);
    EXPECT_EQ(second.snapshot(), "ab");
    EXPECT_EQ(fourth.snapshot(), 12);
}

#ifndef NDEBUG
TEST(GuardedDeathTest, ASetThenAnEarlierTableStopsADebugBuild)
{
    util::Guarded<int, 1> first;
    util::Guarded<int, 2> second;
    util::Guarded<int, 3> third;
    EXPECT_DEATH(
        {
            auto held = util::lock_in_order(second, third);
            auto a = first.lock();
        },
        "lock order violated");
}

TEST(GuardedDeathTest, TakingTablesOutOfOrderStopsADebugBuild)
{
    util::Guarded<int, 1> first;
    util::Guarded<int, 2> second;
    {
        auto a = first.lock();
        auto b = second.lock(); // in order: fine
    }
    EXPECT_DEATH(
        {
            auto b = second.lock();
            auto a = first.lock();
        },
        "lock order violated");
}
#endif

} // namespace
