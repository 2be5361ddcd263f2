/*
 * Makes media files for tests, partly by running ffmpeg and ExifTool and partly by writing TIFF
 * structures byte by byte. Small JPEGs are made on first use in one temporary folder and reused
 * for the rest of the process, as pictures to tag or as embedded previews. Camera cards are built
 * from the DNG writer and one encoded clip that is then copied. A tool that fails marks the test
 * as failed but does not throw, so the calling helper carries on.
 */
#include "support/media_fixtures.hpp"

#include "support/temp_dir.hpp"
#include "util/process.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <utility>

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// Created on the first call and shared by every later one, so files made in it need names that do
// not clash.
TempDir& fixture_dir()
{
    static TempDir dir;
    return dir;
}

// A square of one flat colour, taken as a single frame from ffmpeg's generated colour source, so
// no input file is needed.
fs::path make_jpeg(const std::string& name, const std::string& colour, int size)
{
    auto path = fixture_dir() / name;
    run_tool("ffmpeg",
             {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
              fmt::format("color=c={}:s={}x{}", colour, size, size), "-frames:v", "1", path.string()});
    return path;
}

// Low byte first, as the "II" in the TIFF header promises: 0x0102 is written as 02 01.
void put_u16(std::string& out, std::uint16_t v)
{
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}

void put_u32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((v >> (8 * i)) & 0xff);
    }
}

struct TiffEntry {
    std::uint16_t tag;
    std::uint16_t type; // 3 = SHORT, 4 = LONG
    std::uint32_t value;
};

// One IFD with entries whose values fit in place, and no next IFD.
std::string tiff_ifd(const std::vector<TiffEntry>& entries)
{
    // Entries are written in the order given, so callers list them by ascending tag, as TIFF
    // requires. The result is 2 + 12 per entry + 4 bytes long: 126 for ten entries.
    std::string out;
    put_u16(out, static_cast<std::uint16_t>(entries.size()));
    for (const auto& e : entries) {
        put_u16(out, e.tag);
        put_u16(out, e.type);
        put_u32(out, 1);
        if (e.type == 3) {
            // A SHORT sits in the first two bytes of the four-byte value field, and zeros fill the
            // rest.
            put_u16(out, static_cast<std::uint16_t>(e.value));
            put_u16(out, 0);
        } else {
            put_u32(out, e.value);
        }
    }
    put_u32(out, 0);
    return out;
}

// Fills with zeros up to an absolute offset. The buffer must not be longer than that already,
// since resize would cut off its end.
void pad_to(std::string& buffer, std::size_t offset)
{
    buffer.resize(offset, '\0');
}

// An IFD entry with any number of values, given as their bytes (little-endian).
struct DngEntry {
    std::uint16_t tag;
    std::uint16_t type; // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG
    std::uint32_t count;
    std::string data;
};

// The count is in values, not bytes: {8, 8, 8} has a count of 3 and 6 bytes of data.
DngEntry dng_short(std::uint16_t tag, std::vector<std::uint16_t> values)
{
    std::string data;
    for (auto v : values) {
        put_u16(data, v);
    }
    return {tag, 3, static_cast<std::uint32_t>(values.size()), data};
}

DngEntry dng_long(std::uint16_t tag, std::vector<std::uint32_t> values)
{
    std::string data;
    for (auto v : values) {
        put_u32(data, v);
    }
    return {tag, 4, static_cast<std::uint32_t>(values.size()), data};
}

// Takes the byte length as the count, which holds only for types with one-byte values (1 and 2).
// An ASCII value must bring its own closing NUL.
DngEntry dng_bytes(std::uint16_t tag, std::uint16_t type, std::string data)
{
    return {tag, type, static_cast<std::uint32_t>(data.size()), std::move(data)};
}

