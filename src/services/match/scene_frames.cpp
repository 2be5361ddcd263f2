/*
 * Reads capture tags from photo files through ExifTool and turns them into time-ordered frames and
 * exposure brackets. Worker threads read the paths in batches and append their frames as they
 * finish, so read_all_frames returns them in no fixed order; order_by_capture must run before
 * group_brackets, which compares neighbours. Most tags stay raw JSON in the Frame and are
 * interpreted where they are needed, by json_f64, sub_second_fraction and preview_span. A batch
 * that cannot be read adds no frames but still counts as done, so the wait for the workers ends.
 */
#include "services/match/scene_frames.hpp"

#include "util/log.hpp"
#include "util/process.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <date/date.h>
#include <mutex>
#include <thread>
#include <utility>

namespace services::categories {

namespace {

// ---- text --------------------------------------------------------------------------------

// The code points Unicode calls white space.
bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes one UTF-8 sequence that is the whole of `p`; none when it is not one.
std::optional<char32_t> decode(std::string_view p)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    if (p.size() == 1 && byte(0) < 0x80) {
        return byte(0);
    }
    // Indexed by sequence length; each mask keeps the payload bits of the lead byte. For C2 A0 the
    // lead gives 0x02, and shifting it by 6 and adding 0x20 from the second byte gives 0xA0, the
    // no-break space.
    static constexpr std::array<unsigned char, 5> k_lead_mask = {0, 0, 0x1F, 0x0F, 0x07};
    if (p.size() < 2 || p.size() > 4) {
        return std::nullopt;
    }
    char32_t c = byte(0) & k_lead_mask[p.size()];
    for (std::size_t i = 1; i < p.size(); ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        c = (c << 6) | (byte(i) & 0x3F);
    }
    return c;
}

// Length of the UTF-8 sequence a lead byte announces, or 0 for a byte that cannot start one, such
// as a continuation byte.
std::size_t sequence_length(unsigned char lead)
{
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 0;
}

bool is_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Strips Unicode white space from both ends and stops at the first thing that is not a decodable
// space, malformed bytes included. The result is a view into `text`, which must stay alive as long
// as it is used.
std::string_view trim_unicode(std::string_view text)
{
    while (!text.empty()) {
        std::size_t len = sequence_length(static_cast<unsigned char>(text.front()));
        auto c = (len == 0 || len > text.size()) ? std::nullopt : decode(text.substr(0, len));
        if (!c || !is_unicode_space(*c)) {
            break;
        }
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        // Steps back over continuation bytes to the start of the last character, looking at no
        // more than the 4 bytes a sequence can have.
        std::size_t start = text.size() - 1;
        while (start > 0 && is_continuation(text[start]) && text.size() - start < 4) {
            --start;
        }
        auto c = decode(text.substr(start));
        if (!c || !is_unicode_space(*c)) {
            break;
        }
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// The whole text must be the number: "1.5" is read, but "1.5x" and empty text give none.
// std::from_chars ignores the locale and refuses a leading plus, which is why json_f64 strips it
// first.
std::optional<double> parse_decimal(std::string_view text)
{
    double value = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (text.empty() || ec != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

// Empty text does not count as digits, so callers need no check of their own for it.
bool all_digits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The fraction whose decimal digits these are: "123" is 0.123.
double digits_as_fraction(std::string_view digits)
{
    double fraction = 0;
    double scale = 0.1;
    for (char c : digits) {
        fraction += (c - '0') * scale;
        scale /= 10;
    }
    return fraction;
}

// Reads a run of digits as a number, "03" as 3. It does not check the characters, so all_digits
// must have passed for them.
int field(std::string_view text, std::size_t pos, std::size_t len)
{
    int value = 0;
    for (char c : text.substr(pos, len)) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// "YYYY-MM-DDTHH:MM:SS" as seconds since 1970 read as UTC.
std::optional<double> parse_calendar_seconds(std::string_view t)
{
    // Position and length of year, month, day, hour, minute and second; the separators between
    // them are checked on their own.
    static constexpr std::array<std::pair<std::size_t, std::size_t>, 6> k_fields = {
        {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}}};
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
        return std::nullopt;
    }
    for (auto [pos, len] : k_fields) {
        if (!all_digits(t.substr(pos, len))) {
            return std::nullopt;
        }
    }
    date::year_month_day ymd{date::year{field(t, 0, 4)}, date::month{static_cast<unsigned>(field(t, 5, 2))},
                             date::day{static_cast<unsigned>(field(t, 8, 2))}};
    int hour = field(t, 11, 2);
    int minute = field(t, 14, 2);
    int second = field(t, 17, 2);
    // ok() refuses days the calendar lacks, such as 30 February. A leap second written as 60 is
    // refused as well.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    // Whole days since 1970 plus the time of day: 1970-01-02T00:00:01 gives 86400 + 1 = 86401.
    auto days = date::sys_days(ymd).time_since_epoch().count();
    return static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
}

// ---- the reply ---------------------------------------------------------------------------

std::optional<util::Json> present(const util::Json& entry, const char* key)
{
    // A missing key and a JSON null both count as absent, so the readers of a Frame have just one
    // empty case to handle.
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) {
        return std::nullopt;
    }
    return *it;
}

// A key that must be text when present; false when it is something else.
bool read_text(const util::Json& entry, const char* key, std::optional<std::string>& out)
{
    // An absent key is fine and leaves `out` as it was; the caller must refuse the entry only on
    // false.
    auto value = present(entry, key);
    if (value && !value->is_string()) {
        return false;
    }
    if (value) {
        out = value->get<std::string>();
    }
    return true;
}

// The capture tags a frame is made of, in the order ExifTool is asked for them; `as_text` for one
// whose value is its text, which has no number to ask for.
struct FrameTag {
    const char* name;
    bool as_text;
};
// Both frame_options and frame_tags build their arguments from this table, but parse_frame looks
// the keys up by name, so a tag added here must be added there too.
constexpr FrameTag k_frame_tags[] = {
    {"DateTimeOriginal", true},
    {"SubSecTimeOriginal", false},
    {"BracketMode", false},
    {"AEBBracketValue", false},
    {"ExposureTime", false},
    {"FNumber", false},
    {"ISO", false},
    {"Make", false},
    {"XMP-drone-dji:GimbalPitchDegree", false},
    {"PreviewImageStart", false},
    {"PreviewImageLength", false},
    {"JpgFromRawStart", false},
    {"JpgFromRawLength", false},
    {"OtherImageStart", false},
    {"OtherImageLength", false},
};

// The arguments that go before the paths, built once on first use; the initialisation of a local
// static is thread-safe, which matters as several workers call this. The closing "--" ends the
// options, so a path that begins with a dash is still taken as a file.
const std::vector<std::string>& frame_options()
{
    static const std::vector<std::string> options = [] {
        std::vector<std::string> out = {"-json", "-n", "-q"};
        for (const auto& tag : k_frame_tags) {
            out.push_back(std::string("-") + tag.name);
        }
        out.push_back("-fast");
        out.push_back("--");
        return out;
    }();
    return options;
}

// ---- the batch read ----------------------------------------------------------------------

// What the batch workers share with the thread that waits for them.
struct BatchRead {
    // The division rounds up so that a last, partly filled batch counts: with 50 frames a batch,
    // 101 paths would give 150 / 50 = 3. No paths give no batches.
    BatchRead(const std::string& program, const std::vector<std::string>& all_paths)
        : exiftool(program), paths(all_paths),
          batch_count((all_paths.size() + k_frames_per_batch - 1) / k_frames_per_batch)
    {
    }

    // Program and paths are references to the caller's objects, which must outlive the workers.
    const std::string& exiftool;
    const std::vector<std::string>& paths;
    std::size_t batch_count;
    // The next batch to claim. Being atomic, it hands each number to one worker without the mutex.
    std::atomic<std::size_t> next_batch{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Frame> frames; // guarded by mutex
    std::size_t done = 0;      // paths whose batch was read; guarded by mutex
};

// Claims batches until none are left. A worker that finds no more has still raised the counter, so
// next_batch ends above batch_count; compare it only with `<`.
void exif_chunk_worker(BatchRead& read)
{
    for (std::size_t batch = read.next_batch++; batch < read.batch_count; batch = read.next_batch++) {
        auto first = read.paths.begin() + static_cast<std::ptrdiff_t>(batch * k_frames_per_batch);
        auto last = read.paths.begin() + static_cast<std::ptrdiff_t>(
                                             std::min(read.paths.size(), (batch + 1) * k_frames_per_batch));
        // Read without the lock, so that batches run side by side. An exception leaving a thread's
        // function would end the whole program, so it is logged here and the batch stays empty.
        std::vector<Frame> frames;
        try {
            frames = read_frames(read.exiftool, std::vector<std::string>(first, last));
        } catch (const std::exception& e) {
            util::log("categories", "reading capture tags failed: {}", e.what());
        }
        {
            // Frames and count change under one lock, so whoever sees the new count also finds the
            // frames that belong to it.
            std::lock_guard lock(read.mutex);
            std::move(frames.begin(), frames.end(), std::back_inserter(read.frames));
            // Counted even when the batch failed, so that the waiting thread always ends.
            read.done += static_cast<std::size_t>(last - first);
        }
        read.changed.notify_all();
    }
}

} // namespace

// Gives none unless the entry is an object with a text SourceFile, and with DateTimeOriginal and
// Make as text where present. The other tags are taken in whatever JSON type they have, because
// their readers check it.
std::optional<Frame> parse_frame(const util::Json& entry)
{
    if (!entry.is_object()) {
        return std::nullopt;
    }
    auto source = present(entry, "SourceFile");
    if (!source || !source->is_string()) {
        return std::nullopt;
    }
    Frame frame;
    frame.source_file = source->get<std::string>();
    if (!read_text(entry, "DateTimeOriginal", frame.date_time_original) ||
        !read_text(entry, "Make", frame.make)) {
        return std::nullopt;
    }
    frame.sub_sec_time_original = present(entry, "SubSecTimeOriginal");
    frame.bracket_mode = present(entry, "BracketMode");
    frame.aeb_bracket_value = present(entry, "AEBBracketValue");
    frame.exposure_time = present(entry, "ExposureTime");
    frame.f_number = present(entry, "FNumber");
    frame.iso = present(entry, "ISO");
    // Asked for with its group in front, but ExifTool leaves the group out of the JSON key when no
    // group names are requested.
    frame.gimbal_pitch_degree = present(entry, "GimbalPitchDegree");
    frame.preview_image_start = present(entry, "PreviewImageStart");
    frame.preview_image_length = present(entry, "PreviewImageLength");
    frame.jpg_from_raw_start = present(entry, "JpgFromRawStart");
    frame.jpg_from_raw_length = present(entry, "JpgFromRawLength");
    frame.other_image_start = present(entry, "OtherImageStart");
    frame.other_image_length = present(entry, "OtherImageLength");
    return frame;
}

// Marks the numeric tags one by one, where frame_options uses -n for all of them: "-ISO#" but
// "-DateTimeOriginal".
const std::vector<std::string>& frame_tags()
{
    // "#" asks for a tag's number; dates have none but their text.
    static const std::vector<std::string> tags = [] {
        std::vector<std::string> out;
        for (const auto& tag : k_frame_tags) {
            out.push_back(std::string("-") + tag.name + (tag.as_text ? "" : "#"));
        }
        return out;
    }();
    return tags;
}

// Tries the three places in order and returns the first with a usable start and length. A place
// with a missing tag, a zero length or too large a length is passed over for the next.
std::optional<FileSpan> preview_span(const Frame& frame)
{
    // Past this a "preview" is no preview of a photo, and the read would cost more than it saves.
    constexpr double k_most = 64.0 * 1024 * 1024;
    auto whole = [](const std::optional<util::Json>& value) -> std::optional<std::uint64_t> {
        if (!value || !value->is_number()) {
            return std::nullopt;
        }
        double n = value->get<double>();
        // Written as a negation so that NaN fails too. The limit lies just below 2^53, up to which
        // a double holds whole numbers exactly, so the conversion loses nothing.
        if (!(n >= 0 && n <= 9.0e15) || n != std::floor(n)) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(n);
    };
    const std::pair<const std::optional<util::Json>*, const std::optional<util::Json>*> places[] = {
        {&frame.preview_image_start, &frame.preview_image_length},
        {&frame.jpg_from_raw_start, &frame.jpg_from_raw_length},
        {&frame.other_image_start, &frame.other_image_length},
    };
    for (const auto& [start_tag, length_tag] : places) {
        auto start = whole(*start_tag);
        auto length = whole(*length_tag);
        if (start && length && *length > 0 && static_cast<double>(*length) <= k_most) {
            return FileSpan{*start, *length};
        }
    }
    return std::nullopt;
}

// The number in a tag that may come as a JSON number or as text: " +0.7 " gives 0.7. Other types,
// and text that is not wholly a number, give none.
std::optional<double> json_f64(const std::optional<util::Json>& value)
{
    if (!value) {
        return std::nullopt;
    }
    if (value->is_number()) {
        return value->get<double>();
    }
    if (!value->is_string()) {
        return std::nullopt;
    }
    const auto& text = value->get_ref<const std::string&>();
    std::string_view number = trim_unicode(text);
    while (!number.empty() && number.front() == '+') {
        number.remove_prefix(1);
    }
    return parse_decimal(number);
}

double sub_second_fraction(const std::optional<util::Json>& value)
{
    if (!value) {
        return 0;
    }
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        // Text keeps its leading zeros, so "05" is 0.05 s. Anything but digits, even a space,
        // makes it 0.
        return all_digits(text) ? digits_as_fraction(text) : 0;
    }
    // ExifTool prints digits without a leading zero as a JSON number; their count still
    // decides the fraction, so the number 5 is 0.5 s and 123 is 0.123 s.
    if (value->is_number_unsigned()) {
        return digits_as_fraction(std::to_string(value->get<std::uint64_t>()));
    }
    // Covers a non-negative value stored as a signed integer. Negative numbers, numbers with a
    // fraction and other types add nothing to the time.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return digits_as_fraction(std::to_string(value->get<std::int64_t>()));
    }
    return 0;
}

// Seconds on the camera's own clock, read as if it were UTC; good for ordering frames and
// measuring gaps, not as a true instant. None when the date is missing or malformed, while a bad
// sub-second tag only costs the fraction.
std::optional<double> capture_seconds(const Frame& frame)
{
    if (!frame.date_time_original) {
        return std::nullopt;
    }
    std::string_view t = trim_unicode(*frame.date_time_original);
    if (t.size() < 19) {
        return std::nullopt;
    }
    // The separators are not looked at, but a cut may not split a character.
    for (std::size_t cut : {4, 5, 7, 8, 10, 11, 19}) {
        if (cut < t.size() && is_continuation(t[cut])) {
            return std::nullopt;
        }
    }
    // Puts fixed separators in the date, so "2024:03:05 14:07:09" becomes "2024-03-05T14:07:09".
    // The time part is copied with its own colons, which parse_calendar_seconds does check. Text
    // after the 19th byte, such as a zone, is ignored.
    std::string rebuilt;
    rebuilt.append(t.substr(0, 4)).append("-").append(t.substr(5, 2)).append("-").append(t.substr(8, 2));
    rebuilt.append("T").append(t.substr(11, 8));
    auto seconds = parse_calendar_seconds(rebuilt);
    if (!seconds) {
        return std::nullopt;
    }
    return *seconds + sub_second_fraction(frame.sub_sec_time_original);
}

// All or nothing: one entry that parse_frame refuses discards the whole reply. None is distinct
// from an empty array, which gives an empty list.
std::optional<std::vector<Frame>> parse_frames(std::string_view reply)
{
    auto parsed = util::parse_json_strict(reply);
    if (!parsed || !parsed->is_array()) {
        return std::nullopt;
    }
    std::vector<Frame> frames;
    frames.reserve(parsed->size());
    for (const auto& entry : *parsed) {
        auto frame = parse_frame(entry);
        if (!frame) {
            return std::nullopt;
        }
        frames.push_back(std::move(*frame));
    }
    return frames;
}

// Returns an empty list when the process cannot be run or its output cannot be parsed, so the
// caller cannot tell this from a batch without frames.
std::vector<Frame> read_frames(const std::string& exiftool, const std::vector<std::string>& paths)
{
    util::ProcessOptions run;
    run.program = exiftool;
    run.args = frame_options();
    run.args.insert(run.args.end(), paths.begin(), paths.end());
    // An ExifTool that prints nothing for this long has hung; its batch then reads as none.
    run.idle_timeout = std::chrono::seconds(30);
    auto result = util::run_process(run);
    if (!result) {
        return {};
    }
    // ExifTool exits non-zero when one file of the batch can't be read; the others still count.
    auto frames = parse_frames(result->out);
    return frames ? std::move(*frames) : std::vector<Frame>{};
}

// Blocks until all batches are read, calling `on_done` on the calling thread: once at the start,
// after that whenever the count grows or 200 ms pass, and lastly with the full count. With no
// paths it is called once with 0.
std::vector<Frame> read_all_frames(const std::string& exiftool, const std::vector<std::string>& paths,
                                   const std::function<void(std::size_t done)>& on_done)
{
    // Declared outside the workers' scope so that it outlives them. If `on_done` throws, the
    // workers are still joined first, and they read the remaining batches before that.
    BatchRead read(exiftool, paths);
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < std::min(read.batch_count, k_max_frame_workers); ++i) {
            workers.emplace_back([&read] { exif_chunk_worker(read); });
        }
        std::unique_lock lock(read.mutex);
        while (true) {
            std::size_t done = read.done;
            // The callback runs without the lock, so a slow one does not hold up workers that want
            // to store their frames.
            lock.unlock();
            on_done(std::min(done, paths.size()));
            lock.lock();
            if (done >= paths.size()) {
                break;
            }
            // Compares with the count just reported, so a batch that finished during the callback
            // ends the wait at once, although its notification came before the wait began.
            read.changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return read.done != done; });
        }
    } // the workers are joined here
    // Needs no lock, as no worker is left to touch the frames.
    return std::move(read.frames);
}

