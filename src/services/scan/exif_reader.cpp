/*
 * Works out when and where photos and clips were taken by running ExifTool over them and reading
 * its JSON. Paths go in through Aliases, the commands run in parts, and each output is parsed into
 * entries whose dates and positions become ScannedPhoto records under the original paths. The set
 * of recorded paths links the two passes: a file that got no record from ExifTool gets one from
 * its modification time where that can be read. Photo times are read in the local zone and clip
 * times as UTC. A date or number that cannot be read gives no value and not an error.
 */
#include "services/scan/exif_reader.hpp"

#include "services/scan/exiftool_session.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/temp_folder.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <date/date.h>
#include <date/tz.h>
#include <fmt/core.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace services::exif_reader {

namespace {

// ---- dates -------------------------------------------------------------------------------

struct DateFields {
    int year, month, day, hour, minute, second;
    std::int64_t nanos = 0;
};

std::optional<int> two_digits(std::string_view t, std::size_t pos)
{
    if (pos + 2 > t.size() || !std::isdigit(static_cast<unsigned char>(t[pos])) ||
        !std::isdigit(static_cast<unsigned char>(t[pos + 1]))) {
        return std::nullopt;
    }
    return (t[pos] - '0') * 10 + (t[pos + 1] - '0');
}

// Reads "YYYY-MM-DDTHH:MM:SS" at the start of the text; answers the fields and where they end.
std::optional<DateFields> read_fields(std::string_view t)
{
    if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
        return std::nullopt;
    }
    auto c1 = two_digits(t, 0);
    auto c2 = two_digits(t, 2);
    auto mo = two_digits(t, 5);
    auto d = two_digits(t, 8);
    auto h = two_digits(t, 11);
    auto mi = two_digits(t, 14);
    auto s = two_digits(t, 17);
    if (!c1 || !c2 || !mo || !d || !h || !mi || !s) {
        return std::nullopt;
    }
    DateFields f{*c1 * 100 + *c2, *mo, *d, *h, *mi, *s};
    // A day that its month lacks, such as 30 February, fails here, and so do hour 24 and second
    // 60.
    if (!(date::year{f.year} / f.month / f.day).ok() || f.hour > 23 || f.minute > 59 || f.second > 59) {
        return std::nullopt;
    }
    return f;
}

date::local_time<std::chrono::nanoseconds> local_of(const DateFields& f)
{
    using namespace std::chrono;
    return date::local_days{date::year{f.year} / f.month / f.day} + hours{f.hour} + minutes{f.minute} +
           seconds{f.second} + nanoseconds{f.nanos};
}

std::int64_t to_ms(std::chrono::nanoseconds since_epoch)
{
    using namespace std::chrono;
    // Rounding down keeps the remainder from being negative before 1970: -1 ns splits into -1 s
    // and 999,999,999 ns, which gives -1000 + 999 = -1 ms.
    auto secs = floor<seconds>(since_epoch);
    return secs.count() * 1000 + (since_epoch - secs).count() / 1'000'000;
}