// The IFD placed at `at`, with the values that do not fit in an entry right after it.
std::string dng_ifd(std::vector<DngEntry> entries, std::uint32_t at)
{
    // TIFF wants ascending tags. Sorting here lets callers append entries in any order, as the
    // preview's IFD does with 273 after 277.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
    std::string out;
    std::string extra;
    // The entry count takes 2 bytes, each entry 12 and the next-IFD offset 4: an IFD at 8 with 16
    // entries ends at 206, where its outside values begin.
    std::uint32_t extra_at = at + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    put_u16(out, static_cast<std::uint16_t>(entries.size()));
    for (const auto& e : entries) {
        put_u16(out, e.tag);
        put_u16(out, e.type);
        put_u32(out, e.count);
        // Up to four bytes stand in the entry itself, padded with zeros. Longer data goes to
        // `extra` and the entry holds its file offset, so three SHORTs (6 bytes) are stored
        // outside.
        if (e.data.size() <= 4) {
            out += e.data;
            out.append(4 - e.data.size(), '\0');
        } else {
            put_u32(out, extra_at + static_cast<std::uint32_t>(extra.size()));
            extra += e.data;
            // Keeps the next value on an even offset, given an even `at`: an 11-byte string takes
            // 12 bytes.
            extra.append(extra.size() % 2, '\0');
        }
    }
    put_u32(out, 0);
    return out + extra;
}

} // namespace

void run_tool(const std::string& program, const std::vector<std::string>& args)
{
    util::ProcessOptions run;
    run.program = program;
    run.args = args;
    auto result = util::run_process(run);
    // ASSERT macros return from this function only, which is why it is void and why callers keep
    // running after a failure. The exit code can be read only once the process is known to have
    // run.
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->exit_code, 0) << program << ": " << result->err;
}

const fs::path& base_jpeg()
{
    // The static's initialiser runs ffmpeg once, on the first call. The path is kept even if that
    // run failed, so it is not tried again.
    static const fs::path path = make_jpeg("base.jpg", "gray", 32);
    return path;
}

const fs::path& preview_jpeg()
{
    static const fs::path path = make_jpeg("preview.jpg", "blue", 8);
    return path;
}

void make_photo(const fs::path& path, const CaptureTags& tags)
{
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::vector<std::string> args = {"-q", "-overwrite_original"};
    if (tags.date_time_original) {
        // The `#` makes ExifTool take the value as it stands, skipping its conversion of the
        // input.
        args.push_back((tags.raw_original ? "-DateTimeOriginal#=" : "-DateTimeOriginal=") +
                       *tags.date_time_original);
    }
    if (tags.create_date) {
        args.push_back("-CreateDate=" + *tags.create_date);
    }
    // EXIF keeps positions unsigned, with the hemisphere in a separate tag: -33.5 is written as
    // 33.5 and S.
    if (tags.latitude) {
        args.push_back(fmt::format("-GPSLatitude={}", std::abs(*tags.latitude)));
        args.push_back(std::string("-GPSLatitudeRef=") + (*tags.latitude < 0 ? "S" : "N"));
    }
    if (tags.longitude) {
        args.push_back(fmt::format("-GPSLongitude={}", std::abs(*tags.longitude)));
        args.push_back(std::string("-GPSLongitudeRef=") + (*tags.longitude < 0 ? "W" : "E"));
    }
    if (tags.thumbnail) {
        // With `<=` ExifTool reads the tag's value from the named file instead of taking the text
        // itself.
        args.push_back("-ThumbnailImage<=" + preview_jpeg().string());
    }
    // Just the two options from the start means no tag was asked for, so a plain copy does without
    // an ExifTool run.
    if (args.size() == 2) {
        fs::copy_file(base_jpeg(), path, fs::copy_options::overwrite_existing);
        return;
    }
    // Tagged as a JPEG, then saved under the wanted name.
    static int counter = 0;
    auto work = fixture_dir() / fmt::format("tagged-{}.jpg", counter++);
    fs::copy_file(base_jpeg(), work, fs::copy_options::overwrite_existing);
    // Ends the options, so that what follows is read as a file name.
    args.push_back("--");
    args.push_back(work.string());
    run_tool("exiftool", args);
    fs::copy_file(work, path, fs::copy_options::overwrite_existing);
    fs::remove(work);
}

