#pragma once

#include "services/pictures/embedded_preview.hpp"
#include "services/scan/raw_scanner.hpp"
#include "services/tools/exiftool_location.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services::exif_reader {

// Photos read by one ExifTool command.
inline constexpr std::size_t k_batch_size = 200;
// A position whose two coordinates are both closer to zero than this is no position.
inline constexpr double k_gps_zero_epsilon = 0.0001;

// One element of ExifTool's JSON output: the file it describes and the tags asked for. A tag
// that is absent (or, for the dates, not text) is none.
struct ExifEntry {
    std::string source_file;
    std::optional<std::string> date_time_original;
    std::optional<std::string> create_date;
    std::optional<util::Json> gps_latitude;
    std::optional<util::Json> gps_longitude;
};

// What a scan also reads of every photo in the capture-time commands, so that no later step
// reads the same files again: more ExifTool tags, and who takes each photo's entry (a JSON
// object with "SourceFile" naming the file as it was given, and the tags ExifTool found).
struct AlsoRead {
    std::vector<std::string> photo_tags;
    std::function<void(const util::Json& entry)> on_photo_entry;
};

// Reads the capture times and positions of the files, photos in batches of k_batch_size and
// each clip on its own, on up to four ExifTool processes at once. Every file ExifTool gives no
// usable time gets its modification time and no position; a file with neither is left out (and
// logged). Photo records come first (batch by batch, in ExifTool's order), then clips, then the
// modification-time records. `on_progress` is called with (done, total) after every batch and
// every clip, in that order. Without ExifTool the result is empty and no progress is reported.
// Fails when ExifTool hangs or floods, and is stopped.
using ExifProgress = std::function<void(std::size_t done, std::size_t total)>;
util::Result<std::vector<ScannedPhoto>> read_exif_task(const std::vector<MediaFile>& files,
                                                       const ExifProgress& on_progress,
                                                       const AlsoRead& also = {});

// The same with the given ExifTool program.
util::Result<std::vector<ScannedPhoto>> read_capture_times(const std::string& program,
                                                           const std::vector<MediaFile>& files,
                                                           const ExifProgress& on_progress,
                                                           const AlsoRead& also = {});

// Runs ExifTool once for the files. The entries it printed, whatever its exit status (it
// fails the run when any one file cannot be read); none when it cannot be started or its
// output is not one JSON array.
std::optional<std::vector<ExifEntry>> run_exiftool_batch(const std::string& program,
                                                         const std::vector<std::string>& paths);

// Reads ExifTool's output: one JSON array of objects, only white space after it. An element
// without a text "SourceFile" is left out; a date that is not text counts as absent.
std::optional<std::vector<ExifEntry>> parse_exiftool_output(std::string_view output);

// The clock an ExifTool date was written by: cameras write photo dates in local time, clip dates
// are in UTC.
enum class DateClock { local, utc };

// An ExifTool date ("2024:05:01 14:03:22") as milliseconds since 1970, or none. In UTC a
// fraction of a second is accepted; in local time (the local zone) it is not. A local time
// that names no instant or two (a clock change) is read as UTC.
std::optional<std::int64_t> parse_exif_date(std::string_view text, DateClock clock);

// A coordinate: a JSON number, a decimal text (leading "+" allowed), or degrees, minutes and
// seconds in text (negative with "S" or "W"). None for anything else.
std::optional<double> json_number(const util::Json& value);

} // namespace services::exif_reader
