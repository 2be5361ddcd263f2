#include "services/import/copy_record.hpp"
#include "services/import/file_copy.hpp"
#include "support/media_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "util/open_folder.hpp"
#include "util/own_temp.hpp"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace services::import;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

// The folder held open as an import holds it.
util::OpenFolder opened(const fs::path& folder)
{
    static util::OwnTempFiles temps;
    auto open = util::OpenFolder::open(folder, temps);
    EXPECT_TRUE(open) << open.error();
    return std::move(*open);
}

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileCopy, NumberedNamesKeepTheExtension)
{
    struct Case {
        std::string name;
        unsigned n;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{{"IMG_0001.CR3", 1, "IMG_0001.CR3"},
                                           {"IMG_0001.CR3", 2, "IMG_0001 (2).CR3"},
                                           {"a.b.CR3", 3, "a.b (3).CR3"},
                                           {".hidden", 2, ".hidden (2)"},
                                           {"noext", 2, "noext (2)"}}) {
        EXPECT_EQ(numbered_name(c.name, c.n), c.expected) << c.name;
    }
    for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
        EXPECT_FALSE(plain_file_name(bad)) << bad;
    }
    EXPECT_FALSE(plain_file_name(std::string("a\0b", 3)));
    EXPECT_TRUE(plain_file_name("IMG 1 (2).CR3"));
}

TEST(FileCopy, NeverReplacesADifferentFileAndFindsItsOwnCopies)
{
    TempDir dir;
    fs::path card = dir / "card";
    fs::path raw = dir / "RAW";
    fs::create_directories(raw);
    write_text(card / "one/IMG_0001.CR3", "first camera");
    write_text(card / "two/IMG_0001.CR3", "other camera"); // same size, other bytes
    testing_support::set_mtime(card / "one/IMG_0001.CR3", 1'700'000'000, 5);
    testing_support::set_mtime(card / "two/IMG_0001.CR3", 1'700'000'002, 0);

    auto first = place_file(card / "one/IMG_0001.CR3", opened(raw), "IMG_0001.CR3");
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->copied);
    EXPECT_EQ(first->name, "IMG_0001.CR3");
    struct stat st {};
    ASSERT_EQ(::stat((raw / "IMG_0001.CR3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 5);

    // Same name and size, other content: a copy of its own, not a skip.
    auto second = place_file(card / "two/IMG_0001.CR3", opened(raw), "IMG_0001.CR3");
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->copied);
    EXPECT_EQ(second->name, "IMG_0001 (2).CR3");
    EXPECT_EQ(read_text(raw / "IMG_0001.CR3"), "first camera");
    EXPECT_EQ(read_text(raw / "IMG_0001 (2).CR3"), "other camera");

    // Importing both again finds them where they went.
    for (const char* which : {"one", "two"}) {
        auto again = place_file(card / which / "IMG_0001.CR3", opened(raw), "IMG_0001.CR3");
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->copied) << which;
    }
    EXPECT_EQ(second->name, place_file(card / "two/IMG_0001.CR3", opened(raw), "IMG_0001.CR3")->name);

    // A copy made by other means (another time) with the same bytes counts as present.
    write_text(card / "three/IMG_0002.CR3", "same bytes");
    write_text(raw / "IMG_0002.CR3", "same bytes");
    auto present = place_file(card / "three/IMG_0002.CR3", opened(raw), "IMG_0002.CR3");
    ASSERT_TRUE(present);
    EXPECT_FALSE(present->copied);
    EXPECT_EQ(names_in(raw), (std::vector<std::string>{"IMG_0001 (2).CR3", "IMG_0001.CR3", "IMG_0002.CR3"}));
}

TEST(FileCopy, AFailedCopyLeavesNothingUnderAnyName)
{
    TempDir dir;
    fs::path raw = dir / "RAW";
    fs::create_directories(raw);
    auto vanished = place_file(dir / "card/gone.CR3", opened(raw), "gone.CR3");
    ASSERT_FALSE(vanished);
    EXPECT_EQ(vanished.error(), "No such file or directory");
    // A folder that refuses writing (only when this test is not run with the power to ignore it).
    if (::geteuid() != 0) {
        write_text(dir / "card/IMG.CR3", "x");
        fs::permissions(raw, fs::perms::owner_read | fs::perms::owner_exec);
        auto refused = place_file(dir / "card/IMG.CR3", opened(raw), "IMG.CR3");
        fs::permissions(raw, fs::perms::owner_all);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Permission denied");
    }
    EXPECT_TRUE(names_in(raw).empty());
    // A folder is not a file to copy.
    fs::create_directories(dir / "card/folder.CR3");
    EXPECT_FALSE(place_file(dir / "card/folder.CR3", opened(raw), "folder.CR3"));
    EXPECT_TRUE(names_in(raw).empty());
}

// A card file that has become a link or a FIFO since the scan is refused at once: nothing from
// where the link leads is copied into the shoot, and the import never waits on the FIFO.
TEST(FileCopy, ACardFileThatIsNoLongerARegularFileIsRefusedAtOnce)
{
    TempDir dir;
    fs::path raw = dir / "RAW";
    fs::create_directories(raw);
    write_text(dir / "outside/secret.CR3", "not the card's");
    fs::create_directories(dir / "card");
    fs::create_symlink(dir / "outside/secret.CR3", dir / "card/IMG_0001.CR3");
    ASSERT_EQ(::mkfifo((dir / "card/IMG_0002.CR3").c_str(), 0600), 0);
    for (const char* name : {"IMG_0001.CR3", "IMG_0002.CR3"}) {
        auto placing = std::async(std::launch::async,
                                  [&] { return place_file(dir / "card" / name, opened(raw), name); });
        bool waited = placing.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
        while (placing.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            int writer = ::open((dir / "card" / name).c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                ::close(writer);
            }
        }
        auto placed = placing.get();
        EXPECT_FALSE(waited) << name;
        EXPECT_FALSE(placed) << name;
    }
    EXPECT_TRUE(names_in(raw).empty());
}

TEST(FileCopy, PulledFilesArePlacedTheSameWay)
{
    TempDir dir;
    fs::path clips = dir / "Clips";
    fs::create_directories(clips);
    auto pulled = [&](const std::string& bytes) {
        std::string temp = util::own_part_name();
        write_text(clips / temp, bytes);
        return temp;
    };
    auto a = publish_pulled(pulled("movie"), opened(clips), "IMG_1.MOV");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->copied);
    auto again = publish_pulled(pulled("movie"), opened(clips), "IMG_1.MOV");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->copied);
    auto other = publish_pulled(pulled("other"), opened(clips), "IMG_1.MOV");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->name, "IMG_1 (2).MOV");
    EXPECT_EQ(names_in(clips), (std::vector<std::string>{"IMG_1 (2).MOV", "IMG_1.MOV"}));
    EXPECT_TRUE(opened(clips).sync());
}