void make_preview_only_raw(const fs::path& path)
{
    std::string jpeg = read_text(preview_jpeg());
    // Header, IFD0 (a 1x1 grey strip) pointing at one SubIFD that holds the JPEG preview.
    constexpr std::uint32_t k_sub_ifd = 400;
    constexpr std::uint32_t k_strip = 800;
    constexpr std::uint32_t k_jpeg = 804;
    std::string tiff = "II*";
    tiff += '\0';
    put_u32(tiff, 8);
    tiff += tiff_ifd({{254, 4, 0},
                      {256, 3, 1},
                      {257, 3, 1},
                      {259, 3, 1},
                      {262, 3, 1},
                      {273, 4, k_strip},
                      {277, 3, 1},
                      {278, 3, 1},
                      {279, 4, 1},
                      {330, 4, k_sub_ifd}});
    // The fixed offsets must stay clear of what comes before them. IFD0 starts at 8 and takes 126
    // bytes, ending at 134, below 400; the SubIFD with eight entries takes 102, ending at 502,
    // below 800. Adding many entries means moving the constants.
    pad_to(tiff, k_sub_ifd);
    // The width and height of 8 match the size preview_jpeg() is made with; change them together.
    tiff += tiff_ifd({{254, 4, 1},
                      {256, 3, 8},
                      {257, 3, 8},
                      {259, 3, 7},
                      {262, 3, 6},
                      {273, 4, k_jpeg},
                      {277, 3, 3},
                      {279, 4, static_cast<std::uint32_t>(jpeg.size())}});
    pad_to(tiff, k_strip);
    tiff += '\x80';
    pad_to(tiff, k_jpeg);
    tiff += jpeg;
    write_text(path, tiff);
}

const std::string& camera_preview_jpeg(int width, int height)
{
    // Keyed by size. A std::map never moves its elements, so references returned earlier stay
    // valid when further sizes are added. Nothing locks it, so calls from several threads must not
    // overlap.
    static std::map<std::pair<int, int>, std::string> made;
    auto& jpeg = made[{width, height}];
    if (jpeg.empty()) {
        auto path = fixture_dir() / fmt::format("camera-preview-{}x{}.jpg", width, height);
        run_tool("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            fmt::format("testsrc2=s={}x{},noise=alls=12:allf=t+u", width, height),
                            "-frames:v", "1", "-q:v", "3", path.string()});
        jpeg = read_text(path);
    }
    return jpeg;
}

void make_dng(const fs::path& path, std::size_t raw_bytes, std::uint64_t seed)
{
    // DngPreview holds only a reference to the JPEG, which is fine here because the cached string
    // lives as long as the process.
    make_dng(path, raw_bytes, seed, {camera_preview_jpeg(1620, 1080), 1620, 1080});
}

