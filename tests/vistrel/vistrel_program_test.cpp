// Starts the built classifier the way the scene sort does: image paths as arguments, the
// labels file named by OUT.
#include "scenes.hpp"
#include "services/match/categories.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace cat = services::categories;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

struct Run {
    util::ProcessResult process;
    std::optional<util::Json> labels; // the labels file, when one was written
};

// Runs vistrel over `paths` with OUT set to `out` (or unset), in the folder `cwd`.
Run run_vistrel(const std::vector<std::string>& paths, const std::optional<fs::path>& out,
                const fs::path& cwd)
{
    util::ProcessOptions options;
    options.program = VISTREL_PROGRAM;
    options.args = paths;
    options.env["OUT"] = out ? std::optional<std::string>(out->string()) : std::nullopt;
    options.cwd = cwd;
    auto result = util::run_process(options);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    Run run;
    run.process = result ? *result : util::ProcessResult{};
    const fs::path file = out ? *out : cwd / "labels.json";
    if (fs::is_regular_file(file)) {
        auto parsed = util::parse_json_strict(read_text(file));
        EXPECT_TRUE(parsed.has_value()) << read_text(file);
        if (parsed) {
            run.labels = *parsed;
        }
    }
    return run;
}

class VistrelProgram : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path out = dir / "labels.json";

    std::string picture(const std::string& name, const vistrel::RgbImage& image)
    {
        fs::create_directories((dir / name).parent_path());
        scenes::write_jpeg(dir / name, image);
        return (dir / name).string();
    }
    std::string grey(const std::string& name) { return picture(name, scenes::flat(96, 64, 128, 128, 128)); }
    std::string lawn(const std::string& name) { return picture(name, scenes::lawn_under_sky(320, 213)); }
};

TEST_F(VistrelProgram, WithoutImagesWritesAnEmptyObject)
{
    auto run = run_vistrel({}, out, dir.path());
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_EQ(read_text(out), "{}");
    EXPECT_EQ(run.process.out, "");
    EXPECT_EQ(run.process.err, "");
}

TEST_F(VistrelProgram, KeysAreFileStemsAndTheLastImageOfAStemWins)
{
    std::string grey_a = grey("one/a.jpg");
    std::string lawn_a = lawn("two/a.jpg");
    std::string bare = grey("IMG_0042");
    std::string dotted = grey("archive.tar.jpg");
    auto run = run_vistrel({grey_a, lawn_a, bare, dotted, bare}, out, dir.path());
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    ASSERT_TRUE(run.labels);
    EXPECT_EQ(run.labels->size(), 3U) << run.labels->dump();
    ASSERT_TRUE(run.labels->contains("a"));
    EXPECT_FALSE(run.labels->at("a").empty()) << "a is the lawn, given last";
    EXPECT_EQ(run.labels->at("IMG_0042"), util::Json::object());
    EXPECT_EQ(run.labels->at("archive.tar"), util::Json::object());
}

TEST_F(VistrelProgram, WhatCantBeReadAsAnImageGetsNoKey)
{
    write_text(dir / "notes.jpg", "not a picture");
    write_text(dir / "empty.jpg", "");
    fs::create_directories(dir / "folder.jpg");
    std::string good = grey("good.jpg");
    auto run = run_vistrel({(dir / "missing.jpg").string(), (dir / "notes.jpg").string(),
                            (dir / "empty.jpg").string(), (dir / "folder.jpg").string(), good},
                           out, dir.path());
    EXPECT_EQ(run.process.exit_code, 0);
    ASSERT_TRUE(run.labels);
    EXPECT_EQ(*run.labels, util::Json::parse(R"({"good":{}})"));
}

TEST_F(VistrelProgram, RelativePathsAndTheDefaultFileAreInTheWorkingFolder)
{
    grey("shots/r0.jpg");
    auto run = run_vistrel({"shots/r0.jpg"}, std::nullopt, dir.path());
    EXPECT_EQ(run.process.exit_code, 0);
    ASSERT_TRUE(run.labels) << "labels.json in the working folder";
    EXPECT_TRUE(run.labels->contains("r0"));
}

TEST_F(VistrelProgram, AnExistingLabelsFileIsReplaced)
{
    write_text(out, R"({"stale":{"tree":0.9},"padding":"xxxxxxxxxxxxxxxxxxxxxxxx"})");
    auto run = run_vistrel({grey("fresh.jpg")}, out, dir.path());
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_EQ(read_text(out), R"({"fresh":{}})");
}

