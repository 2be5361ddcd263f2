/*
 * Checks the names given to a process's temporary files and the sweep that deletes the ones ended
 * processes left behind. The first test makes names, parses them back, then gives the parser
 * hand-written names that are right or nearly right. The second fills a folder with files whose
 * names carry different hosts and process ids, sweeps it once and compares what is left with a
 * table. It reads process states from /proc, so it needs a system that has one.
 */
#include "support/child_program.hpp"
#include "support/media_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "util/own_temp.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

TEST(OwnTempNames, NameThisMachineAndProcessAndNothingElseReadsAsOne)
{
    std::string host = util::host_tag();
    ASSERT_FALSE(host.empty());
    // A dash or dot in the tag would blur the name's own separators:
    // ".palomex-mac.local-12-0.part" is refused below.
    EXPECT_EQ(host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"),
              std::string::npos);
    fs::path part = util::own_part_file("/shoot/RAW");
    fs::path temp = util::own_temp_sibling("/shoot/RAW/.palomex-routes.json");
    // A second call for the same folder must give another name, so that two writes of one process
    // do not share a file.
    EXPECT_NE(util::own_part_file("/shoot/RAW"), part);
    EXPECT_EQ(part.parent_path(), "/shoot/RAW");
    EXPECT_TRUE(temp.filename().string().starts_with(".palomex-routes.json.")) << temp;
    for (const auto& name : {part.filename().string(), temp.filename().string()}) {
        auto writer = util::parse_own_temp_name(name);
        ASSERT_TRUE(writer) << name;
        EXPECT_EQ(writer->host, host);
        EXPECT_EQ(writer->pid, ::getpid());
    }

    struct Case {
        std::string name;
        std::optional<std::string> host;
    };
    // The fields are host, process id and a further number. "jobs.json.mac-7-3.tmp" gives host
    // "mac" and id 7; an id of "x" or 0 is refused, and so is a name with more text after ".tmp".
    const Case cases[] = {
        {".palomex-Alices_Mac-12-0.part", "Alices_Mac"},
        {"jobs.json.mac-7-3.tmp", "mac"},
        {".palomex-12-0.part", std::nullopt}, // the old form, without a host
        {".palomex-routes.json.tmp", std::nullopt},
        {".palomex-mac-x-0.part", std::nullopt},
        {".palomex-mac-0-0.part", std::nullopt},
        {".palomex-mac.local-12-0.part", std::nullopt},
        {"IMG_0001.CR3", std::nullopt},
        {"a.mac-12-1.tmp.bak", std::nullopt},
    };
    for (const auto& c : cases) {
        auto writer = util::parse_own_temp_name(c.name);
        EXPECT_EQ(writer ? std::optional<std::string>(writer->host) : std::nullopt, c.host) << c.name;
    }
}

TEST(OwnTempFiles, OnlyThisMachinesFilesOfProcessesThatAreGoneAreRemoved)
{
    TempDir dir;
    std::string host = util::host_tag();
    pid_t gone = testing_support::ended_process_id();
    // Ended but not yet reaped, as a program killed hard can be for a while.
    pid_t unreaped = ::fork();
    ASSERT_GE(unreaped, 0);
    if (unreaped == 0) {
        ::_exit(0);
    }
    // The command name stands in parentheses and may hold spaces or a ")" itself, so the search
    // starts from the last one. In "12 (a) b) Z 1" the state is two characters after it: "Z".
    auto state_of = [](pid_t pid) {
        std::string stat = testing_support::read_text(fmt::format("/proc/{}/stat", pid));
        return stat.substr(stat.rfind(')') + 2, 1);
    };
    // Waits at most 1000 times 10 ms, about 10 seconds, for the child to become a zombie.
    for (int i = 0; i < 1000 && state_of(unreaped) != "Z"; ++i) {
        ::usleep(10'000);
    }
    EXPECT_EQ(state_of(unreaped), "Z");
    struct Case {
        std::string name;
        bool removed;
    };
    std::vector<Case> cases = {
        {fmt::format(".palomex-{}-{}-0.part", host, gone), true},
        {fmt::format(".palomex-routes.json.{}-{}-1.tmp", host, gone), true},
        {fmt::format("jobs.json.{}-{}-2.tmp", host, gone), true},
        {fmt::format(".palomex-{}-{}-6.part", host, unreaped), true},
        // A process of that id runs, but it started long after the file was written.
        {fmt::format(".palomex-{}-1-0.part", host), true},
        // This process's own, written while it runs.
        {fmt::format(".palomex-{}-{}-0.part", host, ::getpid()), false},
        {fmt::format(".palomex-othermac-{}-0.part", gone), false},
        {"IMG_0001.CR3", false},
    };
    for (const auto& c : cases) {
        testing_support::write_text(dir / c.name, "x");
    }
    // Index 4 is the file naming process 1, so the order of the table matters. Its old date is
    // what shows that the process now holding that id did not write it.
    testing_support::set_mtime(dir / cases[4].name, 946'684'800); // the year 2000
    // The name alone would make this stale, but it is a link, so the sweep has to leave it and its
    // target.
    fs::path link = dir / fmt::format(".palomex-{}-{}-5.part", host, gone);
    fs::create_symlink(dir / "IMG_0001.CR3", link);

    // Five entries are marked as removed; the link is not counted. The child is reaped after this
    // call, because reaping it earlier would turn the zombie case into a second case of a process
    // that is gone.
    EXPECT_EQ(util::remove_stale_own_temp_files(dir.path()), 5u);
    ::waitpid(unreaped, nullptr, 0);
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(util::remove_stale_own_temp_files(dir / "missing"), 0u);
}

} // namespace
