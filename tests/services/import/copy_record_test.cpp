/*
 * Checks how copies are remembered between imports. The text form of the record is written and
 * read back, then malformed texts are refused. Next, the mark taken from a card file is shown to
 * depend on the file's two ends. Last, a record is loaded, noted into, saved and loaded again, and
 * the reloaded one has to judge the same copy. A judgement needs both sides to match what was
 * noted: the copy's path, times and birth time, and the card file's mark.
 */
#include "services/import/copy_record.hpp"
#include "support/temp_dir.hpp"
#include "util/open_folder.hpp"
#include "util/own_temp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace services::import;
using testing_support::TempDir;
using testing_support::write_text;

// The right shape for a digest in the record: 64 lowercase hex digits. The same length in "A" or
// one digit fewer is refused below.
const std::string k_digest(64, 'a');

std::optional<CardMark> mark_of(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    // The mark is computed from the descriptor that was just measured, so size, time and bytes all
    // belong to one file even if the name changes hands.
    auto mark = card_mark(fd, st);
    ::close(fd);
    return mark;
}

TEST(CopiesRecordText, ReadsBackWhatItWritesAndAnythingElseAsNoRecord)
{
    std::map<std::string, OwnCopy> copies = {
        {"IMG_0001.CR3",
         {{6'500'000, 1'700'000'000'000'000'000, k_digest}, 42, 1'800'000'000'000'000'001, 5}},
        // Blanks, "%", a line break and bytes that are not UTF-8 survive the trip.
        {"../Clips/a b %20\nc\xff.MOV", {{1, -2'000'000'000, k_digest}, 7, 0, -1}},
    };
    std::string text = copies_record_text(copies);
    // The nested find cuts the text after its second line end, leaving the header and the first
    // row. "../Clips" comes first because the map sorts "." before "I". In the name only "%" and
    // the line break are escaped, so "%20\n" becomes "%2520%0A"; blanks can stay because the name
    // is the last field.
    EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
              "palomex copies 1\n1 -2000000000 " + k_digest + " 7 0 -1 ../Clips/a b %2520%0Ac\xff.MOV\n");
    auto read = parse_copies_record(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, copies);

    // A well-formed row. The wrong texts below each spoil one thing about it or about the header,
    // so a refusal can be traced to that one rule.
    std::string line = "5 6 " + k_digest + " 7 8 9 IMG.CR3\n";
    const std::string bad[] = {
        "",
        "palomex copies 2\n" + line,
        "palomex copies 1\n" + line.substr(0, line.size() - 1), // no line end
        "palomex copies 1\n" + line + line,                     // one name twice
        "palomex copies 1\n\n",
        "palomex copies 1\n5 6 " + k_digest + " 7 8 IMG.CR3\n", // a field short
        "palomex copies 1\n+5 6 " + k_digest + " 7 8 9 IMG.CR3\n",
        "palomex copies 1\n05 6 " + k_digest + " 7 8 9 IMG.CR3\n",
        "palomex copies 1\n-5 6 " + k_digest + " 7 8 9 IMG.CR3\n", // a size below 0
        "palomex copies 1\n5 6 " + std::string(64, 'A') + " 7 8 9 IMG.CR3\n",
        "palomex copies 1\n5 6 " + std::string(63, 'a') + " 7 8 9 IMG.CR3\n",
        "palomex copies 1\n5 6 " + k_digest + " 7 8 99999999999999999999 IMG.CR3\n",
        "palomex copies 1\n5 6 " + k_digest + " 7 8 9 IMG%2.CR3\n",
        "palomex copies 1\n5 6 " + k_digest + " 7 8 9 IMG\t.CR3\n",
        "palomex copies 1\n5 6 " + k_digest + " 7 8 9 \n",
        "palomex copies 1\n5 6 " + k_digest + " 7 8 9 %00\n",
    };
    for (const auto& wrong : bad) {
        EXPECT_FALSE(parse_copies_record(wrong)) << wrong;
    }
}

TEST(CardMarks, TellFilesApartByTheirFirstAndLastBlocksAndTime)
{
    TempDir dir;
    // All four big files have 300,000 bytes, so size cannot tell them apart. The changed byte sits
    // at 150,000 (the middle), at 10, or 10 bytes before the end.
    std::string big(300'000, 'r');
    std::string middle = big;
    middle[150'000] = 'x';
    std::string head = big;
    head[10] = 'x';
    std::string tail = big;
    tail[299'990] = 'x';
    write_text(dir / "big", big);
    write_text(dir / "middle", middle);
    write_text(dir / "head", head);
    write_text(dir / "tail", tail);
    write_text(dir / "small", "small file");
    write_text(dir / "small2", "small fil3");
    auto base = mark_of(dir / "big");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->size, 300'000);
    EXPECT_EQ(base->digest.size(), 64u);
    // Only the two ends are read: a change in between goes unseen, one at either end does not.
    EXPECT_EQ(mark_of(dir / "middle")->digest, base->digest);
    EXPECT_NE(mark_of(dir / "head")->digest, base->digest);
    EXPECT_NE(mark_of(dir / "tail")->digest, base->digest);
    // Both files have ten bytes and differ only in the last one, so a file shorter than a block
    // must still be read to its end.
    EXPECT_NE(mark_of(dir / "small")->digest, mark_of(dir / "small2")->digest);
}

TEST(CopiesRecord, KnowsOnlyTheUntouchedCopiesItNotedAndKeepsThemOnDisk)
{
    TempDir dir;
    fs::path raw = dir / "RAW";
    fs::create_directories(raw);
    write_text(raw / "IMG_1.CR3", "copy");
    write_text(dir / "card.CR3", "copy");
    auto card = mark_of(dir / "card.CR3");
    ASSERT_TRUE(card);
    util::OwnTempFiles temps;
    auto folder = util::OpenFolder::open(raw, temps);
    ASSERT_TRUE(folder) << folder.error();
    auto found = [&](const std::string& name) {
        FoundCopy copy{raw / name, {}, folder->birth_ns(name)};
        EXPECT_TRUE(folder->stat_entry(name, copy.st)) << name;
        return copy;
    };
    FoundCopy copy = found("IMG_1.CR3");

    auto record = CopiesRecord::load(raw);
    // Nothing has been noted yet, so even a copy with equal bytes is unknown: judging goes by the
    // record, not by the content.
    EXPECT_EQ(record.judge(copy, *card), KnownCopy::unknown);
    record.note(copy, *card);
    ASSERT_TRUE(record.save(*folder));
    EXPECT_TRUE(fs::is_regular_file(raw / copies_record_name()));

    auto loaded = CopiesRecord::load(raw);
    EXPECT_EQ(loaded.judge(copy, *card), KnownCopy::same);
    CardMark other = *card;
    // Size and time still match what was noted, so the digest alone turns the answer into a
    // definite "different".
    other.digest = k_digest;
    EXPECT_EQ(loaded.judge(copy, other), KnownCopy::different);
    CardMark later = *card;
    later.mtime_ns += 1;
    // A card file with another time gives "unknown" and not "different", which leaves the decision
    // to a comparison of the bytes.
    EXPECT_EQ(loaded.judge(copy, later), KnownCopy::unknown);
    FoundCopy touched = copy;
    touched.st.st_mtim.tv_nsec += 1;
    EXPECT_EQ(loaded.judge(touched, *card), KnownCopy::unknown);
    FoundCopy remade = copy;
    remade.birth_ns += 1;
    EXPECT_EQ(loaded.judge(remade, *card), KnownCopy::unknown);
    FoundCopy elsewhere = copy;
    elsewhere.path = raw / "IMG_2.CR3";
    EXPECT_EQ(loaded.judge(elsewhere, *card), KnownCopy::unknown);

    // A record that does not read whole is no record.
    write_text(raw / copies_record_name(), "palomex copies 1\nbroken\n");
    // The header is right and the file exists, so the empty result comes from the one bad row
    // discarding the whole record.
    EXPECT_TRUE(CopiesRecord::load(raw).copies().empty());
}

} // namespace
