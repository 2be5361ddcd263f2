#include "services/match/scene_frames.hpp"
#include "services/match/scene_labels.hpp"
#include "support/media_fixtures.hpp"
#include "support/photo_fixtures.hpp"
#include "support/scene_fixture.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace cat = services::categories;
using testing_support::Carried;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

TEST(FileStem, IsTheNameWithoutItsLastExtension)
{
    // Only the last dot divides the name, so archive.tar.gz gives archive.tar, and a leading dot
    // belongs to the name. The byte FF can't occur in UTF-8 and comes out as EF BF BD, the
    // encoding of U+FFFD, so a stem can still be used as text. A path that ends in a slash has no
    // file name and gives an empty stem.
    const std::pair<const char*, const char*> cases[] = {
        {"/card/DCIM/IMG_0001.CR3", "IMG_0001"},
        {"/card/archive.tar.gz", "archive.tar"},
        {"/card/no-extension", "no-extension"},
        {"/card/.jpg", ".jpg"},
        {"/card/ends-with-dot.", "ends-with-dot"},
        {"/card/bad\xFF.jpg", "bad\xEF\xBF\xBD"},
        {"/card/", ""},
        {"", ""},
    };
    for (const auto& [path, stem] : cases) {
        EXPECT_EQ(cat::file_stem_string(path), stem) << path;
    }
}

TEST(CountJpgPreviews, CountsOnlyTheJpgExtension)
{
    // Of the seven names only a.jpg and b.jpg count. The match heeds case, which leaves out c.JPG,
    // and .jpg is a name without an extension.
    TempDir dir;
    for (const char* name : {"a.jpg", "b.jpg", ".jpg", "c.JPG", "d.jpeg", "e.jpg.txt", "labels.json"}) {
        write_text(dir / name, "x");
    }
    EXPECT_EQ(cat::count_jpg_previews(dir.path()), 2U);
    // A folder that does not exist counts as empty and raises no error.
    EXPECT_EQ(cat::count_jpg_previews(dir / "missing"), 0U);
}

TEST(PreviewProgress, RunsFrom350To935)
{
    // The value is 350 + 585 x done / total with the fraction dropped: 1 of 2 gives 642.5 and so
    // 642, and 1 of 400 gives 351.46 and so 351. More files than expected are held at 1000: 30 of
    // 10 would otherwise give 2105.
    const std::pair<std::pair<std::size_t, std::size_t>, int> cases[] = {
        {{0, 10}, 350}, {{1, 2}, 642}, {{3, 3}, 935}, {{10, 10}, 935}, {{1, 400}, 351}, {{30, 10}, 1000},
    };
    for (const auto& [in, expected] : cases) {
        EXPECT_EQ(cat::preview_progress(in.first, in.second), expected) << in.first << "/" << in.second;
    }
}

TEST(ParseSceneLabels, ReadsOnlyStemsMappedToNumbers)
{
    struct Case {
        const char* name;
        const char* text;
        std::optional<cat::SceneLabels> expected;
    };
    // A text is taken whole or not at all: one value that is no number, one repeated key or
    // anything after the object turns the whole result into nullopt, even if other entries are
    // good. An empty object is a valid answer and must stay distinct from nullopt, because it ends
    // the search for a classifier while nullopt lets it go on.
    const Case cases[] = {
        {"labels", R"({"r0":{"grass":0.7,"sky":0.25},"r1":{"kitchen":1}})",
         cat::SceneLabels{{"r0", {{"grass", 0.7F}, {"sky", 0.25F}}}, {"r1", {{"kitchen", 1.0F}}}}},
        {"no images", "{}", cat::SceneLabels{}},
        {"an image without labels", R"({"r0":{}})", cat::SceneLabels{{"r0", {}}}},
        {"an image that is not an object", R"({"r0":{"grass":0.7},"r1":0.5})", std::nullopt},
        {"a confidence in text", R"({"r0":{"grass":"0.7"}})", std::nullopt},
        {"a null confidence", R"({"r0":{"grass":null}})", std::nullopt},
        {"a boolean confidence", R"({"r0":{"grass":true}})", std::nullopt},
        {"a nested object", R"({"r0":{"grass":{"p":0.7}}})", std::nullopt},
        {"a stem given twice", R"({"r0":{},"r0":{"grass":0.7}})", std::nullopt},
        {"a label given twice", R"({"r0":{"grass":0.7,"grass":0.1}})", std::nullopt},
        {"an array", R"([{"r0":{}}])", std::nullopt},
        {"trailing text", R"({"r0":{}} {})", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cat::parse_scene_labels(c.text), c.expected) << c.name;
    }
}

