/*
 * Makes JPEG fixtures and has the real ExifTool tag them. make_card draws its shared frames in a
 * temporary folder, gathers the tag commands for the whole card, passes them to write_tags as one
 * batch and only then gives photos their final names. ExifTool finds the extra tag definitions
 * through EXIFTOOL_HOME, so an ExifToolUserTags object has to outlive the calls that write those
 * tags.
 */
#include "support/photo_fixtures.hpp"

#include "util/process.hpp"
#include "vistrel/scenes.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <utility>

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// ExifTool loads this as Perl code, hence the true value at the end. XMP is text, so the binary
// preview is converted to base64 when written and back when read.
constexpr std::string_view k_user_tags = R"(%Image::ExifTool::UserDefined = (
    'Image::ExifTool::XMP::Main' => {
        pxtest => { SubDirectory => { TagTable => 'Image::ExifTool::UserDefined::pxtest' } },
    },
);
%Image::ExifTool::UserDefined::pxtest = (
    GROUPS => { 0 => 'XMP', 1 => 'XMP-pxtest', 2 => 'Image' },
    NAMESPACE => { 'pxtest' => 'urn:palomex:test:1' },
    WRITABLE => 'string',
    BracketMode => { Writable => 'integer' },
    AEBBracketValue => { Writable => 'real' },
    PreviewImage => {
        Groups => { 2 => 'Preview' },
        Binary => 1,
        ValueConv => 'Image::ExifTool::XMP::DecodeBase64($val)',
        ValueConvInv => 'Image::ExifTool::XMP::EncodeBase64($val)',
    },
);
1;
)";

// ASSERT_TRUE needs a function returning void, and a failure leaves only this one: the test is
// marked as failed, but the callers carry on.
void run_or_fail(const util::ProcessOptions& run)
{
    auto result = util::run_process(run);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->success()) << run.program << ": " << result->err;
}

} // namespace

ExifToolUserTags::ExifToolUserTags()
{
    write_text(m_home / ".ExifTool_config", k_user_tags);
    // The value is copied at once, since the pointer from getenv may not outlive the setenv below.
    if (const char* previous = std::getenv("EXIFTOOL_HOME")) {
        m_previous = previous;
    }
    ::setenv("EXIFTOOL_HOME", m_home.path().c_str(), 1);
}

ExifToolUserTags::~ExifToolUserTags()
{
    // An unset variable is unset again rather than left empty. Members are destroyed after this
    // body, so the variable stops naming m_home while that still exists.
    if (m_previous) {
        ::setenv("EXIFTOOL_HOME", m_previous->c_str(), 1);
    } else {
        ::unsetenv("EXIFTOOL_HOME");
    }
}

void draw_jpeg(const fs::path& path, Picture picture, int width, int height)
{
    fs::create_directories(path.parent_path());
    switch (picture) {
    case Picture::grey:
        scenes::write_jpeg(path, scenes::flat(width, height, 128, 128, 120));
        break;
    case Picture::lawn_under_sky:
        scenes::write_jpeg(path, scenes::lawn_under_sky(width, height));
        break;
    case Picture::evenly_lit_room:
        scenes::write_jpeg(path, scenes::evenly_lit_room(width, height));
        break;
    }
}

void write_tags(const std::vector<PhotoTags>& photos)
{
    TempDir dir;
    std::string commands;
    for (const auto& photo : photos) {
        // The file has one argument a line, so values with spaces need no quoting. A photo a.jpg
        // with "-Make=Canon" becomes the lines -overwrite_original, -Make=Canon, a.jpg and
        // -execute, which ends its command.
        commands += "-overwrite_original\n";
        for (const auto& assignment : photo.assignments) {
            commands += assignment + "\n";
        }
        commands += photo.path.string() + "\n-execute\n";
    }
    write_text(dir / "tags.txt", commands);
    util::ProcessOptions run;
    run.program = k_exiftool;
    run.args = {"-q", "-@", (dir / "tags.txt").string()};
    run_or_fail(run);
}

void make_card(const std::vector<CardPhoto>& photos)
{
    TempDir work;
    draw_jpeg(work / "photo.jpg", Picture::grey);
    draw_jpeg(work / "carried.jpg", Picture::grey, 32, 24);
    std::vector<PhotoTags> comments;
    std::vector<PhotoTags> tags;
    // ExifTool writes a file by the type its name gives, so photos under RAW names are tagged
    // as JPEGs first and take their names afterwards (it reads them by content).
    std::vector<std::pair<fs::path, fs::path>> renames;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const auto& photo = photos[i];
        fs::create_directories(photo.path.parent_path());
        fs::path tagged = photo.path;
        // Only .jpg and .JPG are tagged in place: IMG_0001.CR3 is tagged as
        // IMG_0001.CR3.tagging.jpg and renamed at the end.
        if (std::string ext = photo.path.extension().string(); ext != ".jpg" && ext != ".JPG") {
            tagged += ".tagging.jpg";
            renames.emplace_back(tagged, photo.path);
        }
        // Overwriting starts from the untagged frame, so tags of an earlier file at this path do
        // not remain.
        fs::copy_file(work / "photo.jpg", tagged, fs::copy_options::overwrite_existing);
        PhotoTags photo_tags{tagged, photo.tags};
        if (photo.carried != Carried::nothing) {
            // Each photo gets its own carried file, numbered by its index, because the comment
            // written into it holds that photo's labels.
            fs::path carried = work / ("carried-" + std::to_string(i) + ".jpg");
            if (photo.picture == Picture::grey) {
                fs::copy_file(work / "carried.jpg", carried);
            } else {
                draw_jpeg(carried, photo.picture, 160, 120);
            }
            comments.push_back({carried, {"-Comment=labels=" + photo.labels}});
            // With "<=" ExifTool takes the tag's value from the contents of the file named after
            // it.
            const char* tag =
                photo.carried == Carried::preview ? "-XMP-pxtest:PreviewImage<=" : "-ThumbnailImage<=";
            photo_tags.assignments.push_back(tag + carried.string());
        }
        tags.push_back(std::move(photo_tags));
    }
    // One ExifTool run: its commands run in order, so each carried JPEG has its comment before
    // it is embedded.
    comments.insert(comments.end(), tags.begin(), tags.end());
    write_tags(comments);
    for (const auto& [from, to] : renames) {
        fs::rename(from, to);
    }
}

} // namespace testing_support
