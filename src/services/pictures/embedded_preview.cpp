/*
 * Gets a photo's embedded JPEG by trying ExifTool tags in order until one yields bytes. The order
 * is kept apart from the reading, which is passed in as a function, so one ExifTool run per tag
 * and a session kept open follow the same rule.
 */
#include "services/pictures/embedded_preview.hpp"

#include "util/process.hpp"

#include <algorithm>
#include <cctype>

namespace services::exif_reader {

namespace {

std::optional<std::vector<std::uint8_t>> preview_tag(const std::string& program, const char* tag,
                                                     const std::string& path)
{
    util::ProcessOptions run;
    run.program = program;
    // After "--" a path that begins with "-" is not taken for an option.
    run.args = {"-b", tag, "--", path};
    run.timeout = k_preview_timeout;
    run.output_cap = k_max_preview_bytes;
    auto result = util::run_process(run);
    // Empty output counts as no preview, so the caller moves on to the next tag.
    if (!result || !result->success() || result->out.empty()) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(result->out.begin(), result->out.end());
}

} // namespace

std::optional<std::vector<std::uint8_t>> embedded_preview(const std::string& path)
{
    auto program = exiftool_path();
    if (!program) {
        return std::nullopt;
    }
    return embedded_preview(*program, path);
}

std::optional<std::vector<std::uint8_t>> embedded_preview(const std::string& program, const std::string& path)
{
    return preview_by_rule(path, [&](const char* tag) { return preview_tag(program, tag, path); });
}

std::optional<std::vector<std::uint8_t>>
preview_by_rule(const std::string& path,
                const std::function<std::optional<std::vector<std::uint8_t>>(const char* tag)>& read_tag)
{
    if (auto bytes = read_tag("-ThumbnailImage")) {
        return bytes;
    }
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!lower.ends_with(".dng")) {
        return std::nullopt;
    }
    // A DNG can thus cost four reads, up to 4 x 30 = 120 seconds when each is a run of its own.
    for (const char* tag : k_dng_preview_tags) {
        if (auto bytes = read_tag(tag)) {
            return bytes;
        }
    }
    return std::nullopt;
}

} // namespace services::exif_reader
