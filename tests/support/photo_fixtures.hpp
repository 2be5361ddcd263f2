#pragma once

#include "support/temp_dir.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// While it lives, the real ExifTool (in this process and its children) also knows the maker-note
// tags BracketMode and AEBBracketValue and a binary PreviewImage, as tags of the XMP group
// "XMP-pxtest" that a plain JPEG can carry.
class ExifToolUserTags {
public:
    ExifToolUserTags();
    ~ExifToolUserTags();
    ExifToolUserTags(const ExifToolUserTags&) = delete;
    ExifToolUserTags& operator=(const ExifToolUserTags&) = delete;

private:
    TempDir m_home;
    std::optional<std::string> m_previous;
};

// Draws a small JPEG with ffmpeg from a lavfi source ("color=c=green:s=64x48").
void draw_jpeg(const std::filesystem::path& path, std::string_view lavfi_source);

// Tags to write into one file, as ExifTool assignments ("-Make=Canon", "-ThumbnailImage<=t.jpg").
struct PhotoTags {
    std::filesystem::path path;
    std::vector<std::string> assignments;
};

// Writes all the tags with one run of the real ExifTool; fails the test when it fails.
void write_tags(const std::vector<PhotoTags>& photos);

inline constexpr const char* k_exiftool = "/usr/bin/exiftool";

} // namespace testing_support