// Works in two passes: the IFDs are first built with zero offsets just to learn their lengths,
// then again with the real ones. The file runs: header, IFD0, the two SubIFDs, thumbnail, preview,
// raw data. All offsets are 32-bit, so the whole file must stay below 4 GiB.
void make_dng(const fs::path& path, std::size_t raw_bytes, std::uint64_t seed, const DngPreview& shown)
{
    const std::string& preview = shown.jpeg;
    constexpr std::uint32_t k_thumb_w = 256, k_thumb_h = 171;
    constexpr std::uint32_t k_thumb_bytes = k_thumb_w * k_thumb_h * 3;
    // A 3:2 sensor whose 16-bit samples fill about `raw_bytes`.
    auto raw_h = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(raw_bytes) / 2 / 1.5));
    // For 12,000,000 bytes the height is sqrt(12,000,000 / 2 / 1.5) = 2000 and the width 3000,
    // which gives exactly 12,000,000 again. Other sizes round down, so the data is never larger
    // than asked.
    std::uint32_t raw_w = raw_h * 3 / 2;
    std::uint32_t raw_size = raw_w * raw_h * 2;
    // The string constants are given with their lengths because they contain NUL bytes, at which a
    // plain conversion from a literal would stop.
    auto ifd0 = [&](std::uint32_t sub0, std::uint32_t sub1, std::uint32_t thumb) {
        return std::vector<DngEntry>{
            dng_long(254, {1}),
            dng_long(256, {k_thumb_w}),
            dng_long(257, {k_thumb_h}),
            dng_short(258, {8, 8, 8}),
            dng_short(259, {1}),
            dng_short(262, {2}),
            dng_bytes(271, 2, std::string("Palomex\0", 8)),
            dng_bytes(272, 2, std::string("Bench Body\0", 11)),
            dng_long(273, {thumb}),
            dng_short(274, {1}),
            dng_short(277, {3}),
            dng_long(278, {k_thumb_h}),
            dng_long(279, {k_thumb_bytes}),
            dng_long(330, {sub0, sub1}),
            dng_bytes(50706, 1, std::string("\x01\x04\x00\x00", 4)),
            dng_bytes(50708, 2, std::string("Palomex Bench Body\0", 19)),
        };
    };
    // All rows lie in a single strip, so one offset and one byte count describe the data.
    auto raw_ifd = [&](std::uint32_t data) {
        return std::vector<DngEntry>{
            dng_long(254, {0}),       dng_long(256, {raw_w}),
            dng_long(257, {raw_h}),   dng_short(258, {16}),
            dng_short(259, {1}),      dng_short(262, {32803}),
            dng_long(273, {data}),    dng_short(277, {1}),
            dng_long(278, {raw_h}),   dng_long(279, {raw_size}),
            dng_short(33421, {2, 2}), dng_bytes(33422, 1, std::string("\0\1\1\2", 4)),
        };
    };
    auto preview_ifd = [&](std::uint32_t data) {
        std::vector<DngEntry> entries = {
            dng_long(254, {1}),        dng_long(256, {shown.width}), dng_long(257, {shown.height}),
            dng_short(258, {8, 8, 8}), dng_short(259, {7}),          dng_short(262, {6}),
            dng_short(277, {3}),
        };
        const auto size = static_cast<std::uint32_t>(preview.size());
        if (shown.tags == DngPreviewTags::strips) {
            entries.insert(entries.end(),
                           {dng_long(273, {data}), dng_long(278, {shown.height}), dng_long(279, {size})});
        } else {
            entries.insert(entries.end(), {dng_long(513, {data}), dng_long(514, {size})});
        }
        return entries;
    };
    // The sizes of the IFDs do not depend on the offsets in them.
    const bool preview_first = shown.tags == DngPreviewTags::jpeg_before_raw;
    // Gives the preview's IFD for the first place when preview_first is set and for the second
    // when it is not; the raw data's IFD takes the other place. Both passes go through here, so
    // lengths and contents keep the same order.
    auto sub_ifd = [&](bool first, std::uint32_t raw, std::uint32_t jpeg) {
        return first == preview_first ? preview_ifd(jpeg) : raw_ifd(raw);
    };
    std::uint32_t sub0_at = 8 + static_cast<std::uint32_t>(dng_ifd(ifd0(0, 0, 0), 8).size());
    std::uint32_t sub1_at =
        sub0_at + static_cast<std::uint32_t>(dng_ifd(sub_ifd(true, 0, 0), sub0_at).size());
    std::uint32_t thumb_at =
        sub1_at + static_cast<std::uint32_t>(dng_ifd(sub_ifd(false, 0, 0), sub1_at).size());
    std::uint32_t preview_at = thumb_at + k_thumb_bytes;
    // Rounds up to an even offset: a preview ending at 1001 puts the raw data at 1002, one ending
    // at 1000 leaves it at 1000.
    std::uint32_t raw_at = (preview_at + static_cast<std::uint32_t>(preview.size()) + 1) & ~1u;

    std::string dng = "II*";
    dng += '\0';
    put_u32(dng, 8);
    dng += dng_ifd(ifd0(sub0_at, sub1_at, thumb_at), 8);
    dng += dng_ifd(sub_ifd(true, raw_at, preview_at), sub0_at);
    dng += dng_ifd(sub_ifd(false, raw_at, preview_at), sub1_at);
    pad_to(dng, thumb_at);
    dng.append(k_thumb_bytes, '\x60');
    dng += preview;
    pad_to(dng, raw_at);
    std::size_t start = dng.size();
    dng.resize(start + raw_size);
    // The same seed gives the same bytes on every run, and different seeds give photos with
    // different contents.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    // Fills whole blocks of 8 bytes; a shorter tail keeps the zeros that resize put there.
    for (std::size_t i = start; i + 8 <= dng.size(); i += 8) {
        // splitmix64: fast, and as incompressible as the sensor's noise.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        std::memcpy(dng.data() + i, &z, 8);
    }
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    write_text(path, dng);
}

