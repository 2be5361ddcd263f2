/*
 * Keeps a text record of the copies placed in a folder, so that a file found there can be judged
 * against a card's file without comparing the two in full. Loading parses the record into a map
 * from relative path to what was known of the copy and its source. A card file is reduced to a
 * mark, and judging first checks that the found copy is still the one noted, then compares the
 * marks. Noting updates the map in memory; nothing reaches the disk until the record is saved.
 */
#include "services/import/copy_record.hpp"

#include "services/updates/update_signature.hpp"
#include "util/file.hpp"
#include "util/open_folder.hpp"
#include "util/own_temp.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace services::import {

namespace {

// Compared byte for byte, newline included; a text that starts otherwise is refused whole.
constexpr std::string_view k_copies_header = "palomex copies 1\n";
constexpr std::size_t k_mark_block = 64 * 1024;
// Far above what a shoot's copies take (a line is about a hundred bytes).
constexpr std::size_t k_max_copies_record_bytes = 16u << 20;

// Before 1970 the seconds are negative while tv_nsec still counts upwards: -1 s and 500,000,000 ns
// give -500,000,000. That is why the record's times may carry a minus.
std::int64_t nanoseconds(const struct timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Appends to `out`, so that two calls can gather the head and tail of a file in one buffer. pread
// leaves the descriptor's own position alone. After a failure `out` keeps its enlarged size and
// must not be used.
bool read_block_at(int fd, std::int64_t offset, std::size_t length, std::string& out)
{
    std::size_t start = out.size();
    out.resize(start + length);
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd, out.data() + start + got, length - got, static_cast<off_t>(offset) + got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means that the file ended before `length` bytes, as when it shrank after its size
        // was taken.
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// A raw newline in a path would end its line early, and a raw "%" would read as an escape. Blanks
// stay as they are because the path is the last field. For example, "a%b" becomes "a%25b".
std::string escape_key(std::string_view key)
{
    std::string out;
    for (char c : key) {
        // Without the cast, bytes from 0x80 up, as in UTF-8 names, would be negative where char is
        // signed and count as control characters.
        auto byte = static_cast<unsigned char>(c);
        if (c == '%' || byte < 0x20 || byte == 0x7f) {
            out += fmt::format("%{:02X}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

// Takes capitals only, as escape_key writes them; "%0a" is refused.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

util::Result<std::string> unescape_key(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            return util::fail("a control character in a path");
        }
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: in "a%4" the "%" is at 1, and 3 < 3 fails. The
        // second digit is read only once the first has passed.
        int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        int low = high >= 0 ? hex_value(text[i + 2]) : -1;
        if (low < 0) {
            return util::fail("a broken escape in a path");
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // "%00" decodes to a NUL, which would cut the path short in system calls.
    if (out.empty() || out.find('\0') != std::string::npos) {
        return util::fail("an empty path");
    }
    return out;
}

// A decimal number written as the writer writes it: digits, a "-" first only where allowed,
// no leading zeros.
template <class Number> util::Result<Number> read_number(std::string_view text, bool may_be_negative)
{
    // Where no minus is allowed it stays in `digits`, and the digit check refuses it.
    std::string_view digits = text.starts_with('-') && may_be_negative ? text.substr(1) : text;
    bool plain = !digits.empty() &&
                 std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!plain || (digits.size() > 1 && digits.front() == '0') || text == "-0") {
        return util::fail(fmt::format("`{}` is no number", text));
    }
    Number value{};
    // Parses the whole text, minus included; 9223372036854775808 has only digits but does not fit
    // a signed 64-bit field.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return util::fail(fmt::format("`{}` is out of range", text));
    }
    return value;
}

bool lower_hex_digest(std::string_view text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Six fields each end at one blank, and all that follows is the path, so "RAW/a b.jpg" survives
// with its blank. The order must match copies_record_text.
util::Result<std::pair<std::string, OwnCopy>> parse_line(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (int i = 0; i < 6; ++i) {
        auto blank = line.find(' ', start);
        if (blank == std::string_view::npos) {
            return util::fail("a line with too few fields");
        }
        fields.push_back(line.substr(start, blank - start));
        start = blank + 1;
    }
    OwnCopy copy;
    copy.source.size = PALOMEX_TRY(read_number<std::int64_t>(fields[0], false));
    copy.source.mtime_ns = PALOMEX_TRY(read_number<std::int64_t>(fields[1], true));
    if (!lower_hex_digest(fields[2])) {
        return util::fail("a digest out of form");
    }
    copy.source.digest = std::string(fields[2]);
    copy.inode = PALOMEX_TRY(read_number<std::uint64_t>(fields[3], false));
    copy.birth_ns = PALOMEX_TRY(read_number<std::int64_t>(fields[4], true));
    copy.mtime_ns = PALOMEX_TRY(read_number<std::int64_t>(fields[5], true));
    std::string key = PALOMEX_TRY(unescape_key(line.substr(start)));
    return std::pair{std::move(key), std::move(copy)};
}

} // namespace

std::string copies_record_name()
{
    return ".palomex-copies-" + util::host_tag();
}

// Hashes at most the first and last 64 KiB, which keeps large clips cheap. A file of 200,000 bytes
// is read at 0 and at 134,464. A change between the blocks shows only through size or time. `st`
// must describe the file open as `fd`.
std::optional<CardMark> card_mark(int fd, const struct stat& st)
{
    CardMark mark;
    mark.size = static_cast<std::int64_t>(st.st_size);
    mark.mtime_ns = nanoseconds(st.st_mtim);
    std::string blocks;
    std::size_t size = static_cast<std::size_t>(st.st_size);
    // Up to 131,072 bytes two blocks would touch or overlap, so the file is read once, whole.
    if (size <= 2 * k_mark_block) {
        if (!read_block_at(fd, 0, size, blocks)) {
            return std::nullopt;
        }
    } else if (!read_block_at(fd, 0, k_mark_block, blocks) ||
               !read_block_at(fd, mark.size - static_cast<std::int64_t>(k_mark_block), k_mark_block,
                              blocks)) {
        return std::nullopt;
    }
    mark.digest = updater::sha256_hex(blocks);
    return mark;
}

std::string copies_record_text(const std::map<std::string, OwnCopy>& copies)
{
    std::string text(k_copies_header);
    for (const auto& [key, copy] : copies) {
        text += fmt::format("{} {} {} {} {} {} {}\n", copy.source.size, copy.source.mtime_ns,
                            copy.source.digest, copy.inode, copy.birth_ns, copy.mtime_ns, escape_key(key));
    }
    return text;
}

// All or nothing: one bad line discards every entry, so a damaged record never answers for part of
// the files.
util::Result<std::map<std::string, OwnCopy>> parse_copies_record(std::string_view text)
{
    if (!text.starts_with(k_copies_header)) {
        return util::fail("no record of copies");
    }
    text.remove_prefix(k_copies_header.size());
    std::map<std::string, OwnCopy> copies;
    while (!text.empty()) {
        auto end = text.find('\n');
        // Each line is written with its newline, so a missing one means that the text was cut off.
        if (end == std::string_view::npos) {
            return util::fail("a line without its end");
        }
        auto [key, copy] = PALOMEX_TRY(parse_line(text.substr(0, end)));
        // Checked after decoding, so two spellings of one path, such as "A" and "%41", also clash.
        if (!copies.emplace(std::move(key), std::move(copy)).second) {
            return util::fail("a path given twice");
        }
        text.remove_prefix(end + 1);
    }
    return copies;
}

// Cannot fail: a record that is unreadable, over the size limit or malformed leaves the map empty,
// and judge then answers unknown for every file.
CopiesRecord CopiesRecord::load(const fs::path& folder)
{
    CopiesRecord record;
    record.m_folder = folder;
    auto text = util::read_record_bounded(folder / copies_record_name(), k_max_copies_record_bytes);
    if (text) {
        if (auto copies = parse_copies_record(*text)) {
            record.m_copies = std::move(*copies);
        }
    }
    return record;
}

// Works on the spelling alone, without resolving links, so `copy` must be spelled under the same
// folder that load was given.
std::string CopiesRecord::key_of(const fs::path& copy) const
{
    return copy.lexically_relative(m_folder).string();
}

KnownCopy CopiesRecord::judge(const FoundCopy& copy, const CardMark& mark) const
{
    const struct stat& st = copy.st;
    auto it = m_copies.find(key_of(copy.path));
    if (it == m_copies.end()) {
        return KnownCopy::unknown;
    }
    const OwnCopy& known = it->second;
    // The entry speaks for the file only while inode, size and both times are as noted. A copy
    // edited later has a new modification time and becomes unknown, even if the card's file is
    // unchanged.
    bool untouched = S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_ino) == known.inode &&
                     static_cast<std::int64_t>(st.st_size) == known.source.size &&
                     nanoseconds(st.st_mtim) == known.mtime_ns && copy.birth_ns == known.birth_ns;
    if (!untouched) {
        return KnownCopy::unknown;
    }
    if (known.source == mark) {
        return KnownCopy::same;
    }
    // Their first or last blocks differ, or their sizes: not the same bytes. A mark that differs
    // only in time could still be the same bytes.
    if (known.source.size != mark.size || known.source.digest != mark.digest) {
        return KnownCopy::different;
    }
    return KnownCopy::unknown;
}

// `copy.st` must be taken once the copy has its final times, or judge will not recognise it later.
void CopiesRecord::note(const FoundCopy& copy, const CardMark& mark)
{
    OwnCopy entry{mark, static_cast<std::uint64_t>(copy.st.st_ino), copy.birth_ns,
                  nanoseconds(copy.st.st_mtim)};
    auto [it, added] = m_copies.try_emplace(key_of(copy.path), entry);
    // Noting the same facts again leaves the record unchanged, which spares save a write.
    if (added || it->second != entry) {
        it->second = entry;
        m_changed = true;
    }
}

util::Status CopiesRecord::save(const util::OpenFolder& folder)
{
    if (!m_changed) {
        return {};
    }
    PALOMEX_TRY_STATUS(folder.write_record(copies_record_name(), copies_record_text(m_copies),
                                           util::RecordAccess::as_umask_allows));
    // Cleared only after the write succeeded, so a failed save can be tried again.
    m_changed = false;
    return {};
}

} // namespace services::import
