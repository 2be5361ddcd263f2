/*
 * Checks the file helpers and the lock wrapper against real files and real locks. The file tests
 * plant links, pipes and oversized files in a temporary folder, then look at what was written,
 * what was left alone and which permissions resulted. The lock tests check the order of ranks
 * twice: at compile time for sets taken together, and in debug builds at run time for locks taken
 * one after another.
 */
#include "support/temp_dir.hpp"
#include "util/file.hpp"
#include "util/guarded.hpp"
#include "util/own_temp.hpp"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

TEST(WriteRecordAtomic, ReplacesWholeAndLeavesNoTemporary)
{
    TempDir dir;
    // The folder "sub" doesn't exist yet, so the first write must also make it.
    auto record = dir / "sub" / "jobs.json";
    ASSERT_TRUE(util::write_record_atomic(record, "[1]"));
    ASSERT_TRUE(util::write_record_atomic(record, "[2]"));
    EXPECT_EQ(testing_support::read_text(record), "[2]");
    // The folder must list the record alone; a leftover temporary file would show up as a second
    // name.
    EXPECT_EQ(testing_support::files_in(dir / "sub"), std::vector<std::string>{"jobs.json"});
}

// In a shared folder somebody else could put a link where the temporary file goes; writing through
// it would overwrite the link's target.
TEST(WriteRecordAtomic, NeverWritesThroughALinkPlantedWhereItsTemporaryFileCouldGo)
{
    TempDir dir;
    auto victim = dir / "victim.txt";
    testing_support::write_text(victim, "precious");
    auto record = dir / "shared" / ".palomex-routes.json";
    fs::create_directories(record.parent_path());
    // The old fixed name, and the next fresh names this process would take.
    std::vector<fs::path> planted = {record.string() + ".tmp"};
    for (int n = 0; n < 3; ++n) {
        planted.push_back(util::own_temp_sibling(record));
    }
    for (const auto& link : planted) {
        fs::create_symlink(victim, link);
    }
    ASSERT_TRUE(util::write_record_atomic(record, "{}", util::RecordAccess::as_umask_allows));
    // Every planted link points at this file, so a write through one of them would change its
    // text.
    EXPECT_EQ(testing_support::read_text(victim), "precious");
    EXPECT_EQ(testing_support::read_text(record), "{}");
    EXPECT_FALSE(fs::is_symlink(record));
    for (const auto& link : planted) {
        // The links must still be there as well: the writer may neither replace nor delete what it
        // didn't make.
        EXPECT_TRUE(fs::is_symlink(link)) << link;
    }
}

TEST(ReadRecordBounded, ReadsOnlyARegularFileOfAtMostItsSizeWithoutFollowingOrWaiting)
{
    TempDir dir;
    testing_support::write_text(dir / "record", "12345678");
    fs::create_symlink(dir / "record", dir / "link");
    // Opening a pipe for reading normally blocks until a writer comes, so a reader that doesn't
    // guard against this would hang the test here.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir / "folder");
    testing_support::write_text(dir / "huge", "x");
    // Growing the file sets its size to 1 GiB without writing the data, so the case is quick to
    // set up.
    fs::resize_file(dir / "huge", std::uintmax_t{1} << 30);
    struct Case {
        std::string name;
        std::size_t cap;
        std::optional<std::string> text;
        std::string error;
    };
    // The limit is inclusive: the 8-byte record passes with a cap of 8 and fails with 7. The link
    // fails although its target is a readable file within the cap, and 1 << 20 is the 1048576 in
    // the message.
    const Case cases[] = {
        {"record", 8, "12345678", ""},
        {"record", 7, std::nullopt, "larger than 7 bytes"},
        {"link", 100, std::nullopt, "Too many levels of symbolic links"},
        {"fifo", 100, std::nullopt, "not a regular file"},
        {"folder", 100, std::nullopt, "not a regular file"},
        {"huge", 1 << 20, std::nullopt, "larger than 1048576 bytes"},
        {"missing", 100, std::nullopt, "No such file or directory"},
    };
    for (const auto& c : cases) {
        auto read = util::read_record_bounded(dir / c.name, c.cap);
        // Stops at a mismatch, because the lines below read either the value or the error, and
        // only one of them exists.
        ASSERT_EQ(read.has_value(), c.text.has_value()) << c.name;
        if (read) {
            EXPECT_EQ(*read, *c.text);
        } else {
            EXPECT_EQ(read.error(), c.error) << c.name;
        }
    }
}