void make_clip(const fs::path& path, const std::optional<std::string>& creation_time)
{
    fs::create_directories(path.parent_path());
    std::vector<std::string> args = {
        "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=16x16:d=0.1"};
    if (creation_time) {
        args.push_back("-metadata");
        args.push_back("creation_time=" + *creation_time);
    }
    // Names the container outright, so that it does not depend on the extension of `path`. Like
    // the metadata, it comes after the input and so applies to the output.
    args.push_back("-f");
    args.push_back("mov");
    args.push_back(path.string());
    run_tool("ffmpeg", args);
}

CameraCard make_camera_card(const fs::path& folder, std::size_t photos, double megabytes, std::size_t clips)
{
    fs::create_directories(folder);
    CameraCard card;
    // The thumbnail and the preview take their part of each photo's size.
    auto photo_bytes = static_cast<std::size_t>(megabytes * (1 << 20));
    // The min keeps the unsigned subtraction from wrapping: if the preview and thumbnail alone
    // exceed the wanted size, no raw data is left and the photo comes out larger than asked. For 2
    // MB (2,097,152 bytes) and a preview of 280,000, the thumbnail's 131,328 leave 1,685,824.
    std::size_t around_raw =
        photo_bytes - std::min(photo_bytes, camera_preview_jpeg(1620, 1080).size() + 256 * 171 * 3);
    for (std::size_t i = 0; i < photos; ++i) {
        fs::path path = folder / fmt::format("IMG_{:04}.DNG", i + 1);
        // The seed follows the photo's number, so no two photos on a card have the same raw data,
        // unless they have none.
        make_dng(path, around_raw, i + 1);
        card.photos.push_back(path);
    }
    for (std::size_t i = 0; i < clips; ++i) {
        fs::path path = folder / fmt::format("MVI_{:04}.MOV", i + 1);
        if (i == 0) {
            run_tool("ffmpeg", {"-loglevel",
                                "error",
                                "-y",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc2=s=1920x1080:d=4:r=30",
                                "-c:v",
                                "libx264",
                                "-preset",
                                "ultrafast",
                                "-g",
                                "15",
                                "-pix_fmt",
                                "yuv420p",
                                "-metadata",
                                "creation_time=2024-05-06T14:00:00Z",
                                "-f",
                                "mov",
                                path.string()});
        } else {
            // Encoding is slow, so later clips are byte-for-byte copies of the first. The copy
            // throws if the target exists, so the folder must not already hold these clips.
            fs::copy_file(card.clips.front(), path);
        }
        card.clips.push_back(path);
    }
    return card;
}

void set_mtime(const fs::path& path, long long seconds, long nanoseconds)
{
    struct timespec times[2];
    times[0].tv_sec = 0;
    // The first entry is the access time, which UTIME_OMIT leaves as it is; the second is the
    // modification time.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = nanoseconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

} // namespace testing_support