// "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" and nothing else.
std::optional<std::int64_t> read_utc(std::string_view t)
{
    auto f = read_fields(t);
    if (!f) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    if (pos < t.size() && t[pos] == '.') {
        std::size_t start = ++pos;
        // Each digit is worth a tenth of the one before: ".25" gives 200,000,000 + 50,000,000 ns.
        // After nine digits the scale is 0, so further digits are accepted but add nothing.
        std::int64_t scale = 100'000'000;
        while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) {
            f->nanos += (t[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) {
            return std::nullopt;
        }
    }
    // parse_exif_date adds the "Z" itself, so a text that already ended in a zone, such as
    // "+02:00", has something left over here and fails.
    if (pos + 1 != t.size() || t[pos] != 'Z') {
        return std::nullopt;
    }
    return to_ms(local_of(*f).time_since_epoch());
}

std::optional<std::int64_t> read_local(std::string_view t)
{
    auto f = read_fields(t);
    // Nothing may follow the seconds: a fraction or a zone makes the text unreadable as local
    // time.
    if (!f || t.size() != 19) {
        return std::nullopt;
    }
    auto local = local_of(*f);
    try {
        // Only a local time that occurs exactly once has a single offset to take off: 12:00 at +2
        // h becomes 10:00 UTC.
        auto info = util::local_zone()->get_info(std::chrono::floor<std::chrono::seconds>(local));
        if (info.result == date::local_info::unique) {
            return to_ms(local.time_since_epoch() - info.first.offset);
        }
    } catch (const std::exception&) {
        // A zone that cannot answer reads like an ambiguous time.
    }
    // A time that a clock change skips or repeats, or one whose zone failed, is counted as if it
    // were UTC.
    return to_ms(local.time_since_epoch());
}

bool char_boundary(std::string_view t, std::size_t i)
{
    return i >= t.size() || (static_cast<unsigned char>(t[i]) & 0xC0) != 0x80;
}

// ---- numbers -----------------------------------------------------------------------------

std::optional<double> decimal(std::string_view text)
{
    double value = 0;
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // The whole text must be used up, so "12 m" fails, and the last test turns away the "inf" and
    // "nan" that from_chars accepts.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> degrees_minutes_seconds(std::string_view text)
{
    // The hemisphere letters are looked for in the original text, because the next step blanks
    // every character but digits and dots.
    bool negative = text.find_first_of("SW") != std::string_view::npos;
    std::string spaced(text);
    std::replace_if(
        spaced.begin(), spaced.end(),
        [](char c) { return !std::isdigit(static_cast<unsigned char>(c)) && c != '.'; }, ' ');
    std::vector<double> numbers;
    for (auto piece : util::split_runs(spaced, ' ')) {
        if (auto n = decimal(piece)) {
            numbers.push_back(*n);
        }
    }
    if (numbers.empty()) {
        return std::nullopt;
    }
    numbers.resize(std::max<std::size_t>(numbers.size(), 3), 0.0);
    // "51 deg 30' 36" S" gives 51, 30 and 36, so 51 + 0.5 + 0.01 = 51.51, then -51.51 for the
    // south.
    double value = numbers[0] + numbers[1] / 60.0 + numbers[2] / 3600.0;
    return negative ? -value : value;
}

// ---- records -----------------------------------------------------------------------------

std::optional<std::string> text_field(const util::Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<util::Json> any_field(const util::Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end()) {
        return std::nullopt;
    }
    return *it;
}

std::string last_component(std::string_view path)
{
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// What one ExifTool command read: photos or one clip.
enum class Media { photos, clips };

// Tries DateTimeOriginal first and goes on to CreateDate when the first is missing or cannot be
// read.
std::optional<std::int64_t> capture_time(const ExifEntry& entry, Media media)
{
    const DateClock clock = media == Media::clips ? DateClock::utc : DateClock::local;
    for (const auto* text : {&entry.date_time_original, &entry.create_date}) {
        if (*text) {
            if (auto ms = parse_exif_date(**text, clock)) {
                return ms;
            }
        }
    }
    return std::nullopt;
}

std::optional<GeoPoint> position(const ExifEntry& entry)
{
    if (!entry.gps_latitude || !entry.gps_longitude) {
        return std::nullopt;
    }
    auto lat = json_number(*entry.gps_latitude);
    auto lng = json_number(*entry.gps_longitude);
    // A position at 0, 0 counts as none, but only when both coordinates are near zero, so a point
    // that merely lies on the equator is kept.
    if (!lat || !lng || (std::fabs(*lat) < k_gps_zero_epsilon && std::fabs(*lng) < k_gps_zero_epsilon)) {
        return std::nullopt;
    }
    return GeoPoint{*lat, *lng};
}

// The names ExifTool is given for files whose own path it could not print back: ExifTool
// writes names as UTF-8, with "?" for every byte that is not, so such a path would no longer
// match (or open). Each gets a link of a plain name in a private folder instead.
class Aliases {
  public:
    // The path to give ExifTool for the file.
    std::string name_for(const std::string& path)
    {
        // The UTF-8 test comes first, so the folder is made only when some path needs it. If the
        // folder or the link cannot be made, ExifTool gets the path as it is.
        if (util::to_valid_utf8(path) == path || !make_folder()) {
            return path;
        }
        std::string extension = std::filesystem::path(path).extension().string();
        // The count of links made so far numbers the names, "0.cr3" then "1.cr3", so each is new;
        // a failed link leaves its number for the next file.
        std::string alias = util::path_text(m_folder->path() / fmt::format("{}{}", m_real.size(), extension));
        std::error_code ec;
        std::filesystem::create_symlink(path, alias, ec);
        if (ec) {
            return path;
        }
        m_real.emplace(alias, path);
        return alias;
    }

    // The file a path ExifTool printed stands for.
    const std::string& real(const std::string& printed) const
    {
        // The answer may refer to the argument itself, so the caller has to keep the printed path
        // alive while using it.
        auto it = m_real.find(printed);
        return it == m_real.end() ? printed : it->second;
    }

  private:
    bool make_folder()
    {
        if (!m_folder) {
            if (auto made = util::PrivateFolder::create(util::system_temp_folder(), "palomex-names-")) {
                m_folder.emplace(std::move(*made));
            }
        }
        return m_folder.has_value();
    }

    std::optional<util::PrivateFolder> m_folder;
    std::map<std::string, std::string> m_real;
};

// Adds a record for every entry with a readable time, remembering which files have one.
void add_records(const std::vector<ExifEntry>& entries, Media media, const Aliases& aliases,
                 std::vector<ScannedPhoto>& out, std::set<std::string>& recorded)
{
    for (const auto& entry : entries) {
        auto ms = capture_time(entry, media);
        if (!ms) {
            continue;
        }
        const std::string& path = aliases.real(entry.source_file);
        ScannedPhoto photo;
        photo.path = path;
        photo.name = util::to_valid_utf8(last_component(path));
        photo.captured_ms = *ms;
        photo.gps = position(entry);
        photo.is_video = media == Media::clips;
        out.push_back(std::move(photo));
        // This holds the original path, not the alias, because it is compared with the paths the
        // caller gave.
        recorded.insert(path);
    }
}

// The fallback for a file without a readable capture time. The record has no position; a file that
// cannot be examined, or is dated before 1970, is logged and gives none.
std::optional<ScannedPhoto> modification_time_record(const MediaFile& file)
{
    struct stat st {};
    if (::stat(file.path.c_str(), &st) != 0) {
        // Left out, but not unseen.
        util::log("scan", "{} can't be read: {}", util::path_text(file.path), std::strerror(errno));
        return std::nullopt;
    }
    if (st.st_mtim.tv_sec < 0) {
        util::log("scan", "{} has no capture time and a modification time before 1970",
                  util::path_text(file.path));
        return std::nullopt;
    }
    ScannedPhoto photo;
    photo.path = file.path;
    photo.name = util::to_valid_utf8(last_component(file.path));
    photo.captured_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    photo.is_video = file.is_video;
    return photo;
}

// ExifTool's output as JSON: one array, only white space after it; none otherwise.
std::optional<util::Json> parse_exiftool_json(std::string_view output)
{
    // Bytes that are not UTF-8 are replaced before the parse, so one odd tag value does not cost
    // the whole output.
    auto parsed = util::parse_json_strict(util::to_valid_utf8(output));
    if (!parsed || !parsed->is_array()) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

std::vector<ExifEntry> exif_entries(const util::Json& array)
{
    std::vector<ExifEntry> entries;
    for (const auto& element : array) {
        if (!element.is_object()) {
            continue;
        }
        auto source = text_field(element, "SourceFile");
        if (!source) {
            continue;
        }
        entries.push_back(ExifEntry{*source, text_field(element, "DateTimeOriginal"),
                                    text_field(element, "CreateDate"), any_field(element, "GPSLatitude"),
                                    any_field(element, "GPSLongitude")});
    }
    return entries;
}

// Each photo's entry, its SourceFile the path the scan was given.
void hand_on_entries(const util::Json& array, const Aliases& aliases,
                     const std::function<void(const util::Json&)>& take)
{
    for (const auto& element : array) {
        auto source = element.is_object() ? text_field(element, "SourceFile") : std::nullopt;
        if (!source) {
            continue;
        }
        // The entry is copied only when its name changes. A restored path is not valid UTF-8, or
        // it would have had no alias, so the receiver must allow for such bytes.
        if (const std::string& real = aliases.real(*source); real != *source) {
            util::Json renamed = element;
            renamed["SourceFile"] = real;
            take(renamed);
        } else {
            take(element);
        }
    }
}

} // namespace

std::optional<std::int64_t> parse_exif_date(std::string_view text, DateClock clock)
{
    auto t = util::trim(text);
    if (t.size() < 19) {
        return std::nullopt;
    }
    // These are the ends of the pieces cut below; one that fell inside a multi-byte character
    // would split it.
    for (std::size_t cut : {4, 5, 7, 8, 10, 11}) {
        if (!char_boundary(t, cut)) {
            return std::nullopt;
        }
    }
    std::string rebuilt;
    rebuilt.reserve(t.size() + 1);
    // Whatever stands at 4, 7 and 10 is replaced: "2024:05:01 10:20:30" becomes
    // "2024-05-01T10:20:30".
    rebuilt.append(t.substr(0, 4)).append("-").append(t.substr(5, 2)).append("-");
    rebuilt.append(t.substr(8, 2)).append("T").append(t.substr(11));
    if (clock == DateClock::utc) {
        return read_utc(rebuilt + "Z");
    }
    return read_local(rebuilt);
}

std::optional<double> json_number(const util::Json& value)
{
    if (value.is_number()) {
        return value.get<double>();
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto& raw = value.get_ref<const std::string&>();
    auto trimmed = util::trim(raw);
    auto unsigned_text = trimmed;
    // from_chars takes a minus sign but no plus.
    while (unsigned_text.starts_with('+')) {
        unsigned_text.remove_prefix(1);
    }
    // A plain decimal such as "-33.5" is tried first, since the degrees reader would blank its
    // sign.
    if (auto n = decimal(unsigned_text)) {
        return n;
    }
    return degrees_minutes_seconds(trimmed);
}

std::optional<std::vector<ExifEntry>> parse_exiftool_output(std::string_view output)
{
    auto parsed = parse_exiftool_json(output);
    if (!parsed) {
        return std::nullopt;
    }
    return exif_entries(*parsed);
}

// Runs one command for all the paths, with no extra tags. None means the command or the parse of
// its output failed, whereas an empty list means the output named no usable file.
std::optional<std::vector<ExifEntry>> run_exiftool_batch(const std::string& program,
                                                         const std::vector<std::string>& paths)
{
    auto output = run_single_command(program, {paths, {}});
    if (!output) {
        return std::nullopt;
    }
    return parse_exiftool_output(*output);
}

util::Result<std::vector<ScannedPhoto>> read_exif_task(const std::vector<MediaFile>& files,
                                                       const ExifProgress& on_progress, const AlsoRead& also)
{
    auto program = exiftool_path();
    // Without ExifTool the answer is an empty list and not an error; modification times are not
    // used either.
    if (!program) {
        return std::vector<ScannedPhoto>();
    }
    return read_capture_times(*program, files, on_progress, also);
}

util::Result<std::vector<ScannedPhoto>> read_capture_times(const std::string& program,
                                                           const std::vector<MediaFile>& files,
                                                           const ExifProgress& on_progress,
                                                           const AlsoRead& also)
{
    // Lives to the end of the function, because its links must exist while the commands run and
    // its map is needed to read their output.
    Aliases aliases;
    std::vector<std::string> photos;
    std::vector<std::string> clips;
    for (const auto& file : files) {
        (file.is_video ? clips : photos).push_back(aliases.name_for(file.path));
    }

    // Each batch of photos is read in up to four parts side by side, then each clip on its own;
    // `done_after[i]` is the progress count once command i has ended, for the last command of
    // a batch and for every clip.
    std::vector<CaptureCommand> commands;
    std::vector<std::optional<std::size_t>> done_after;
    for (std::size_t start = 0; start < photos.size(); start += k_batch_size) {
        auto end = std::min(start + k_batch_size, photos.size());
        // Rounds up so that the parts cover the batch: with four workers, 10 photos make parts of
        // 3, 3, 3 and 1, and 5 photos make 2, 2 and 1.
        auto part = (end - start + k_max_exiftool_workers - 1) / k_max_exiftool_workers;
        for (std::size_t from = start; from < end; from += part) {
            auto to = std::min(from + part, end);
            commands.push_back({{photos.begin() + static_cast<std::ptrdiff_t>(from),
                                 photos.begin() + static_cast<std::ptrdiff_t>(to)},
                                also.photo_tags});
            done_after.push_back(to == end ? std::optional(end) : std::nullopt);
        }
    }
    std::size_t photo_commands = commands.size();
    for (std::size_t i = 0; i < clips.size(); ++i) {
        commands.push_back({{clips[i]}, {}});
        // Clips count on from the photos: with 20 photos the first clip reports 21.
        done_after.push_back(photos.size() + i + 1);
    }

    std::vector<ScannedPhoto> records;
    std::set<std::string> recorded;
    // The callback changes the records and the set without a lock, so its calls must not overlap.
    // A command that gave no output, or none that parses, adds no records but still moves the
    // progress on, and its files are left for the second pass.
    PALOMEX_TRY_STATUS(
        run_capture_time_commands(program, commands, [&](std::size_t i, std::optional<std::string> output) {
            const Media media = i < photo_commands ? Media::photos : Media::clips;
            if (auto parsed = output ? parse_exiftool_json(*output) : std::nullopt) {
                add_records(exif_entries(*parsed), media, aliases, records, recorded);
                if (media == Media::photos && also.on_photo_entry) {
                    hand_on_entries(*parsed, aliases, also.on_photo_entry);
                }
            }
            if (on_progress && done_after[i]) {
                on_progress(*done_after[i], files.size());
            }
        }));

    // Has to wait until the commands are done and the set is complete; these records therefore
    // come after those from ExifTool, not in the order of the files.
    for (const auto& file : files) {
        if (!recorded.contains(file.path)) {
            if (auto record = modification_time_record(file)) {
                records.push_back(std::move(*record));
            }
        }
    }
    return records;
}

} // namespace services::exif_reader
