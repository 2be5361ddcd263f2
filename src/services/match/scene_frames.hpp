#pragma once

#include "util/json.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services::categories {

// Photos read by one ExifTool call, and the most calls at a time.
inline constexpr std::size_t k_frames_per_batch = 200;
inline constexpr std::size_t k_max_frame_workers = 4;
// Offset frames of a bracket follow the previous frame within this many seconds.
inline constexpr double k_bracket_gap_seconds = 7.0;

// The capture tags of one photo, as ExifTool's JSON reply gives them. A key that is missing or
// null is none.
struct Frame {
    std::string source_file;
    std::optional<std::string> date_time_original;
    std::optional<util::Json> sub_sec_time_original;
    std::optional<util::Json> bracket_mode;
    std::optional<util::Json> aeb_bracket_value;
    std::optional<util::Json> exposure_time;
    std::optional<util::Json> f_number;
    std::optional<util::Json> iso;
    std::optional<std::string> make;
    std::optional<util::Json> gimbal_pitch_degree;
    // Where the embedded preview lies in the file, so that it can be copied out without another
    // ExifTool run. A sub-IFD's JPEG that is pointed at as an old-style JPEG rather than by
    // strips is no PreviewImage to ExifTool: it is JpgFromRaw in the first sub-IFD and
    // OtherImage in a later one.
    std::optional<util::Json> preview_image_start;
    std::optional<util::Json> preview_image_length;
    std::optional<util::Json> jpg_from_raw_start;
    std::optional<util::Json> jpg_from_raw_length;
    std::optional<util::Json> other_image_start;
    std::optional<util::Json> other_image_length;
};

// A run of bytes in a file.
struct FileSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The place of the frame's embedded preview as its tags give it: the first of PreviewImage,
// JpgFromRaw and OtherImage whose start and length are both whole numbers, the length above 0
// and at most 64 MB. None otherwise.
std::optional<FileSpan> preview_span(const Frame& frame);

// A number from a tag value: a JSON number, or a decimal text (Unicode white space trimmed,
// leading "+" signs dropped). None for anything else.
std::optional<double> json_f64(const std::optional<util::Json>& value);

// The part of a second that SubSecTimeOriginal stands for. Its digits are a decimal fraction:
// "5" is 0.5 s, "05" 0.05 s, "123" 0.123 s. Anything that is not a run of digits counts 0.
double sub_second_fraction(const std::optional<util::Json>& value);

// The capture time in seconds (DateTimeOriginal read as if it were UTC, plus the sub-second
// fraction); none without a readable DateTimeOriginal. Only differences and order are used.
std::optional<double> capture_seconds(const Frame& frame);

// ExifTool's reply for one batch: a JSON array of entries, each with a text SourceFile, a
// DateTimeOriginal and Make that are text or null, and no key given twice. None when the reply
// is anything else.
std::optional<std::vector<Frame>> parse_frames(std::string_view reply);

// One entry of ExifTool's reply as a frame; none for an entry that is no object, has no text
// SourceFile, or holds a DateTimeOriginal or Make that is neither text nor null.
std::optional<Frame> parse_frame(const util::Json& entry);

// The frame's tags as ExifTool arguments that give their numbers (as "-n" does) without
// changing how the read's other tags print, for a read of other tags that takes the frames too.
const std::vector<std::string>& frame_tags();

// Frames read beforehand, by SourceFile.
using KnownFrames = std::map<std::string, Frame, std::less<>>;

// One ExifTool call reading the capture tags of the paths; no frames when ExifTool cannot be
// started or its reply does not parse.
std::vector<Frame> read_frames(const std::string& exiftool, const std::vector<std::string>& paths);

// Reads the frames of all paths in batches on up to four threads, reporting the number of
// paths whose batch has been read (never more than their count) as it grows.
std::vector<Frame> read_all_frames(const std::string& exiftool, const std::vector<std::string>& paths,
                                   const std::function<void(std::size_t done)>& on_done);

// The sort's progress once `done` of `n` paths are read: from 0 up to 350.
int read_progress(std::size_t done, std::size_t n);

// Drone photos: a gimbal pitch is recorded, or the make names a drone maker.
bool is_aerial(const Frame& frame);

// Capture order: by capture time (undated frames last), then by SourceFile bytes; stable.
void order_by_capture(std::vector<Frame>& frames);

// The bracket groups of frames in capture order. A frame joins the open group when both it and
// the group's first frame are bracket frames, it carries a bracket offset, and it was taken at
// most 7 s after the group's last frame. Groups hold indices into `frames`.
std::vector<std::vector<std::size_t>> group_brackets(const std::vector<Frame>& frames);

} // namespace services::categories
