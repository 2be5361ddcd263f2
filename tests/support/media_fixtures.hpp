#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Tags a fixture photo is given with the real ExifTool. Dates in ExifTool's own form
// ("2024:05:01 14:03:22"); positions in signed degrees.
struct CaptureTags {
    std::optional<std::string> date_time_original;
    std::optional<std::string> create_date;
    std::optional<double> latitude;
    std::optional<double> longitude;
    bool thumbnail = false;
    // Writes DateTimeOriginal as given, without ExifTool's date check (for odd camera dates).
    bool raw_original = false;

    static CaptureTags dated(std::optional<std::string> original,
                             std::optional<std::string> create = std::nullopt,
                             std::optional<double> lat = std::nullopt,
                             std::optional<double> lng = std::nullopt)
    {
        CaptureTags tags;
        tags.date_time_original = std::move(original);
        tags.create_date = std::move(create);
        tags.latitude = lat;
        tags.longitude = lng;
        return tags;
    }
};

// A small JPEG made once per process with ffmpeg; photos are copies of it saved under RAW
// extensions (ExifTool reads them by content).
const std::filesystem::path& base_jpeg();
// The JPEG that fixture photos carry as their embedded thumbnail or preview.
const std::filesystem::path& preview_jpeg();

// Writes a photo at `path` with the tags (none given: a bare JPEG).
void make_photo(const std::filesystem::path& path, const CaptureTags& tags = {});

// Writes a TIFF-based RAW file whose only embedded JPEG is a PreviewImage (no thumbnail).
void make_preview_only_raw(const std::filesystem::path& path);

// A JPEG picture of the given size (ffmpeg's test pattern with a sensor's grain, so about as
// large as a camera's: 280 KB at 1620 x 1080), made once per size in a process: the preview a
// camera embeds in its raw files.
const std::string& camera_preview_jpeg(int width, int height);

// Writes a DNG laid out as cameras write them: IFD0 holds a 256 x 171 uncompressed RGB
// thumbnail and points at two SubIFDs, the raw CFA data (about `raw_bytes` of 16-bit samples
// drawn from `seed`, which no compression could shrink) and a 1620 x 1080 JPEG preview
// (camera_preview_jpeg), which lies between the thumbnail and the raw data.
void make_dng(const std::filesystem::path& path, std::size_t raw_bytes, std::uint64_t seed);

// How a DNG's preview SubIFD points at its JPEG: by strips, as ExifTool's PreviewImage, or by
// the old-style JPEG tags (JPEGInterchangeFormat and its length), which ExifTool names
// OtherImage when the preview follows the raw data's SubIFD and JpgFromRaw when it comes first.
enum class DngPreviewTags { strips, jpeg_after_raw, jpeg_before_raw };

// The same with the given JPEG of `width` x `height` as the preview.
struct DngPreview {
    const std::string& jpeg;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    DngPreviewTags tags = DngPreviewTags::strips;
};
void make_dng(const std::filesystem::path& path, std::size_t raw_bytes, std::uint64_t seed,
              const DngPreview& preview);

// A card filled as a camera fills it, in one folder: `photos` DNGs of about `megabytes` each
// (make_dng), IMG_0001.DNG on, and `clips` clips of 4 seconds of 1080p H.264 (a few MB, a key
// frame every half second, made once and copied), MVI_0001.MOV on.
struct CameraCard {
    std::vector<std::filesystem::path> photos;
    std::vector<std::filesystem::path> clips;
};
CameraCard make_camera_card(const std::filesystem::path& folder, std::size_t photos, double megabytes,
                            std::size_t clips);

// Writes a short QuickTime clip with ffmpeg, its creation time given as RFC 3339 UTC text.
void make_clip(const std::filesystem::path& path, const std::optional<std::string>& creation_time);

// Sets a file's modification time (seconds and nanoseconds since 1970).
void set_mtime(const std::filesystem::path& path, long long seconds, long nanoseconds = 0);

// Runs a program with arguments, failing the test when it cannot run or exits with non-zero.
void run_tool(const std::string& program, const std::vector<std::string>& args);

} // namespace testing_support
