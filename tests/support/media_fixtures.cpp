#include "support/media_fixtures.hpp"

#include "support/temp_dir.hpp"
#include "util/process.hpp"

#include <cstdint>
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace testing_support {

namespace {

TempDir& fixture_dir()
{
    static TempDir dir;
    return dir;
}

fs::path make_jpeg(const std::string& name, const std::string& colour, int size)
{
    auto path = fixture_dir() / name;
    run_tool("ffmpeg",
             {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
              fmt::format("color=c={}:s={}x{}", colour, size, size), "-frames:v", "1", path.string()});
    return path;
}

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
    std::string out;
    put_u16(out, static_cast<std::uint16_t>(entries.size()));
    for (const auto& e : entries) {
        put_u16(out, e.tag);
        put_u16(out, e.type);
        put_u32(out, 1);
        if (e.type == 3) {
            put_u16(out, static_cast<std::uint16_t>(e.value));
            put_u16(out, 0);
        } else {
            put_u32(out, e.value);
        }
    }
    put_u32(out, 0);
    return out;
}

void pad_to(std::string& buffer, std::size_t offset)
{
    buffer.resize(offset, '\0');
}

} // namespace

void run_tool(const std::string& program, const std::vector<std::string>& args)
{
    util::ProcessOptions run;
    run.program = program;
    run.args = args;
    auto result = util::run_process(run);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->exit_code, 0) << program << ": " << result->err;
}

const fs::path& base_jpeg()
{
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
        args.push_back((tags.raw_original ? "-DateTimeOriginal#=" : "-DateTimeOriginal=") +
                       *tags.date_time_original);
    }
    if (tags.create_date) {
        args.push_back("-CreateDate=" + *tags.create_date);
    }
    if (tags.latitude) {
        args.push_back(fmt::format("-GPSLatitude={}", std::abs(*tags.latitude)));
        args.push_back(std::string("-GPSLatitudeRef=") + (*tags.latitude < 0 ? "S" : "N"));
    }
    if (tags.longitude) {
        args.push_back(fmt::format("-GPSLongitude={}", std::abs(*tags.longitude)));
        args.push_back(std::string("-GPSLongitudeRef=") + (*tags.longitude < 0 ? "W" : "E"));
    }
    if (tags.thumbnail) {
        args.push_back("-ThumbnailImage<=" + preview_jpeg().string());
    }
    if (args.size() == 2) {
        fs::copy_file(base_jpeg(), path, fs::copy_options::overwrite_existing);
        return;
    }
    // Tagged as a JPEG, then saved under the wanted name.
    static int counter = 0;
    auto work = fixture_dir() / fmt::format("tagged-{}.jpg", counter++);
    fs::copy_file(base_jpeg(), work, fs::copy_options::overwrite_existing);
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
    pad_to(tiff, k_sub_ifd);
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

void make_clip(const fs::path& path, const std::optional<std::string>& creation_time)
{
    fs::create_directories(path.parent_path());
    std::vector<std::string> args = {
        "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=16x16:d=0.1"};
    if (creation_time) {
        args.push_back("-metadata");
        args.push_back("creation_time=" + *creation_time);
    }
    args.push_back("-f");
    args.push_back("mov");
    args.push_back(path.string());
    run_tool("ffmpeg", args);
}

void set_mtime(const fs::path& path, long long seconds, long nanoseconds)
{
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = nanoseconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

} // namespace testing_support
