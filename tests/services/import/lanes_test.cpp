/*
 * Checks how the photos and clips of a shoot are counted into lanes, from telling a clip by its
 * name up to the JSON answer for a list of bookings. In the last test a booking id leads to its
 * cached folders, the settings turn those into a path on disk, and the record and Clips folder
 * found there give the counts.
 */
#include "services/app/config_store.hpp"
#include "services/import/lanes.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace lanes = services::lanes;
using services::Lanes;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

// A shoot folder as an import leaves it: a routing record with these categories, and clips.
void make_shoot(const fs::path& folder, const std::map<std::string, std::string>& categories,
                const std::vector<std::string>& clips)
{
    util::Json record = {{"version", 1}, {"categories", util::Json(categories)}};
    write_text(folder / "RAW" / ".palomex-routes.json", util::dump_json(record, 2));
    fs::create_directories(folder / "Clips");
    for (const auto& clip : clips) {
        write_text(folder / "Clips" / clip, "");
    }
}

TEST(LaneCounts, ClipNamesAreToldByTheirExtensionInAnyCase)
{
    struct Case {
        const char* name;
        bool clip;
    };
    // The last extension decides, so two.dots.mov is a clip and clip.mov.bak is not. A bare .mov
    // has nothing before its dot and does not count.
    const Case cases[] = {
        {"x.MOV", true},      {"y.mts", true}, {"z.M2TS", true},        {"a.mp4", true},
        {"b.avi", true},      {"c.MxF", true}, {"d.mkv", true},         {".mov", false},
        {"notes.txt", false}, {"mov", false},  {"clip.mov.bak", false}, {"two.dots.mov", true},
        {"trailing.", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lanes::is_clip_name(c.name), c.clip) << c.name;
    }
}

TEST(LaneCounts, PhotosComeFromTheRecordAndClipsFromTheClipsFolder)
{
    TempDir dir;
    std::map<std::string, std::string> categories;
    for (int i = 0; i < 30; ++i) {
        categories["I" + std::to_string(i) + ".CR3"] = "interior";
    }
    for (int i = 0; i < 12; ++i) {
        categories["E" + std::to_string(i) + ".CR3"] = "exterior";
    }
    // A category without a lane is left out: the record holds 43 photos, of which 30 + 12 = 42 are
    // counted.
    categories["ODD.CR3"] = "basement";
    make_shoot(dir.path(), categories, {"x.MOV", "y.mts", ".mov", "notes.txt"});
    // x.MOV and y.mts make two clips, .mov and notes.txt none, so the total of 3 lets in just one
    // of the directory nested.mp4 and the file deeper.mov.
    fs::create_directories(dir / "Clips" / "nested.mp4");
    write_text(dir / "Clips" / "sub" / "deeper.mov", "");
    auto counted = lanes::count_lanes(dir / "RAW", dir / "Clips");
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, (Lanes{0, 30, 12, 3}));

    // Without a Clips folder there are no clips; without a record there is no answer.
    fs::remove_all(dir / "Clips");
    EXPECT_EQ(lanes::count_lanes(dir / "RAW", dir / "Clips"), (Lanes{0, 30, 12, 0}));
    TempDir bare;
    write_text(bare / "Clips" / "a.mov", "");
    EXPECT_FALSE(lanes::count_lanes(bare / "RAW", bare / "Clips"));
}

TEST(LaneCounts, ShootFoldersFollowTheDestinationSettings)
{
    struct Case {
        const char* source;
        const char* folder;
        bool import_root;
        std::optional<std::string> shoot;
    };
    // A source that is not empty wins over the folder. Double dots are cut out of the text, not
    // followed: Shoots/../x becomes Shoots//x and a..b becomes ab. With the import root set, the
    // last part of the path goes under Source, and slashes alone have no such part.
    const Case cases[] = {
        {"", "/Shoots/12 Main St", false, "/root/Shoots/12 Main St"},
        {"/Src/12 Main St", "/Shoots/other", false, "/root/Src/12 Main St"},
        {"", "/../../etc/x", false, std::nullopt},
        {"", "Shoots/../x", false, "/root/Shoots//x"},
        {"", "", false, std::nullopt},
        {"", "/", false, std::nullopt},
        {"", "/Shoots/12 Main St/", true, "/root/Source/12 Main St"},
        {"", "/Shoots/a..b", true, "/root/Source/ab"},
        {"", "/Shoots/...", true, std::nullopt},
        {"", "///", true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto folder = lanes::shoot_folder({"b", c.folder, c.source}, "/root", c.import_root);
        // Compared as strings, because as fs::path two paths that differ only in a doubled slash
        // are equal.
        EXPECT_EQ(folder ? std::optional(folder->string()) : std::nullopt, c.shoot) << c.source << c.folder;
    }
    EXPECT_FALSE(lanes::shoot_folder({"b", "/Shoots/x", ""}, "", false));
}

TEST(LaneCounts, ShootLanesCountsTheCachedShootsThatHaveRecords)
{
    TestApp t;
    fs::path dropbox = t.home / "Dropbox";
    services::config_store::set_value(*t, "dropboxRoot", dropbox.string());
    make_shoot(dropbox / "Shoots" / "A", {{"a.CR3", "aerial"}, {"b.CR3", "exterior"}}, {"c.mov"});
    make_shoot(dropbox / "Shoots" / "B", {}, {});
    fs::create_directories(dropbox / "Shoots" / "Never" / "Clips");
    write_text(dropbox / "Shoots" / "Never" / "Clips" / "a.mov", "");
    {
        // The block releases the lock before shoot_lanes needs the cache. An entry holds the
        // folder, then the source, so B is found through its source.
        auto cache = t->app_state().booking_folders.lock();
        (*cache)["A"] = {"/Shoots/A", ""};
        (*cache)["B"] = {"/elsewhere", "/Shoots/B"};
        (*cache)["N"] = {"/Shoots/Never", ""};
        (*cache)["E"] = {"", ""};
    }
    // N has no record, E has no path and unknown is not cached, so they are left out instead of
    // getting zeros. B gets zeros because its record exists but is empty. The repeated A gives one
    // entry.
    auto answer = lanes::shoot_lanes(*t, {"A", "B", "N", "E", "unknown", "A"});
    EXPECT_EQ(
        util::dump_json(answer),
        R"({"A":{"aerial":1,"interior":0,"exterior":1,"clip":1},"B":{"aerial":0,"interior":0,"exterior":0,"clip":0}})");
    EXPECT_EQ(lanes::shoot_lanes(*t, {}), util::Json::object());

    // With the import root set, shoots are looked up under its Source folder.
    fs::path import_root = t.home / "Import";
    services::config_store::set_value(*t, "importRoot", import_root.string());
    make_shoot(import_root / "Source" / "A", {{"x.CR3", "interior"}}, {});
    // B has no folder under Source, so it drops out even though its record under Dropbox is still
    // there.
    EXPECT_EQ(util::dump_json(lanes::shoot_lanes(*t, {"A", "B"})),
              R"({"A":{"aerial":0,"interior":1,"exterior":0,"clip":0}})");
}

} // namespace