TEST_F(VistrelProgram, FailsWithAMessageWhenTheLabelsFileCantBeWritten)
{
    fs::create_directories(dir / "taken");
    struct Case {
        const char* name;
        fs::path target;
    };
    const Case cases[] = {
        {"missing folder", dir / "no-such-folder" / "labels.json"},
        {"a folder in the way", dir / "taken"},
        {"empty OUT", fs::path()},
    };
    const std::string image = grey("x.jpg");
    for (const auto& c : cases) {
        auto run = run_vistrel({image}, c.target, dir.path());
        EXPECT_NE(run.process.exit_code, 0) << c.name;
        EXPECT_NE(run.process.err.find("can't write the labels file"), std::string::npos)
            << c.name << ": " << run.process.err;
        EXPECT_EQ(run.process.err.back(), '\n') << c.name;
    }
    EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
    EXPECT_FALSE(fs::exists(dir / "labels.json"));
}

// The drawn scenes, each at a full preview size and at a card thumbnail's size.
struct Scene {
    const char* name;
    vistrel::RgbImage (*draw)(int, int);
};

vistrel::RgbImage flat_grey(int w, int h)
{
    return scenes::flat(w, h, 128, 128, 128);
}
vistrel::RgbImage flat_green(int w, int h)
{
    return scenes::flat(w, h, 70, 140, 60);
}
// Textured green over the whole frame, as a patterned carpet or a circuit board shows it.
vistrel::RgbImage green_everywhere(int w, int h)
{
    auto lawn = scenes::lawn_under_sky(w, 2 * h);
    lawn.pixels.erase(lawn.pixels.begin(),
                      lawn.pixels.begin() + static_cast<std::ptrdiff_t>(lawn.pixels.size() / 2));
    lawn.height = h;
    return lawn;
}

// The lawn under a plain grey sky.
vistrel::RgbImage lawn_under_overcast_sky(int w, int h)
{
    auto lawn = scenes::lawn_under_sky(w, h);
    scenes::fill(lawn, 0, 0, w, h * 45 / 100, 215, 215, 215);
    return lawn;
}
// A room whose lower half is a smooth green carpet.
vistrel::RgbImage green_carpet_room(int w, int h)
{
    auto room = scenes::evenly_lit_room(w, h);
    auto carpet = scenes::flat(w, h, 70, 140, 60);
    const std::size_t half = room.pixels.size() / 2;
    std::copy(carpet.pixels.begin() + static_cast<std::ptrdiff_t>(half), carpet.pixels.end(),
              room.pixels.begin() + static_cast<std::ptrdiff_t>(half));
    return room;
}
// A white board on a pale wall: bright, but not much brighter than what frames it.
vistrel::RgbImage white_board_on_pale_wall(int w, int h)
{
    auto wall = scenes::flat(w, h, 190, 190, 190);
    scenes::fill(wall, w / 3, h / 4, w * 2 / 3, h * 3 / 4, 250, 250, 250);
    return wall;
}

// A room whose ceiling is a neutral white, as bright above the walls as an overcast sky is above
// the street, but meeting them along one straight edge.
vistrel::RgbImage neutral_ceiling_room(int w, int h)
{
    auto room = scenes::evenly_lit_room(w, h);
    scenes::fill(room, 0, 0, w, h * 30 / 100, 236, 236, 236);
    return room;
}

// Slatted blinds drawn over the top of a room, in the dark tones of autumn leaves: a strong
// texture, but one that runs across and not down.
vistrel::RgbImage blinds_over_room(int w, int h)
{
    auto room = scenes::evenly_lit_room(w, h);
    const int slat = std::max(2, w / 100);
    for (int y = 0; y < h * 45 / 100; ++y) {
        const int shade = (y / slat) % 2 == 0 ? 110 : 40;
        scenes::fill(room, 0, y, w, y + 1, shade + 10, shade, shade + 6);
    }
    return room;
}

// A room under a wide skylight of clear blue sky, cut off below by the straight edge of its frame.
vistrel::RgbImage skylight_room(int w, int h)
{
    auto room = scenes::evenly_lit_room(w, h);
    for (int y = 0; y < h * 35 / 100; ++y) {
        scenes::fill(room, w * 15 / 100, y, w * 85 / 100, y + 1, 60 + 40 * y / h, 120 + 40 * y / h, 225);
    }
    return room;
}

// A room with a window high in one corner onto the sky over a row of rooftops: as uneven a
// skyline as a street's, but the window spans only part of the top of the frame.
vistrel::RgbImage corner_window_room(int w, int h)
{
    auto room = scenes::evenly_lit_room(w, h);
    const int window_end = w * 28 / 100;
    const int tops[] = {10, 18, 12, 20, 14, 22, 11};
    const int parts = static_cast<int>(std::size(tops));
    for (int part = 0; part < parts; ++part) {
        const int x0 = window_end * part / parts;
        const int x1 = window_end * (part + 1) / parts;
        const int top = h * tops[part] / 100;
        scenes::fill(room, x0, 0, x1, top, 80, 140, 225);
        scenes::fill(room, x0, top, x1, h * 30 / 100, 110, 104, 98);
    }
    return room;
}

