#include "support/photo_fixtures.hpp"

#include "util/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fs = std::filesystem;

namespace testing_support {

namespace {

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
    if (const char* previous = std::getenv("EXIFTOOL_HOME")) {
        m_previous = previous;
    }
    ::setenv("EXIFTOOL_HOME", m_home.path().c_str(), 1);
}

ExifToolUserTags::~ExifToolUserTags()
{
    if (m_previous) {
        ::setenv("EXIFTOOL_HOME", m_previous->c_str(), 1);
    } else {
        ::unsetenv("EXIFTOOL_HOME");
    }
}

void draw_jpeg(const fs::path& path, std::string_view lavfi_source)
{
    fs::create_directories(path.parent_path());
    util::ProcessOptions run;
    run.program = "/usr/bin/ffmpeg";
    run.args = {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", std::string(lavfi_source),
                "-frames:v", "1", path.string()};
    run_or_fail(run);
}

void write_tags(const std::vector<PhotoTags>& photos)
{
    TempDir dir;
    std::string commands;
    for (const auto& photo : photos) {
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

} // namespace testing_support
