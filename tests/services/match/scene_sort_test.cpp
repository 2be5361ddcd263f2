// The whole scene sort over generated cards: the real ExifTool, and a compiled stand-in or the
// real classifier.
#include "services/match/categories.hpp"
#include "services/match/scene_labels.hpp"
#include "services/scan/exif_reader.hpp"
#include "support/media_fixtures.hpp"
#include "support/photo_fixtures.hpp"
#include "support/scene_fixture.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace cat = services::categories;
using services::Category;
using testing_support::CardPhoto;
using testing_support::Carried;
using testing_support::TempDir;

namespace {

// EV is log2(f-number² / time) less log2(ISO / 100): 64 / 0.0666667 = 960 gives 9.91, and ISO 400
// takes off 2. Exposure alone makes such a photo an interior, so an exterior has to come from its
// labels.
const std::vector<std::string> k_dark = {"-ExposureTime=0.0666667", "-FNumber=8", "-ISO=400"}; // EV 7.91
// 64 / 0.008 = 8000 gives 12.97, and ISO 100 takes off nothing. Such a photo is an exterior even
// if its labels name a room.
const std::vector<std::string> k_bright = {"-ExposureTime=0.008", "-FNumber=8", "-ISO=100"};   // EV 12.97

// The first list is taken by value, so the constants above stay as they are when they are
// extended.
std::vector<std::string> tags(std::vector<std::string> first, const std::vector<std::string>& more)
{
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// All photos fall on one day, so the clock time alone decides how far apart they are.
std::vector<std::string> at(const std::string& time, const std::vector<std::string>& more = {})
{
    return tags({"-DateTimeOriginal=2024:05:01 " + time}, more);
}

// Tags for one frame of an exposure bracket. The offset is the frame's distance from the base
// exposure, so 0 marks the base frame, the one that represents the bracket.
std::vector<std::string> bracket(const std::string& time, const char* offset,
                                 const std::vector<std::string>& more)
{
    return tags({"-DateTimeOriginal=2024:05:01 " + time, "-XMP-pxtest:BracketMode=1",
                 std::string("-XMP-pxtest:AEBBracketValue=") + offset},
                more);
}

class SceneSort : public testing_support::SceneFixture {
  protected:
    // Categories are keyed by the full path as a string, so expected keys have to be built in the
    // same way as the paths given to the sort.
    std::string path(const std::string& name) const { return (card / name).string(); }

    // Passes no known frames, so each one has to be read from its file by ExifTool.
    cat::SceneSort sort(const cat::SceneTools& t, const std::vector<std::string>& paths)
    {
        return cat::sort_scenes(t, paths, record_progress());
    }

    std::vector<std::string> paths_of(const std::vector<CardPhoto>& photos) const
    {
        std::vector<std::string> out;
        for (const auto& p : photos) {
            out.push_back(p.path.string());
        }
        return out;
    }

    // What the sort logged, and its result.
    std::pair<cat::SceneSort, std::string> sort_logged(const cat::SceneTools& t,
                                                       const std::vector<std::string>& paths)
    {
        // No other capture of stderr may be open when this is called, since GoogleTest allows one
        // at a time.
        testing::internal::CaptureStderr();
        auto result = sort(t, paths);
        return {result, testing::internal::GetCapturedStderr()};
    }
};

// The fields of a frame, to compare two.
util::Json frame_fields(const cat::Frame& f)
{
    // An absent value becomes null, so that a missing tag can't be taken for a zero.
    auto opt = [](const auto& v) { return v ? util::Json(*v) : util::Json(nullptr); };
    // A field that is added to Frame has to be listed here too, or the comparison will pass over
    // it.
    return util::Json::array({f.source_file, opt(f.date_time_original), opt(f.sub_sec_time_original),
                              opt(f.bracket_mode), opt(f.aeb_bracket_value), opt(f.exposure_time),
                              opt(f.f_number), opt(f.iso), opt(f.make), opt(f.gimbal_pitch_degree),
                              opt(f.preview_image_start), opt(f.preview_image_length),
                              opt(f.jpg_from_raw_start), opt(f.jpg_from_raw_length), opt(f.other_image_start),
                              opt(f.other_image_length)});
}

TEST_F(SceneSort, GivesEveryFrameOfABracketItsRepresentativesCategory)
{
    // IMG_0002 is listed before the base frame IMG_0001, so the representative can't be picked by
    // its place in the list. Picking either of the other two frames would show as well, because
    // their labels name a kitchen and would make the whole bracket an interior.
    const std::vector<CardPhoto> photos = {
        // A bracket in a dark room: the classifier sees only its base frame, which says garden.
        {card / "IMG_0002.JPG", bracket("10:00:01", "-2", k_dark), Carried::preview, R"({"kitchen":0.9})"},
        {card / "IMG_0001.JPG", bracket("10:00:00", "0", k_dark), Carried::preview, R"({"garden":0.8})"},
        {card / "IMG_0003.JPG", bracket("10:00:02", "2", k_dark), Carried::preview, R"({"kitchen":0.9})"},
        // A dark room that the labels leave inside.
        {card / "IMG_0004.JPG", at("10:05:00", k_dark), Carried::thumbnail, R"({"sofa":0.7,"tree":0.3})"},
        // Bright: outside, whatever the labels say.
        {card / "IMG_0005.JPG", at("10:10:00", k_bright), Carried::preview, R"({"kitchen":0.99})"},
        // Drones, by make and by gimbal pitch.
        {card / "DJI_0001.JPG", at("10:20:00", tags({"-Make=DJI"}, k_dark)), Carried::preview, "{}"},
        {card / "AIR_0001.JPG",
         at("10:21:00", tags({"-Make=Canon", "-XMP-drone-dji:GimbalPitchDegree=-90"}, k_dark)),
         Carried::preview, "{}"},
        // No capture time and no exposure tags.
        {card / "UNDATED.JPG", {}, Carried::nothing, "{}"},
    };
    testing_support::make_card(photos);
    auto paths = paths_of(photos);
    // A path without a file must be left out of the result, not given some default: nine paths go
    // in and eight categories are expected.
    paths.push_back(path("not-on-the-card.JPG"));

    auto result = sort(tools({stand_in_classifier()}), paths);
    const std::map<std::string, Category> expected = {
        {path("IMG_0001.JPG"), Category::exterior}, {path("IMG_0002.JPG"), Category::exterior},
        {path("IMG_0003.JPG"), Category::exterior}, {path("IMG_0004.JPG"), Category::interior},
        {path("IMG_0005.JPG"), Category::exterior}, {path("DJI_0001.JPG"), Category::aerial},
        {path("AIR_0001.JPG"), Category::aerial},   {path("UNDATED.JPG"), Category::interior},
    };
    EXPECT_EQ(result.categories, expected);
    // The undated photo had no picture to label, yet the flag stays false. Labels for some of the
    // photos are enough for that.
    EXPECT_FALSE(result.categories_from_exposure_only);

    // The representatives' previews are classified, each chunk of them (here one each) on its
    // own: the bracket's base frame, the single room (by its thumbnail) and the bright photo; the
    // undated photo has none.
    EXPECT_EQ(classified_one_by_one(), (std::vector<std::string>{"r0.jpg", "r1.jpg", "r2.jpg"}));

    // Reading runs up to 350, the previews from 350 to 935, and 935 comes last.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 935);
    // The first 350 marks the end of the reading. Up to there the values may not fall; after it
    // only their range is checked, not their order.
    auto read_end = std::find(progress.begin(), progress.end(), 350);
    ASSERT_NE(read_end, progress.end());
    // The + 1 takes the 350 itself into the range that must be sorted.
    EXPECT_TRUE(std::is_sorted(progress.begin(), read_end + 1));
    EXPECT_TRUE(std::all_of(read_end, progress.end(), [](int v) { return v >= 350 && v <= 935; }));
    EXPECT_TRUE(fs::is_empty(temp_root.path()));
}

TEST_F(SceneSort, WithoutAClassifierDecidesByExposureAlone)
{
    // The label text in a.jpg names a lawn, which would make it an exterior. Without a classifier
    // nobody reads it, and the dark exposure leaves it an interior.
    const std::vector<CardPhoto> photos = {
        {card / "a.jpg", at("10:00:00", k_dark), Carried::preview, R"({"lawn":0.9})"},
        {card / "b.jpg", at("10:01:00", k_bright), Carried::preview, "{}"},
        {card / "c.jpg", at("10:02:00", {"-Make=DJI"}), Carried::preview, "{}"},
    };
    testing_support::make_card(photos);
    auto result = sort(tools({}), paths_of(photos));
    const std::map<std::string, Category> expected = {{path("a.jpg"), Category::interior},
                                                      {path("b.jpg"), Category::exterior},
                                                      {path("c.jpg"), Category::aerial}};
    EXPECT_EQ(result.categories, expected);
    EXPECT_TRUE(result.categories_from_exposure_only);
    // With nothing to show previews to, none are extracted, and the progress stops where the
    // reading ends.
    EXPECT_EQ(progress.back(), 350);
}

TEST_F(SceneSort, EmptyLabelsStillCountAsLabels)
{
    const std::vector<CardPhoto> photos = {{card / "a.jpg", at("10:00:00", k_dark), Carried::preview, "{}"}};
    testing_support::make_card(photos);
    auto result = sort(tools({{stand_ins.make("vistrel", "write {}"), {}}}), paths_of(photos));
    EXPECT_EQ(result.categories, (std::map<std::string, Category>{{path("a.jpg"), Category::interior}}));
    EXPECT_FALSE(result.categories_from_exposure_only);
}

TEST_F(SceneSort, ACardOfDronePhotosIsNeitherPreviewedNorClassified)
{
    // The two photos carry different makes, so more than one make has to be known as a drone's.
    const std::vector<CardPhoto> photos = {
        {card / "DJI_0001.JPG", at("10:00:00", {"-Make=DJI"}), Carried::preview, "{}"},
        {card / "DJI_0002.JPG", at("10:00:05", {"-Make=Hasselblad"}), Carried::preview, "{}"},
    };
    testing_support::make_card(photos);
    auto result = sort(tools({stand_in_classifier()}), paths_of(photos));
    EXPECT_EQ(result.categories, (std::map<std::string, Category>{{path("DJI_0001.JPG"), Category::aerial},
                                                                  {path("DJI_0002.JPG"), Category::aerial}}));
    // No photo here needed labels, so their absence is no fallback and the flag stays false.
    EXPECT_FALSE(result.categories_from_exposure_only);
    EXPECT_TRUE(stand_ins.runs().empty());
    EXPECT_EQ(progress.back(), 350);
}

TEST_F(SceneSort, NothingToReadEndsAtOnce)
{
    testing_support::make_card({{card / "a.jpg", at("10:00:00", k_dark), Carried::preview, "{}"}});
    auto no_exiftool = tools({stand_in_classifier()});
    no_exiftool.exiftool.reset();
    // Two ways to end before anything is read: no paths although the tools are there, and a
    // readable photo without an ExifTool. Neither may report any progress.
    for (const auto& [t, paths] : {std::pair{tools({stand_in_classifier()}), std::vector<std::string>{}},
                                   std::pair{no_exiftool, std::vector<std::string>{path("a.jpg")}}}) {
        auto result = sort(t, paths);
        EXPECT_TRUE(result.categories.empty());
        EXPECT_FALSE(result.categories_from_exposure_only);
    }
    EXPECT_TRUE(progress.empty());
    // Nothing ExifTool can read: no categories, and no flag.
    auto result = sort(tools({stand_in_classifier()}), {path("missing.jpg")});
    EXPECT_TRUE(result.categories.empty());
    // Without frames there are no brackets that could have fallen back to exposure, so the flag
    // stays false although there are no labels.
    EXPECT_FALSE(result.categories_from_exposure_only);
}

TEST_F(SceneSort, TheRealClassifierTellsALawnFromARoomWithOneFileName)
{
    // Two cameras, one file name, both in dim light: only the labels can make one of them an
    // exterior, and each must get its own.
    const std::vector<CardPhoto> photos = {
        {card / "A" / "IMG_0001.JPG", at("10:00:00", k_dark), Carried::preview, "{}",
         testing_support::Picture::lawn_under_sky},
        {card / "B" / "IMG_0001.JPG", at("11:00:00", k_dark), Carried::preview, "{}",
         testing_support::Picture::evenly_lit_room},
    };
    testing_support::make_card(photos);
    // The real classifier goes by the pictures drawn in the previews. The label texts the photos
    // carry are {} and could not tell the two apart.
    auto result = sort(tools({{VISTREL_PROGRAM, {}}}), paths_of(photos));
    // The folder is part of the key, so the shared file name still gives two entries.
    EXPECT_EQ(result.categories,
              (std::map<std::string, Category>{{path("A/IMG_0001.JPG"), Category::exterior},
                                               {path("B/IMG_0001.JPG"), Category::interior}}));
    EXPECT_FALSE(result.categories_from_exposure_only);
}

TEST_F(SceneSort, ACardOfCameraDngsIsLabelledWhole)
{
    // DNGs as cameras write them: a 256 x 171 thumbnail in IFD0, the raw data, and a 1024 x 682
    // JPEG preview in a SubIFD, pointed at in each of the ways cameras do. In dim light, so only
    // the labels of each photo's own preview can make its lawn an exterior.
    using testing_support::DngPreviewTags;
    // Each picture is drawn once as a file and read back as bytes, which then serve as the preview
    // in all DNGs that show it.
    const std::string lawn_jpeg = (temp_root / "lawn.jpg").string();
    const std::string room_jpeg = (temp_root / "room.jpg").string();
    testing_support::draw_jpeg(lawn_jpeg, testing_support::Picture::lawn_under_sky, 1024, 682);
    testing_support::draw_jpeg(room_jpeg, testing_support::Picture::evenly_lit_room, 1024, 682);
    const std::string lawn = testing_support::read_text(lawn_jpeg);
    const std::string room = testing_support::read_text(room_jpeg);
    const std::pair<const char*, DngPreviewTags> layouts[] = {
        {"strips", DngPreviewTags::strips},
        {"a JPEG after the raw data's SubIFD", DngPreviewTags::jpeg_after_raw},
        {"a JPEG before the raw data's SubIFD", DngPreviewTags::jpeg_before_raw},
    };
    // Each layout gets a folder, paths and expected categories of its own, so a failure in one
    // does not carry over into the next.
    for (const auto& [name, layout] : layouts) {
        std::vector<std::string> paths;
        std::vector<testing_support::PhotoTags> dates;
        std::map<std::string, Category> expected;
        for (int i = 1; i <= 12; ++i) {
            fs::path path = card / name / fmt::format("IMG_{:04}.DNG", i);
            // Photos 3, 6, 9 and 12 show the lawn and the eight others the room, so labels that
            // slip by one photo change a category.
            const bool outside = i % 3 == 0;
            testing_support::make_dng(path, 100'000, static_cast<std::uint64_t>(i),
                                      {outside ? lawn : room, 1024, 682, layout});
            // The photos are a minute apart, from 10:01 to 10:12, and have no bracket tags, so
            // each stands for itself and needs its own preview labelled.
            dates.push_back({path, at(fmt::format("10:{:02}:00", i), k_dark)});
            paths.push_back(path.string());
            expected[path.string()] = outside ? Category::exterior : Category::interior;
        }
        // The tags are written in one call for all twelve photos. This must come before the sort,
        // which reads the time and the exposure from the files.
        testing_support::write_tags(dates);
        auto [result, err] = sort_logged(tools({{VISTREL_PROGRAM, {}}}), paths);
        EXPECT_EQ(result.categories, expected) << name;
        EXPECT_FALSE(result.categories_from_exposure_only) << name;
        // The flag alone would not show that a single chunk went without labels, since it stays
        // false as long as others have some. The log line would.
        EXPECT_EQ(err.find("by exposure alone"), std::string::npos) << name << ": " << err;
    }
}

TEST_F(SceneSort, FallingBackToExposureSaysWhyInOneLine)
{
    // Only a.jpg has a preview. This is why the messages below can speak of 2 brackets and yet of
    // 1 preview.
    const std::vector<CardPhoto> photos = {
        {card / "a.jpg", at("10:00:00", k_dark), Carried::preview, R"({"lawn":0.9})"},
        {card / "b.jpg", at("10:05:00", k_bright), Carried::nothing, "{}"},
    };
    testing_support::make_card(photos);
    struct Case {
        const char* name;
        std::vector<cat::ClassifierCandidate> candidates;
        std::vector<std::string> paths;
        std::string why;
    };
    // Each reason belongs to a different stage: looking for a classifier, extracting previews,
    // running the program, and reading what it wrote.
    const Case cases[] = {
        {"no classifier",
         {},
         paths_of(photos),
         "2 brackets are sorted by exposure alone: no scene classifier was found"},
        {"no preview",
         {stand_in_classifier()},
         {path("b.jpg")},
         "1 brackets are sorted by exposure alone: no photo gave a preview or a thumbnail"},
        {"the classifier fails",
         {{stand_ins.make("broken", "stderr boom\nexit 2"), {}}},
         paths_of(photos),
         "2 brackets are sorted by exposure alone: the scene classifier gave no labels for 1 previews: "},
        {"the classifier writes what is no labels file",
         {{stand_ins.make("garbled", R"(write {"r0":[1]})"), {}}},
         paths_of(photos),
         "wrote a labels file that does not read as labels"},
    };
    for (const auto& c : cases) {
        auto [result, err] = sort_logged(tools(c.candidates), c.paths);
        EXPECT_TRUE(result.categories_from_exposure_only) << c.name;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.name << ": " << err;
        std::size_t lines = 0;
        // Each search starts one character after the last find, so every place where the text
        // occurs is counted. A reason given for each bracket or candidate would raise the count
        // above 1.
        for (std::size_t at = err.find("by exposure alone"); at != std::string::npos;
             at = err.find("by exposure alone", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 1U) << c.name << ": " << err;
    }
    // With labels nothing is said.
    auto [result, err] = sort_logged(tools({stand_in_classifier()}), paths_of(photos));
    // b.jpg has no picture and is still sorted by its exposure. That is not reported as long as
    // the classifier answered for the previews it was given.
    EXPECT_FALSE(result.categories_from_exposure_only);
    EXPECT_EQ(err.find("by exposure alone"), std::string::npos) << err;
}

TEST_F(SceneSort, FramesReadWithTheCaptureTimesAreTheSortsOwn)
{
    // Between them the photos fill bracket tags, fractions of a second, make, gimbal pitch and
    // exposure, and UNDATED leaves all of these empty. A tag that only one of the two reads asks
    // for would show as a difference.
    const std::vector<CardPhoto> photos = {
        {card / "IMG_0001.JPG", bracket("10:00:00", "0", k_dark), Carried::preview, "{}"},
        {card / "IMG_0002.JPG", bracket("10:00:01", "-2", k_bright), Carried::preview, "{}"},
        {card / "IMG_0003.JPG", at("10:00:02", {"-SubSecTimeOriginal=05", "-Make=Canon", "-ISO=3200"}),
         Carried::nothing, "{}"},
        {card / "DJI_0001.JPG",
         at("10:20:00", tags({"-Make=DJI", "-XMP-drone-dji:GimbalPitchDegree=-90"}, k_dark)),
         Carried::nothing, "{}"},
        {card / "UNDATED.JPG", {}, Carried::nothing, "{}"},
    };
    testing_support::make_card(photos);
    auto paths = paths_of(photos);
    // And camera DNGs, whose preview's place both reads give, however the DNG points at it.
    testing_support::make_dng(card / "IMG_0009.DNG", 10'000, 9);
    testing_support::make_dng(card / "IMG_0010.DNG", 10'000, 10,
                              {testing_support::camera_preview_jpeg(64, 48), 64, 48,
                               testing_support::DngPreviewTags::jpeg_after_raw});
    paths.push_back(path("IMG_0010.DNG"));
    paths.push_back(path("IMG_0009.DNG"));
    std::vector<services::MediaFile> files;
    for (const auto& p : paths) {
        files.push_back({p, false});
    }
    cat::KnownFrames known;
    // Asks the reading of capture times for the frame tags as well. Each entry it reads goes to
    // the callback, which turns it into a Frame and files it under its source path, the key by
    // which the sort looks it up.
    services::exif_reader::AlsoRead also{cat::frame_tags(), [&](const util::Json& entry) {
                                             auto frame = cat::parse_frame(entry);
                                             // A failed ASSERT leaves only this callback, not the
                                             // test. The frame is then missing from known, which
                                             // the check of its size picks up.
                                             ASSERT_TRUE(frame) << entry.dump();
                                             known.emplace(frame->source_file, *frame);
                                         }};
    ASSERT_TRUE(services::exif_reader::read_capture_times(testing_support::k_exiftool, files, nullptr, also));
    auto own = cat::read_frames(testing_support::k_exiftool, paths);
    ASSERT_EQ(own.size(), paths.size());
    // With both sizes right, finding each of the sort's own frames in known is enough to show that
    // neither read has a frame the other lacks.
    ASSERT_EQ(known.size(), paths.size());
    for (const auto& frame : own) {
        ASSERT_TRUE(known.contains(frame.source_file)) << frame.source_file;
        EXPECT_EQ(frame_fields(known.at(frame.source_file)), frame_fields(frame));
    }
    // The comparison above would also pass if both reads had missed the preview's place, so it is
    // checked here that there is one.
    for (const auto& name : {path("IMG_0009.DNG"), path("IMG_0010.DNG")}) {
        auto dng = std::find_if(own.begin(), own.end(), [&](const auto& f) { return f.source_file == name; });
        ASSERT_NE(dng, own.end()) << name;
        EXPECT_TRUE(cat::preview_span(*dng).has_value()) << name;
    }
}

TEST_F(SceneSort, FramesKnownBeforeAreNotReadAgain)
{
    // Neither photo is on the card: only the frames given can sort them.
    cat::KnownFrames known;
    // The make is enough for an aerial photo; the frame has neither a capture time nor an
    // exposure.
    cat::Frame drone;
    drone.source_file = path("gone-drone.dng");
    drone.make = "DJI";
    cat::Frame bright;
    bright.source_file = path("gone-bright.dng");
    // The same exposure as k_bright, so this photo is an exterior without any labels. Its preview
    // can't be had, as the file does not exist.
    bright.exposure_time = 0.008;
    bright.f_number = 8;
    bright.iso = 100;
    known.emplace(drone.source_file, drone);
    known.emplace(bright.source_file, bright);
    // The third path is neither known nor on the card. It is the only one left for ExifTool to
    // read, and it gets no category.
    auto result = cat::sort_scenes(tools({stand_in_classifier()}),
                                   {drone.source_file, bright.source_file, path("missing.dng")},
                                   record_progress(), known);
    EXPECT_EQ(result.categories, (std::map<std::string, Category>{{drone.source_file, Category::aerial},
                                                                  {bright.source_file, Category::exterior}}));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 233); // two of three paths were known: 350 x 2 / 3
}

} // namespace