float strongest(const util::Json& labels, std::span<const std::string_view> names)
{
    float best = 0;
    for (std::string_view name : names) {
        if (labels.contains(name)) {
            best = std::max(best, labels.at(name).get<float>());
        }
    }
    return best;
}

cat::ImageLabels as_image_labels(const util::Json& labels)
{
    cat::ImageLabels out;
    for (auto it = labels.begin(); it != labels.end(); ++it) {
        out[it.key()] = it.value().get<float>();
    }
    return out;
}

class VistrelScenes : public ::testing::TestWithParam<std::pair<int, int>> {
  protected:
    TempDir dir;

    util::Json labels_of(const std::vector<Scene>& scenes_to_draw)
    {
        auto [w, h] = GetParam();
        std::vector<std::string> paths;
        for (const Scene& s : scenes_to_draw) {
            auto path = dir / (std::string(s.name) + ".jpg");
            scenes::write_jpeg(path, s.draw(w, h));
            paths.push_back(path.string());
        }
        auto run = run_vistrel(paths, dir / "labels.json", dir.path());
        EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
        return run.labels.value_or(util::Json::object());
    }
};

TEST_P(VistrelScenes, LabelsWhatThePictureClearlyShows)
{
    auto labels = labels_of({{"lawn", scenes::lawn_under_sky},
                             {"overcast", lawn_under_overcast_sky},
                             {"room", scenes::evenly_lit_room},
                             {"window", scenes::window_in_dark_wall}});
    SCOPED_TRACE(labels.dump());
    ASSERT_EQ(labels.size(), 4U);
    for (auto it = labels.begin(); it != labels.end(); ++it) {
        for (auto label = it.value().begin(); label != it.value().end(); ++label) {
            float confidence = label.value().get<float>();
            EXPECT_GT(confidence, 0.03F) << it.key() << " " << label.key();
            EXPECT_LE(confidence, 1.0F) << it.key() << " " << label.key();
        }
    }
    const auto& lawn = labels["lawn"];
    const auto& room = labels["room"];
    const auto& window = labels["window"];

    // A lawn under a blue sky is outdoors even when the camera exposed it darkly.
    EXPECT_GE(strongest(lawn, cat::k_exterior_labels) - strongest(lawn, cat::k_interior_labels), 0.2F);
    EXPECT_EQ(cat::decide_category(1.0 / 15, 8.0, 400.0, as_image_labels(lawn)),
              services::Category::exterior);
    // Under a grey sky too; the plain band above it is no ceiling.
    const auto& overcast = labels["overcast"];
    EXPECT_GE(strongest(overcast, cat::k_exterior_labels) - strongest(overcast, cat::k_interior_labels),
              0.2F);

    // An evenly lit ceiling speaks for a room; nothing in it is outdoors.
    EXPECT_GE(strongest(room, cat::k_interior_labels), 0.3F);
    EXPECT_EQ(strongest(room, cat::k_exterior_labels), 0.0F);
    EXPECT_FALSE(room.contains("window"));
    EXPECT_EQ(cat::decide_category(1.0 / 30, 4.0, 100.0, as_image_labels(room)),
              services::Category::interior);

    // A bright window in a dark wall: in the middle exposure band it keeps the photo inside.
    ASSERT_TRUE(window.contains("window"));
    EXPECT_GE(window["window"].get<float>(), 0.3F);
    EXPECT_EQ(strongest(window, cat::k_exterior_labels), 0.0F);
    cat::ImageLabels with_garden = as_image_labels(window);
    with_garden["garden"] = 0.45F;
    with_garden["cabinet"] = 0.3F;
    EXPECT_EQ(cat::decide_category(1.0 / 30, 4.0, 100.0, with_garden), services::Category::interior);
}