// Photos carrying previews or thumbnails, read by the real ExifTool.
class PreviewExtraction : public ::testing::Test {
  protected:
    // As the first member it is set up before the two folders and outlives them.
    testing_support::ExifToolUserTags user_tags;
    TempDir card;
    TempDir out;

    // Makes P0.jpg, P1.jpg and so on in card and returns their paths in that order. The numbering
    // starts at 0 on each call, so a second call in one test names the same files again.
    std::vector<fs::path> photos(int count, Carried carried)
    {
        std::vector<testing_support::CardPhoto> card_photos;
        std::vector<fs::path> paths;
        for (int i = 0; i < count; ++i) {
            paths.push_back(card / ("P" + std::to_string(i) + ".jpg"));
            card_photos.push_back({paths.back(), {}, carried, "{}"});
        }
        testing_support::make_card(card_photos);
        return paths;
    }

    // ExifTool puts the photo's name without its extension in place of %f, so the image out of
    // P0.jpg lands in out as P0.jpg.
    std::string pattern() const { return (out.path() / "%f.jpg").string(); }
};

TEST_F(PreviewExtraction, AChunkIsListedOneALineWithoutANewlineAfterTheLast)
{
    struct Case {
        int photos;
        std::size_t index;
    };
    // A single photo shows that a list of one path has no newline either; three photos with index
    // 2 show that the index reaches the list's name.
    for (const Case& c : {Case{1, 0}, Case{3, 2}}) {
        // Each case extracts into a new folder, or the first case's preview would still be there
        // when the second is counted.
        TempDir folder;
        auto paths = photos(c.photos, Carried::preview);
        cat::extract_chunk(testing_support::k_exiftool, folder.path(), (folder / "%f.jpg").string(),
                           "-PreviewImage", paths, c.index);
        // Joins the paths with a newline before each one but the first, so none follows the last.
        std::string expected;
        for (const auto& p : paths) {
            expected += (expected.empty() ? "" : "\n") + p.string();
        }
        // The tag keeps its own dash, hence the double one: index 2 gives
        // frames--PreviewImage-2.txt. With the tag and the index in the name, the lists of several
        // passes and chunks can lie in one folder without overwriting each other.
        const std::string list = "frames--PreviewImage-" + std::to_string(c.index) + ".txt";
        EXPECT_EQ(read_text(folder / list), expected) << c.photos;
        // The list lies beside the previews, but its .txt extension keeps it out of the count.
        EXPECT_EQ(cat::count_jpg_previews(folder.path()), paths.size()) << c.photos;
        EXPECT_TRUE(cat::missing_previews(folder.path(), paths).empty()) << c.photos;
    }
}

TEST_F(PreviewExtraction, APhotoWithOnlyAThumbnailGetsItFromItsOwnTag)
{
    auto paths = photos(2, Carried::thumbnail);
    cat::extract_chunk(testing_support::k_exiftool, out.path(), pattern(), "-PreviewImage", paths, 0);
    // These photos have no PreviewImage, so the first pass writes nothing and both paths come back
    // in the order given, ready to be handed to a second pass.
    EXPECT_EQ(cat::missing_previews(out.path(), paths), paths);
    EXPECT_EQ(cat::count_jpg_previews(out.path()), 0U);

    // The second pass writes by the same pattern as the first, so a thumbnail takes the name the
    // preview would have had. From then on missing_previews counts the photo as served, whichever
    // tag the image came from.
    cat::extract_chunk(testing_support::k_exiftool, out.path(), pattern(), "-ThumbnailImage", paths, 0);
    EXPECT_TRUE(cat::missing_previews(out.path(), paths).empty());
    EXPECT_TRUE(fs::is_regular_file(out / "P0.jpg"));
    EXPECT_TRUE(fs::is_regular_file(out / "P1.jpg"));
}

// Candidates run over two previews, with the labels file in a folder of the test's.
class ClassifierRun : public ::testing::Test {
  protected:
    // Makes the programs and holds the record of their runs that programs_run() reads.
    testing_support::StandIns stand_ins;
    TempDir dir;
    // Built from dir, so dir has to stay declared above it: members are initialised in the order
    // of their declaration.
    fs::path labels = dir / "labels.json";
    // The fixture makes no files at these paths. Its tests look at whether the paths are handed
    // on, not at what a picture shows.
    std::vector<std::string> previews = {(dir / "r0.jpg").string(), (dir / "r1.jpg").string()};