// Rounds down and holds `done` to `n`: 50 of 200 gives 17500 / 200 = 87. With nothing to read it
// is 0.
int read_progress(std::size_t done, std::size_t n)
{
    // 1000 × 0.35 × done / n, in whole numbers so that the end of the read is exactly 350.
    return n == 0 ? 0 : static_cast<int>((350 * static_cast<unsigned long long>(std::min(done, n))) / n);
}

// A gimbal pitch tag of whatever value is enough. Otherwise the make decides, upper-cased for
// ASCII letters only, so that the result does not depend on the locale.
bool is_aerial(const Frame& frame)
{
    if (frame.gimbal_pitch_degree) {
        return true;
    }
    std::string make = frame.make.value_or("");
    std::transform(make.begin(), make.end(), make.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    return make.find("DJI") != std::string::npos || make.find("HASSELBLAD") != std::string::npos;
}

// Sorts by capture time, then by path, so that the order in which batches happened to finish does
// not show for files with different paths. Each time is worked out once and kept beside its frame,
// rather than parsed again in every comparison.
void order_by_capture(std::vector<Frame>& frames)
{
    struct Keyed {
        double seconds;
        Frame frame;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(frames.size());
    for (auto& frame : frames) {
        // Frames without a usable time get the largest double and so sort last, by path among
        // themselves. The time must be taken before the next line moves the frame away.
        double seconds = capture_seconds(frame).value_or(DBL_MAX);
        keyed.push_back({seconds, std::move(frame)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.seconds < b.seconds) {
            return true;
        }
        if (b.seconds < a.seconds) {
            return false;
        }
        return a.frame.source_file < b.frame.source_file;
    });
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i] = std::move(keyed[i].frame);
    }
}