TEST_P(VistrelScenes, ToldOutdoorsFromInsideBelowTheBrightBand)
{
    auto labels = labels_of({{"facade", scenes::facade_under_sky},
                             {"street", scenes::street_with_trees},
                             {"room_window", scenes::room_with_window},
                             {"neutral_ceiling", neutral_ceiling_room}});
    SCOPED_TRACE(labels.dump());
    struct Case {
        const char* name;
        const char* evidence; // the label that shows what the picture is
        bool outdoors;
    };
    const Case cases[] = {
        {"facade", "path", true}, // cobbles below a blue sky
        {"street", "tree", true}, // crowns against an overcast sky
        {"room_window", "ceiling", false},
        {"neutral_ceiling", "ceiling", false}, // a white ceiling is no overcast sky
    };
    for (const Case& c : cases) {
        const auto& mine = labels[c.name];
        EXPECT_GE(mine.value(c.evidence, 0.0F), 0.3F) << c.name;
        const float margin =
            strongest(mine, cat::k_exterior_labels) - strongest(mine, cat::k_interior_labels);
        const auto dark = cat::decide_category(1.0 / 15, 8.0, 400.0, as_image_labels(mine));
        const auto middle = cat::decide_category(1.0 / 30, 4.0, 100.0, as_image_labels(mine));
        const auto expected = c.outdoors ? services::Category::exterior : services::Category::interior;
        EXPECT_EQ(margin >= 0.2F, c.outdoors) << c.name << " margin " << margin;
        EXPECT_EQ(dark, expected) << c.name;
        EXPECT_EQ(middle, expected) << c.name;
        EXPECT_EQ(mine.contains("sky"), c.outdoors) << c.name;
    }
    // Windows seen from outside are dark, and the bright sky framed by the tall houses is no window.
    EXPECT_FALSE(labels["facade"].contains("window"));
    // The blown-out pane seen from inside is; the garden behind it is not outdoors for this photo.
    EXPECT_GE(labels["room_window"].value("window", 0.0F), 0.3F);
    EXPECT_EQ(strongest(labels["room_window"], cat::k_exterior_labels), 0.0F);
}

TEST_P(VistrelScenes, OutdoorsWithoutGreenOrWithoutGround)
{
    auto labels = labels_of({{"autumn_crowns", scenes::autumn_crowns_over_street},
                             {"tower", scenes::tower_under_blue_sky},
                             {"walkway", scenes::covered_walkway},
                             {"roofs", scenes::roofs_under_strip_of_sky},
                             {"blinds", blinds_over_room},
                             {"skylight", skylight_room},
                             {"corner_window", corner_window_room}});
    SCOPED_TRACE(labels.dump());
    struct Case {
        const char* name;
        const char* evidence; // the label that decides, or none where nothing outdoors should show
        bool outdoors;
    };
    const Case cases[] = {
        {"autumn_crowns", "tree", true},   // leaves that aren't green, no sky between them
        {"tower", "land", true},           // only sky and a facade, the skyline uneven
        {"roofs", "land", true},           // a strip of sky along the top, broken by chimneys
        {"blinds", nullptr, false},        // slats run one way; leaves don't
        {"skylight", nullptr, false},      // blue sky in a straight frame is no skyline
        {"corner_window", nullptr, false}, // a skyline through a window, across part of the top
    };
    for (const Case& c : cases) {
        const auto& mine = labels[c.name];
        const float margin =
            strongest(mine, cat::k_exterior_labels) - strongest(mine, cat::k_interior_labels);
        EXPECT_EQ(margin >= 0.2F, c.outdoors) << c.name << " margin " << margin;
        if (c.evidence != nullptr) {
            EXPECT_GE(mine.value(c.evidence, 0.0F), 0.3F) << c.name;
        }
        if (!c.outdoors) {
            EXPECT_FALSE(mine.contains("tree")) << c.name;
            EXPECT_FALSE(mine.contains("land")) << c.name;
        }
    }
    // The canopy of a covered walkway is exterior concrete with daylight beside it: no ceiling and
    // no room, so the photo is left to its exposure.
    const auto& walkway = labels["walkway"];
    EXPECT_FALSE(walkway.contains("ceiling"));
    EXPECT_FALSE(walkway.contains("interior_room"));
    EXPECT_EQ(cat::decide_category(1.0 / 125, 8.0, 100.0, as_image_labels(walkway)),
              services::Category::exterior);
}

TEST_P(VistrelScenes, SaysNothingWithoutClearEvidence)
{
    auto labels = labels_of({{"grey", flat_grey},
                             {"green_wall", flat_green},
                             {"green_everywhere", green_everywhere},
                             {"green_carpet", green_carpet_room},
                             {"white_board", white_board_on_pale_wall}});
    SCOPED_TRACE(labels.dump());
    EXPECT_EQ(labels["grey"], util::Json::object());
    EXPECT_EQ(labels["green_wall"], util::Json::object());
    EXPECT_EQ(strongest(labels["green_everywhere"], cat::k_exterior_labels), 0.0F);
    EXPECT_EQ(strongest(labels["green_carpet"], cat::k_exterior_labels), 0.0F);
    EXPECT_FALSE(labels["white_board"].contains("window"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, VistrelScenes, ::testing::Values(std::pair{1620, 1080}, std::pair{160, 120}),
                         [](const auto& param_info) {
                             return std::to_string(param_info.param.first) + "x" +
                                    std::to_string(param_info.param.second);
                         });

} // namespace