    cat::ClassifierCandidate candidate(const std::string& name, const std::string& behaviour)
    {
        return {stand_ins.make(name, behaviour), {}};
    }

    std::vector<std::string> programs_run() const
    {
        std::vector<std::string> names;
        for (const auto& run : stand_ins.runs()) {
            names.push_back(fs::path(run.front()).filename().string());
        }
        return names;
    }
};

TEST_F(ClassifierRun, TriesTheCandidatesInOrderUntilOneGivesLabels)
{
    // A behaviour has one command on each line, and write puts the text after it in the labels
    // file.
    const std::string good = R"(write {"r0":{"grass":0.5}})";
    struct Case {
        const char* name;
        std::vector<std::string> behaviours; // one per candidate, named c0, c1, …
        std::vector<std::string> ran;
        std::optional<cat::SceneLabels> expected;
    };
    const cat::SceneLabels grass{{"r0", {{"grass", 0.5F}}}};
    // A candidate's answer counts only if it exits with 0 and leaves a file that reads as labels.
    // Otherwise the next one is tried, and nullopt is left when there are no more. The list of
    // programs that ran shows that a later candidate is not started once an answer is there.
    const Case cases[] = {
        {"the first gives labels", {good, good}, {"c0"}, grass},
        {"the first exits 1", {"stderr boom\nexit 1", good}, {"c0", "c1"}, grass},
        {"the first writes no file", {"exit 0", good}, {"c0", "c1"}, grass},
        {"the first writes a file of the wrong shape",
         {R"(write {"r0":{"grass":"high"}})", good},
         {"c0", "c1"},
         grass},
        {"the first writes {}: empty labels are labels", {"write {}", good}, {"c0"}, cat::SceneLabels{}},
        // Its file must not be taken for the second candidate's answer.
        {"the first writes labels but fails, the second writes none",
         {std::string(good) + "\nexit 3", "exit 0"},
         {"c0", "c1"},
         std::nullopt},
        {"every candidate fails", {"exit 1", "exit 2"}, {"c0", "c1"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // New StandIns for each case keep the record of runs, and the reused names c0 and c1, to
        // that case alone.
        testing_support::StandIns fresh;
        std::vector<cat::ClassifierCandidate> candidates;
        for (std::size_t i = 0; i < c.behaviours.size(); ++i) {
            candidates.push_back({fresh.make("c" + std::to_string(i), c.behaviours[i]), {}});
        }
        // The labels path is the same for all cases, so a file from an earlier case must not pass
        // for an answer either: in the third case c0 writes nothing, and a leftover would end the
        // search before c1.
        auto got = cat::run_scene_classifier(candidates, previews, labels, std::chrono::seconds(30));
        EXPECT_EQ(got, c.expected) << c.name;
        std::vector<std::string> ran;
        for (const auto& run : fresh.runs()) {
            ran.push_back(fs::path(run.front()).filename().string());
        }
        EXPECT_EQ(ran, c.ran) << c.name;
    }
}

TEST_F(ClassifierRun, PassesThePreviewsAndOut)
{
    // Leading arguments go between the program and the previews, where an interpreter looks for
    // its script.
    cat::ClassifierCandidate with_script{stand_ins.make("runner", "write {}"), {"/scripts/vistrel.swift"}};
    ASSERT_TRUE(cat::run_scene_classifier({with_script}, previews, labels, std::chrono::seconds(30)));
    auto runs = stand_ins.runs();
    ASSERT_EQ(runs.size(), 1U);
    const std::vector<std::string> expected_args = {with_script.program, "/scripts/vistrel.swift",
                                                    previews[0], previews[1], "OUT=" + labels.string()};
    // The record goes on after OUT with the mode of OUT's folder, so only the first five entries
    // are compared.
    EXPECT_EQ(std::vector<std::string>(runs[0].begin(), runs[0].begin() + 5), expected_args);
}

TEST_F(ClassifierRun, LogsAFailedOrMissingCandidateAndGoesOn)
{
    // One candidate for each outcome: it can't be started, it starts and fails, it answers.
    std::vector<cat::ClassifierCandidate> candidates = {
        {(dir / "not-there").string(), {}},
        candidate("fails", "stderr it broke\nexit 1"),
        candidate("good", "write {}"),
    };
    // GoogleTest allows one capture of stderr at a time, so each must be ended with
    // GetCapturedStderr before the next begins.
    testing::internal::CaptureStderr();
    auto got = cat::run_scene_classifier(candidates, previews, labels, std::chrono::seconds(30));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, cat::SceneLabels{});
    EXPECT_NE(err.find("[categories] scene classifier did not start: " + (dir / "not-there").string()),
              std::string::npos)
        << err;
    // The text after the colon is what the program itself wrote to its stderr.
    EXPECT_NE(err.find("[categories] scene classifier failed: it broke"), std::string::npos) << err;
    // Two names for three candidates: the one that is not there never ran.
    EXPECT_EQ(programs_run(), (std::vector<std::string>{"fails", "good"}));
}

TEST_F(ClassifierRun, StopsACandidateThatRunsTooLongAndTriesTheNext)
{
    // If slow were waited for, it would answer with a tree. The empty labels expected below can
    // therefore only have come from quick.
    std::vector<cat::ClassifierCandidate> candidates = {
        candidate("slow", "sleep_ms 60000\nwrite {\"r0\":{\"tree\":0.9}}"),
        candidate("quick", "write {}"),
    };
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    // Long enough for the quick one to start and finish on a loaded machine.
    auto got = cat::run_scene_classifier(candidates, previews, labels, std::chrono::seconds(3));
    std::string err = testing::internal::GetCapturedStderr();
    // Well above the limit of 3 s and well below the 60 s that slow would sleep, so the check
    // tells a stopped program from one waited out, even on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The limit holds for each candidate by itself: quick still gets its turn after slow has used
    // up 3 s.
    EXPECT_EQ(got, cat::SceneLabels{});
    EXPECT_NE(err.find("[categories] scene classifier did not finish"), std::string::npos) << err;
}

TEST(ScriptForm, IsACandidateOnlyWhenFoundAndTheProbeSucceeds)
{
    struct Case {
        const char* name;
        bool found;
        std::optional<std::string> probe; // behaviour of the probe; none: no probe program
        bool expected;
    };
    const Case cases[] = {
        {"found, probe succeeds", true, "exit 0", true},
        {"found, probe fails", true, "exit 1", false},
        {"found, no probe", true, std::nullopt, false},
        {"not found", false, "exit 0", false},
    };
    for (const auto& c : cases) {
        testing_support::StandIns stand_ins;
        cat::ScriptRunner runner;
        // No file is needed at this path. The program only has to come back unchanged in the
        // candidate.
        runner.program = "/opt/runner";
        // Without a behaviour the path names a file that was never made. A probe that can't be
        // started must count like one that fails.
        runner.probe =
            c.probe ? stand_ins.make("probe", *c.probe) : (stand_ins.folder() / "no-probe").string();
        std::optional<fs::path> dir;
        if (c.found) {
            dir = "/scripts/photo-qc";
        }
        auto got = cat::script_form_candidate(dir, runner);
        ASSERT_EQ(got.has_value(), c.expected) << c.name;
        if (got) {
            EXPECT_EQ(got->program, "/opt/runner");
            EXPECT_EQ(got->leading_args, std::vector<std::string>{"/scripts/photo-qc/vistrel.swift"});
            // The single run with -p is the probe's: making the candidate tries the runner out but
            // does not yet run the script.
            ASSERT_EQ(stand_ins.runs().size(), 1U);
            EXPECT_EQ(stand_ins.runs()[0][1], "-p");
        }
        // The folder is looked at first, so without one the probe is not started at all.
        if (!c.found) {
            EXPECT_TRUE(stand_ins.runs().empty()) << c.name;
        }
    }
}

TEST(ClassifierCandidates, TakesTheProgramBesideTheExecutableButNeverAScript)
{
    testing_support::TestApp app;
    // The folder is filled in steps, with the candidates asked for after each: empty, then holding
    // a shell script, then holding a compiled program under the same name.
    const fs::path bin = *app->paths().exe_dir;
    testing_support::StandIns stand_ins;
    EXPECT_TRUE(cat::classifier_candidates(*app).empty());

    // The script is executable and would write valid labels, so nothing but its being a script can
    // rule it out.
    write_text(bin / "vistrel", "#!/bin/sh\necho {} > \"$OUT\"\n");
    fs::permissions(bin / "vistrel", fs::perms::owner_all);
    EXPECT_TRUE(cat::classifier_candidates(*app).empty());

    std::string program = stand_ins.make("vistrel", "write {}", bin);
    auto candidates = cat::classifier_candidates(*app);
    ASSERT_EQ(candidates.size(), 1U);
    EXPECT_EQ(candidates[0].program, program);
    EXPECT_TRUE(candidates[0].leading_args.empty());
}

// The whole labelling of representatives: private folder, two passes, classifier, labels back.
class LabelRepresentatives : public testing_support::SceneFixture {
  protected:
    // Passes the photos on as strings, together with the fixture's progress recorder, so that a
    // test can look at the reported values in progress. The result has one entry for each photo in
    // the order given, and is nullopt if nothing could be labelled.
    std::optional<std::vector<cat::ImageLabels>> label(const cat::SceneTools& t,
                                                       const std::vector<fs::path>& photos)
    {
        std::vector<std::string> paths;
        for (const auto& p : photos) {
            paths.push_back(p.string());
        }
        return cat::label_representatives(t, paths, record_progress());
    }
};

TEST_F(LabelRepresentatives, PhotosWithOneFileNameKeepTheirOwnLabels)
{
    // Both photos have the stem IMG_0001, so previews named by stem would overwrite each other in
    // one folder. Extraction has to keep them apart by their place in the list, as r0 and r1.
    const fs::path a = card / "A" / "DCIM" / "IMG_0001.JPG";
    const fs::path b = card / "B" / "DCIM" / "IMG_0001.JPG";
    testing_support::make_card(
        {{a, {}, Carried::preview, R"({"grass":0.8})"}, {b, {}, Carried::preview, R"({"kitchen":0.9})"}});
    auto labels = label(tools({stand_in_classifier()}), {a, b});
    ASSERT_TRUE(labels.has_value());
    EXPECT_EQ(*labels, (std::vector<cat::ImageLabels>{{{"grass", 0.8F}}, {{"kitchen", 0.9F}}}));
}

TEST_F(LabelRepresentatives, WorksInAPrivateFolderThatIsGoneAfterwards)
{
    const fs::path a = card / "IMG_0001.JPG";
    testing_support::make_card({{a, {}, Carried::preview, R"({"tree":0.4})"}});
    ASSERT_TRUE(label(tools({stand_in_classifier()}), {a}).has_value());
    auto runs = stand_ins.runs();
    ASSERT_EQ(runs.size(), 1U);
    // The four entries are the program, one preview, OUT and the mode of OUT's folder.
    ASSERT_EQ(runs[0].size(), 4U);
    // Drops the four characters of OUT= to leave the path.
    const fs::path out = runs[0][2].substr(4);
    EXPECT_EQ(out.filename(), "labels-0.json");
    EXPECT_EQ(out.parent_path().parent_path(), temp_root.path());
    EXPECT_TRUE(out.parent_path().filename().string().starts_with("palomex-import-previews-"));
    EXPECT_EQ(runs[0][3], "mode=700");
    EXPECT_EQ(fs::path(runs[0][1]).parent_path(), out.parent_path());
    EXPECT_TRUE(fs::is_empty(temp_root.path()));
}

TEST_F(LabelRepresentatives, ThumbnailsFillTheGapsWithoutMovingTheProgress)
{
    const std::vector<fs::path> photos = {card / "a.jpg", card / "b.jpg", card / "c.jpg", card / "d.jpg"};
    // The preview pass can serve a and d, and the thumbnail pass adds b. Nothing can be had from
    // c, so three images come from four photos.
    testing_support::make_card({{photos[0], {}, Carried::preview, R"({"lawn":0.6})"},
                                {photos[1], {}, Carried::thumbnail, R"({"sofa":0.3})"},
                                {photos[2], {}, Carried::nothing, "{}"},
                                {photos[3], {}, Carried::preview, "{}"}});
    auto labels = label(tools({stand_in_classifier()}), photos);
    ASSERT_TRUE(labels.has_value());
    // c had no image and d's image gave no labels. Both keep an empty entry, so that the result
    // stays in step with the photos.
    EXPECT_EQ(*labels, (std::vector<cat::ImageLabels>{{{"lawn", 0.6F}}, {{"sofa", 0.3F}}, {}, {}}));
    // Four photos are four chunks, each classified on its own as soon as its previews are out;
    // the one without any is not classified at all.
    EXPECT_EQ(classified_one_by_one(), (std::vector<std::string>{"r0.jpg", "r1.jpg", "r3.jpg"}));
    // The first pass ends with two of four previews (350 + 585 × 2 / 4); then 935. (While it
    // runs, ExifTool may hold an output file for a photo that turns out to have no preview.)
    ASSERT_GE(progress.size(), 2U);
    EXPECT_TRUE(std::all_of(progress.begin(), progress.end(), [](int v) { return v >= 350 && v <= 935; }))
        << testing::PrintToString(progress);
    // The value before the last is still the end of the preview pass, so the thumbnail pass
    // reports no step of its own.
    EXPECT_EQ(progress[progress.size() - 2], 642);
    EXPECT_EQ(progress.back(), 935);
}

// Nine representatives are three chunks of three, each classified on its own, not four.
TEST_F(LabelRepresentatives, NinePhotosAreThreeChunksOfThree)
{
    std::vector<testing_support::CardPhoto> card_photos;
    std::vector<fs::path> photos;
    for (int i = 0; i < 9; ++i) {
        photos.push_back(card / ("P" + std::to_string(i) + ".jpg"));
        card_photos.push_back({photos.back(), {}, Carried::preview, "{}"});
    }
    testing_support::make_card(card_photos);
    ASSERT_TRUE(label(tools({stand_in_classifier()}), photos).has_value());
    std::vector<std::vector<std::string>> chunks;
    for (const auto& run : stand_ins.runs()) {
        // The program, its previews, OUT and the mode of OUT's folder.
        ASSERT_GE(run.size(), 3U);
        std::vector<std::string> previews;
        // Entry 0 is the program and the last two are OUT and the mode. A run with three previews
        // has six entries, so k goes from 1 to 3.
        for (std::size_t k = 1; k + 2 < run.size(); ++k) {
            previews.push_back(fs::path(run[k]).filename().string());
        }
        chunks.push_back(previews);
    }
    // The chunks are compared as a set, because the test does not depend on which of them is
    // classified first.
    std::sort(chunks.begin(), chunks.end());
    EXPECT_EQ(chunks, (std::vector<std::vector<std::string>>{{"r0.jpg", "r1.jpg", "r2.jpg"},
                                                             {"r3.jpg", "r4.jpg", "r5.jpg"},
                                                             {"r6.jpg", "r7.jpg", "r8.jpg"}}));
}

// A chunk whose classifier gives nothing leaves only its own brackets to exposure, and says so.
TEST_F(LabelRepresentatives, AChunkWithoutLabelsCostsOnlyItsOwnBrackets)
{
    // Five photos are chunks of two, two and one. The classifier takes 2 s, and each run may take
    // 1.5 s a preview: the first chunk's two previews give it the time, the others' one do not.
    std::vector<testing_support::CardPhoto> card_photos;
    std::vector<fs::path> photos;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        photos.push_back(card / (std::string(name) + ".jpg"));
        // With nothing in d, the chunk of c and d gives the classifier one preview and so only 1.5
        // s.
        card_photos.push_back(
            {photos.back(), {}, name[0] == 'd' ? Carried::nothing : Carried::preview, R"({"lawn":0.5})"});
    }
    testing_support::make_card(card_photos);
    auto t = tools({{stand_ins.make("vistrel", "sleep_ms 2000\nclassify"), {}}});
    // Without a base time, the chunk of a and b gets 2 x 1.5 = 3 s, enough for the sleep of 2 s,
    // while those of c and of e get 1.5 s and are stopped.
    t.classifier_base_timeout = std::chrono::milliseconds(0);
    t.classifier_timeout_per_image = std::chrono::milliseconds(1500);
    testing::internal::CaptureStderr();
    auto labels = label(t, photos);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(labels.has_value()) << err;
    // One chunk with labels is enough for a result. The others' photos stay in it as empty
    // entries.
    EXPECT_EQ(*labels, (std::vector<cat::ImageLabels>{{{"lawn", 0.5F}}, {{"lawn", 0.5F}}, {}, {}, {}}));
    // The two numbers count different things: c, d and e go without labels, but only c and e had a
    // preview that the classifier could see.
    EXPECT_NE(err.find("3 brackets are sorted by exposure alone: the scene classifier gave no labels for 2 "
                       "previews: "),
              std::string::npos)
        << err;
    // The first and the last place of the text are the same only if it occurs once, so two failed
    // chunks must share one line.
    EXPECT_EQ(err.find("by exposure alone"), err.rfind("by exposure alone")) << err;
}