// Writes `bytes` over part of a file without changing its size, inode or modification time.
void file_copy_rewrite_in_place(const fs::path& path, std::size_t offset, std::string_view bytes)
{
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    testing_support::set_mtime(path, before.st_mtim.tv_sec, before.st_mtim.tv_nsec);
}

TEST(FileCopy, SameNameSizeAndTimeIsNeverEnoughButOurRecordedCopyIsKnownUnread)
{
    TempDir dir;
    fs::path raw = dir / "RAW";
    fs::create_directories(raw);
    // Two bodies numbering alike within one FAT time step, uncompressed, so of one size; the
    // frames differ only past the first 64 KiB, as two frames of one scene do.
    std::string frame(300'000, 'r');
    std::string other = frame;
    other[200'000] = 'g';
    write_text(dir / "card1/IMG_0001.DNG", frame);
    write_text(dir / "card2/IMG_0001.DNG", other);
    for (const char* card : {"card1", "card2"}) {
        testing_support::set_mtime(dir / card / "IMG_0001.DNG", 1'700'000'000);
    }
    auto record = CopiesRecord::load(raw);
    auto first = place_file(dir / "card1/IMG_0001.DNG", opened(raw), "IMG_0001.DNG", &record);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->copied);
    ASSERT_TRUE(record.save(opened(raw)));

    // Without the record (a copy not known to be ours) the bytes decide: the other frame is
    // copied under a name of its own.
    auto unknown = place_file(dir / "card2/IMG_0001.DNG", opened(raw), "IMG_0001.DNG");
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_TRUE(unknown->copied);
    EXPECT_EQ(unknown->name, "IMG_0001 (2).DNG");
    EXPECT_EQ(read_text(raw / "IMG_0001 (2).DNG"), other);
    fs::remove(raw / "IMG_0001 (2).DNG");

    // With it: our copy of the first card's frame is known without being read. Its middle is
    // changed here behind the record's back, which only a reading would notice.
    record = CopiesRecord::load(raw);
    file_copy_rewrite_in_place(raw / "IMG_0001.DNG", 150'000, "unread");
    auto again = place_file(dir / "card1/IMG_0001.DNG", opened(raw), "IMG_0001.DNG", &record);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->copied);
    EXPECT_EQ(again->name, "IMG_0001.DNG");
    // A card file whose last block differs is known to be another frame, and is copied.
    std::string last = frame;
    last.back() = 'x';
    write_text(dir / "card3/IMG_0001.DNG", last);
    testing_support::set_mtime(dir / "card3/IMG_0001.DNG", 1'700'000'000);
    auto third = place_file(dir / "card3/IMG_0001.DNG", opened(raw), "IMG_0001.DNG", &record);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->copied);
    EXPECT_EQ(third->name, "IMG_0001 (2).DNG");

    // A stranger's file put in place of our copy (another file, same size and time) is no
    // longer ours: it is compared, found different, and kept.
    fs::remove(raw / "IMG_0001.DNG");
    write_text(raw / "IMG_0001.DNG", other);
    testing_support::set_mtime(raw / "IMG_0001.DNG", 1'700'000'000);
    auto stranger = place_file(dir / "card1/IMG_0001.DNG", opened(raw), "IMG_0001.DNG", &record);
    ASSERT_TRUE(stranger);
    EXPECT_TRUE(stranger->copied);
    EXPECT_EQ(stranger->name, "IMG_0001 (3).DNG");
    EXPECT_EQ(read_text(raw / "IMG_0001.DNG"), other);
    EXPECT_EQ(read_text(raw / "IMG_0001 (3).DNG"), frame);
}

TEST(FileCopy, ASourceThatReadsLongerThanItsSizeIsNotPlaced)
{
    TempDir dir;
    fs::path raw = dir / "RAW";
    fs::create_directories(raw);
    // The system's status file says it is empty and reads as many lines: a card file that grew
    // while it was copied looks the same.
    auto placed = place_file("/proc/self/status", opened(raw), "status");
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), k_changed_while_read);
    EXPECT_TRUE(names_in(raw).empty());
}

} // namespace
