/*
 * Checks that half-written import files do not outlive the import that made them. While imports
 * run, FolderHolds keeps a record of their folders in the data folder; after a kill, the next
 * start reads that record to know where to clean up. An orderly quit takes another path: it
 * removes the temporary files of the running process and lets no new ones begin.
 */
#include "services/import/partial_copies.hpp"
#include "support/child_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/json.hpp"
#include "util/open_folder.hpp"
#include "util/own_temp.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace services::import;
using testing_support::files_in;
using testing_support::read_text;
using testing_support::TestApp;
using testing_support::write_text;

// The folders the record in the data folder names; none without a record.
std::optional<std::vector<std::string>> recorded(TestApp& t)
{
    // A missing record and a record with an empty list are different answers here: the first gives
    // nullopt, the second an empty vector.
    fs::path record = *t->paths().app_data / k_import_folders_record;
    if (!fs::exists(record)) {
        return std::nullopt;
    }
    auto json = util::parse_json_strict(read_text(record));
    EXPECT_TRUE(json && json->is_array());
    std::vector<std::string> folders;
    for (const auto& folder : *json) {
        folders.push_back(folder.get<std::string>());
    }
    return folders;
}

TEST(PartialCopies, TheFoldersOfTheRunningImportsAreRecordedUntilTheLastOfThemEnds)
{
    TestApp t;
    fs::path raw = t.home / "Dropbox/Shoots/1 Main St/RAW";
    fs::path clips = t.home / "Dropbox/Shoots/1 Main St/Clips";
    EXPECT_FALSE(recorded(t));
    {
        FolderHolds first(*t);
        first.hold(raw);
        first.hold(clips);
        {
            FolderHolds second(*t);
            second.hold(raw);
            // RAW is now held twice but listed once, and the list is sorted, with Clips first
            // although RAW was held first.
            EXPECT_EQ(recorded(t), (std::vector<std::string>{clips.string(), raw.string()}));
        }
        // The first run still writes into both.
        EXPECT_EQ(recorded(t), (std::vector<std::string>{clips.string(), raw.string()}));
    }
    EXPECT_FALSE(recorded(t));
}

TEST(PartialCopies, TheNextStartRemovesOnlyThisMachinesLeftoversOfEndedProcessesInTheRecordedFolders)
{
    TestApp t;
    fs::path raw = t.home / "Dropbox/Shoots/1 Main St/RAW";
    fs::path other = t.home / "Dropbox/Shoots/2 Oak Ave/RAW";
    std::string host = util::host_tag();
    pid_t gone = testing_support::ended_process_id();
    std::vector<std::string> left = {fmt::format(".palomex-{}-{}-0.part", host, gone),
                                     fmt::format(".palomex-routes.json.{}-{}-1.tmp", host, gone)};
    // Each of these fails one condition for removal: the first is a plain photo, the second
    // carries another machine's tag, and the third belongs to this process, which is still
    // running.
    std::vector<std::string> kept = {"IMG_0001.CR3", fmt::format(".palomex-othermac-{}-0.part", gone),
                                     fmt::format(".palomex-{}-{}-2.part", host, ::getpid())};
    for (const auto& name : left) {
        write_text(raw / name, "cut short");
        // A folder no import of the killed process wrote into is not looked at.
        write_text(other / name, "not recorded");
    }
    for (const auto& name : kept) {
        write_text(raw / name, "kept");
    }
    // Written by hand, as a killed process would have left it. The second folder does not exist
    // and must not stop the cleanup of the first.
    write_text(*t->paths().app_data / k_import_folders_record,
               util::dump_json(util::Json::array({raw.string(), (t.home / "gone").string()})));

    EXPECT_EQ(remove_partial_copies_left_behind(*t), 2u);
    std::vector<std::string> expected = kept;
    // Brings the names into the order files_in gives: the dot sorts before I, so IMG_0001.CR3
    // moves from first to last.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(raw), expected);
    EXPECT_EQ(files_in(other).size(), 2u);
    EXPECT_FALSE(recorded(t));
    EXPECT_EQ(remove_partial_copies_left_behind(*t), 0u);
}

TEST(PartialCopies, AQuitRemovesWhatTheRunningImportsAreWritingAndTheyWriteNoMore)
{
    TestApp t;
    fs::path raw = t.home / "Dropbox/Shoots/1 Main St/RAW";
    fs::create_directories(raw);
    // Opening the folder with import_temp_files ties its temporary files to this app, which is how
    // the quit below can find them without any FolderHolds or record.
    auto folder = util::OpenFolder::open_inside(raw, t.home / "Dropbox", import_temp_files(*t));
    ASSERT_TRUE(folder) << folder.error();
    auto copying = folder->create_temp(util::own_part_name(), util::RecordAccess::as_umask_allows);
    ASSERT_TRUE(copying) << copying.error();
    // Shows that the file is really there, so that the empty folder after the quit proves a
    // removal. The copying object is still alive then, so its own end cannot be the cause.
    ASSERT_EQ(files_in(raw).size(), 1u);

    remove_partial_copies_for_exit(*t);
    EXPECT_TRUE(files_in(raw).empty());
    // The folder was opened before the quit, yet it too must refuse, or a running import could
    // leave a new partial file behind the cleanup.
    auto next = folder->create_temp(util::own_part_name(), util::RecordAccess::as_umask_allows);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), util::OwnTempFiles::k_ending_text);
    EXPECT_TRUE(files_in(raw).empty());
}

} // namespace