// Both folders on the way are checked, not just the innermost, since each is made by the write. No
// access argument is given, so this is the default, unlike the as_umask_allows used above.
TEST(WriteRecordAtomic, RecordsAndTheFoldersMadeForThemAreOwnerOnly)
{
    TempDir dir;
    auto record = dir / "made" / "sub" / "jobs.json";
    ASSERT_TRUE(util::write_record_atomic(record, "[1]"));
    struct stat st {};
    for (const auto& [path, mode] :
         {std::pair{record, 0600u}, {dir / "made", 0700u}, {dir / "made" / "sub", 0700u}}) {
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask keeps the nine permission bits and drops the file type that st_mode also holds.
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
    // The link itself was replaced by a regular file; its old target is no longer involved.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(testing_support::read_text(target), "{}");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PathText, ReplacesInvalidUtf8)
{
    // The byte FF can't occur in UTF-8, so it becomes the replacement character U+FFFD, whose
    // three bytes are EF BF BD. Valid text, as in the next check, passes unchanged.
    EXPECT_EQ(util::path_text(fs::path("/a/\xff.cr2")), "/a/\xEF\xBF\xBD.cr2");
    EXPECT_EQ(util::to_valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
    // Neither byte is valid on its own, so each gets its own replacement character; decoding the
    // pair as a slash would let a path separator slip in.
    EXPECT_EQ(util::to_valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD"); // overlong "/"
}

TEST(FolderFailure, SaysTheCommonCausesInPlainWordsAndTheRestInTheSystemsOwn)
{
    struct Case {
        int error;
        const char* why;
    };
    // ENOTDIR and EEXIST share one sentence, as both mean that a file is in the way. EIO stands
    // for the codes without a sentence of their own, which fall back to the system's text.
    const Case cases[] = {
        {ENOTDIR, "a file has the name of the folder or of a folder it goes in"},
        {EEXIST, "a file has the name of the folder or of a folder it goes in"},
        {EACCES, "Palomex isn't allowed to write there"},
        {ENOSPC, "the disk is full"},
        {EROFS, "that disk can only be read"},
        {ENOENT, "a folder it goes in isn't there"},
        {EIO, "input/output error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::folder_failure("/media/work/Shoots/12 Oak St/RAW",
                                       std::error_code(c.error, std::generic_category())),
                  std::string("Couldn't make the folder /media/work/Shoots/12 Oak St/RAW: ") + c.why)
            << c.error;
    }
}

TEST(Guarded, HandleGivesAccessUnderTheLock)
{
    util::Guarded<int> value(1);
    {
        auto h = value.lock();
        *h = 5;
    }
    // Reading takes the lock again, so the handle must have released it at the end of the block
    // above.
    EXPECT_EQ(value.snapshot(), 5);
}

// Turns "does this call compile" into a value, so the test below can assert that a wrong order is
// rejected without breaking the build.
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
    // Ranks must rise strictly but may have gaps: 1, 2, 4 is accepted, while 1, 4, 2 is not, and
    // neither is 1, 1, so two tables of equal rank can't be taken together.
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
        // The names give access to the guarded values themselves: a becomes 1 + 10 = 11, b becomes
        // "ab" and d becomes 11 + 1 = 12, as the snapshots show after the release.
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
// Built only without NDEBUG, since the check that aborts is expected in debug builds. Taking the
// tables one by one is beyond the compile-time check, so the rank has to be compared at run time.
TEST(GuardedDeathTest, ASetThenAnEarlierTableStopsADebugBuild)
{
    util::Guarded<int, 1> first;
    util::Guarded<int, 2> second;
    util::Guarded<int, 3> third;
    // The block runs in a child process, so the locks held at the abort don't stay held in the
    // test itself. Ranks 2 and 3 are held when rank 1 is asked for.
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
        // The right order must pass first, which shows that the abort below comes from the order
        // and not from holding two tables. Both locks are released at the brace.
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