// A preview whose place in the photo is known is copied out as it lies there, without ExifTool;
// a place that holds no whole JPEG leaves the photo to ExifTool.
TEST_F(LabelRepresentatives, PreviewsAtAKnownPlaceAreCopiedOut)
{
    const fs::path photo = card / "IMG_0001.DNG";
    const std::string preview = testing_support::camera_preview_jpeg(64, 48);
    const std::string junk(100, 'x');
    // The file is 100 bytes of junk, the JPEG, three zero bytes and 100 more bytes of junk. It has
    // no tags to lead to the JPEG, so only the span can.
    write_text(photo, junk + preview + std::string(3, '\0') + junk);
    const auto at = static_cast<std::uint64_t>(junk.size());
    const auto length = static_cast<std::uint64_t>(preview.size());
    struct Case {
        const char* name;
        std::optional<cat::FileSpan> span;
        bool copied;
    };
    // A span must begin where the JPEG begins and reach its end. Starting at byte 101 or stopping
    // one byte early spoils it, while the three zero bytes behind the end do no harm. Only 103
    // bytes follow the JPEG, so 1000 more run past the end of the file.
    const Case cases[] = {
        {"its place", cat::FileSpan{at, length}, true},
        {"its place with the padding after it", cat::FileSpan{at, length + 3}, true},
        {"one byte late", cat::FileSpan{at + 1, length}, false},
        {"cut short", cat::FileSpan{at, length - 1}, false},
        {"past the end of the file", cat::FileSpan{at, length + 1000}, false},
        {"not known", std::nullopt, false},
    };
    // An ExifTool that can't start: only a copy gives the classifier anything to see.
    auto t = tools({stand_in_classifier()});
    t.exiftool = (card / "no-exiftool").string();
    for (const auto& c : cases) {
        // The cases share one record, so each is judged by the runs it adds.
        const std::size_t runs_before = stand_ins.runs().size();
        testing::internal::CaptureStderr();
        // The last list holds one span for each path, in the same order.
        auto labels = cat::label_representatives(t, {photo.string()}, {}, {c.span});
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(labels.has_value(), c.copied) << c.name;
        EXPECT_EQ(stand_ins.runs().size() - runs_before, c.copied ? 1U : 0U) << c.name;
    }
}