// Cuts the frames into runs of indices; each index lands in exactly one group, in order. A frame
// that belongs to no bracket forms a group of its own.
std::vector<std::vector<std::size_t>> group_brackets(const std::vector<Frame>& frames)
{
    // A missing or unreadable mode compares unequal to 1, so such a frame counts as not bracketed.
    auto bracket_frame = [](const Frame& f) { return json_f64(f.bracket_mode) == 1.0; };
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& frame = frames[i];
        bool joins = false;
        // A frame joins when it and the group's first frame are both bracketed, its exposure
        // offset is not practically zero and it follows closely enough. An offset of 0 therefore
        // opens a new group: 0, -2, 2, 0, -2, 2 taken in quick succession gives two groups of
        // three.
        if (!open.empty() && bracket_frame(frame) && bracket_frame(frames[open.front()])) {
            auto offset = json_f64(frame.aeb_bracket_value);
            auto time = capture_seconds(frame);
            // The gap runs from the group's latest frame, so a long bracket may exceed it in
            // total. Only an upper limit is tested, which is why the frames must come in time
            // order: a step backwards would pass.
            auto last_time = capture_seconds(frames[open.back()]);
            joins = offset && std::fabs(*offset) >= 0.01 && time && last_time &&
                    *time - *last_time <= k_bracket_gap_seconds;
        }
        if (!joins && !open.empty()) {
            groups.push_back(std::move(open));
            // A moved-from vector has an unspecified state; clear() makes it empty for the next
            // group.
            open.clear();
        }
        open.push_back(i);
    }
    // The loop closes a group only when a later frame starts another, so the last one is added
    // here.
    if (!open.empty()) {
        groups.push_back(std::move(open));
    }
    return groups;
}

} // namespace services::categories
