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

// Pictures for fixtures: a plain grey frame, and two scenes the classifier can tell apart.
enum class Picture { grey, lawn_under_sky, evenly_lit_room };

// Writes a small JPEG of the picture.
void draw_jpeg(const std::filesystem::path& path, Picture picture, int width = 48, int height = 32);

// Tags to write into one file, as ExifTool assignments ("-Make=Canon", "-ThumbnailImage<=t.jpg").
struct PhotoTags {
    std::filesystem::path path;
    std::vector<std::string> assignments;
};

// Writes all the tags with one run of the real ExifTool; fails the test when it fails.
void write_tags(const std::vector<PhotoTags>& photos);

// How a photo carries the small JPEG that the scene sort extracts from it.
enum class Carried { preview, thumbnail, nothing };

// One photo of a generated card.
struct CardPhoto {
    std::filesystem::path path;
    std::vector<std::string> tags;
    Carried carried = Carried::preview;
    // Written into the carried JPEG's comment as "labels=<labels>", for the stand-in classifier.
    std::string labels = "{}";
    Picture picture = Picture::grey;
};

// Draws the photos (folders made as needed) and the JPEGs they carry, and tags them, with one
// run of ExifTool. Needs ExifToolUserTags for previews and bracket tags.
void make_card(const std::vector<CardPhoto>& photos);

inline constexpr const char* k_exiftool = "/usr/bin/exiftool";

} // namespace testing_support