// The place ExifTool gives for a camera DNG's preview is where its bytes lie, however the DNG
// points at it; a wrong place still ends with the preview, by ExifTool.
TEST_F(LabelRepresentatives, TheCaptureTagsFindACameraPreview)
{
    using testing_support::DngPreviewTags;
    const std::string& preview = testing_support::camera_preview_jpeg(64, 48);
    const std::pair<const char*, DngPreviewTags> layouts[] = {
        {"strips", DngPreviewTags::strips},
        {"a JPEG after the raw data's SubIFD", DngPreviewTags::jpeg_after_raw},
        {"a JPEG before the raw data's SubIFD", DngPreviewTags::jpeg_before_raw},
    };
    for (const auto& [name, layout] : layouts) {
        const fs::path photo = card / name / "IMG_0001.DNG";
        testing_support::make_dng(photo, 10'000, 1, {preview, 64, 48, layout});
        auto frames = cat::read_frames(testing_support::k_exiftool, {photo.string()});
        ASSERT_EQ(frames.size(), 1U) << name;
        auto span = cat::preview_span(frames[0]);
        ASSERT_TRUE(span.has_value()) << name;
        // The span must be exact: the bytes cut out with it are the JPEG that was put in, neither
        // more nor less.
        EXPECT_EQ(read_text(photo).substr(span->offset, span->length), preview) << name;
        // The true offset lets the preview be copied out. One byte later the span starts inside
        // the JPEG, the copy is refused, and ExifTool has to fetch the preview. Both ways must end
        // in one run of the classifier.
        for (auto offset : {span->offset, span->offset + 1}) {
            const std::size_t runs_before = stand_ins.runs().size();
            testing::internal::CaptureStderr();
            auto labels = cat::label_representatives(tools({stand_in_classifier()}), {photo.string()}, {},
                                                     {cat::FileSpan{offset, span->length}});
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(labels.has_value()) << name << " at " << offset << ": " << err;
            ASSERT_EQ(stand_ins.runs().size(), runs_before + 1) << name << " at " << offset;
        }
    }
}

// A representative that has become a link or a FIFO since the card was walked is read neither by
// the copy out of its known place nor by ExifTool: no picture from outside the card reaches the
// classifier, and the sort never waits on the FIFO.
TEST_F(LabelRepresentatives, ARepresentativeThatIsNoLongerARegularFileIsNotRead)
{
    TempDir elsewhere;
    const fs::path picture = elsewhere / "IMG_0001.DNG";
    testing_support::make_dng(
        picture, 10'000, 1,
        {testing_support::camera_preview_jpeg(64, 48), 64, 48, testing_support::DngPreviewTags::strips});
    auto frames = cat::read_frames(testing_support::k_exiftool, {picture.string()});
    ASSERT_EQ(frames.size(), 1U);
    // The span fits the picture, so where a case passes it on, only the kind of file found at the
    // photo's path can prevent the copy.
    const std::optional<cat::FileSpan> at_preview = cat::preview_span(frames[0]);
    ASSERT_TRUE(at_preview.has_value());
    // What a sort of the picture itself gives, for contrast.
    ASSERT_TRUE(
        cat::label_representatives(tools({stand_in_classifier()}), {picture.string()}, {}, {at_preview}));

    struct Case {
        const char* name;
        // Puts the link or the FIFO at the path it is given, whose parent folder must exist by
        // then.
        std::function<void(const fs::path&)> make;
        std::optional<cat::FileSpan> span;
    };
    const Case cases[] = {
        {"a link to a photo outside the card, its preview's place known",
         [&](const fs::path& p) { fs::create_symlink(picture, p); }, at_preview},
        {"a link to a photo outside the card", [&](const fs::path& p) { fs::create_symlink(picture, p); },
         std::nullopt},
        {"a FIFO, a preview's place known",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, at_preview},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path photo = card / c.name / "IMG_0001.DNG";
        fs::create_directories(photo.parent_path());
        c.make(photo);
        const std::size_t runs_before = stand_ins.runs().size();
        testing::internal::CaptureStderr();
        // Opening a FIFO for reading blocks until a writer comes. On a thread of its own the
        // labelling can hang without taking the test with it.
        auto labelling = std::async(std::launch::async, [&] {
            return cat::label_representatives(tools({stand_in_classifier()}), {photo.string()}, {}, {c.span});
        });
        // True if the labelling is still busy after 30 s. It is kept for the check below, so that
        // the reader can be let go first.
        bool waited = labelling.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
        // Lets a reader held on the FIFO go on, so that the test ends either way.
        while (labelling.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            // With O_NONBLOCK this open fails at once when nobody is reading the FIFO, where it
            // would otherwise block as well. If a reader is waiting, the open releases it and the
            // close gives it the end of the file.
            int writer = ::open(photo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                ::close(writer);
            }
        }
        auto labels = labelling.get();
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(waited);
        EXPECT_FALSE(labels.has_value());
        // No run was added, so the picture outside the card did not reach the classifier.
        EXPECT_EQ(stand_ins.runs().size(), runs_before);
    }
}

TEST_F(LabelRepresentatives, NothingToLabelWithGivesNoLabels)
{
    const fs::path a = card / "a.jpg";
    const fs::path bare = card / "bare.jpg";
    testing_support::make_card({{a, {}, Carried::preview, "{}"}, {bare, {}, Carried::nothing, "{}"}});

    // Nothing to label: nothing is looked up or reported.
    EXPECT_FALSE(label(tools({stand_in_classifier()}), {}).has_value());
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(fs::is_empty(temp_root.path()));
    // No classifier: nothing is extracted, no folder is made.
    EXPECT_FALSE(label(tools({}), {a}).has_value());
    EXPECT_TRUE(progress.empty());
    // No ExifTool.
    auto no_exiftool = tools({stand_in_classifier()});
    // No span is passed for the photo either, so there is no other way to its preview.
    no_exiftool.exiftool.reset();
    EXPECT_FALSE(label(no_exiftool, {a}).has_value());
    // No preview at all: the classifier is not run.
    EXPECT_FALSE(label(tools({stand_in_classifier()}), {bare}).has_value());
    // Three of the four calls so far had a classifier at hand, and none of them started it.
    EXPECT_TRUE(stand_ins.runs().empty());
    // A temporary folder that can't take the previews folder.
    auto unwritable = tools({stand_in_classifier()});
    // The root itself does not exist, so the private folder can't be made in it, and the labelling
    // gives up before it extracts anything.
    unwritable.temp_root = card / "missing-folder";
    EXPECT_FALSE(label(unwritable, {a}).has_value());
    EXPECT_TRUE(stand_ins.runs().empty());
    // This covers the call for bare.jpg too, which had to try an extraction before it could give
    // up.
    EXPECT_TRUE(fs::is_empty(temp_root.path()));
}

} // namespace
