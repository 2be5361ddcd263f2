/*
 * Runs the plug-in installer on real files in temporary folders and compares the outcome it
 * returns with what is on disk afterwards. The fixture builds a home, a shipped plug-in of version
 * 1.2.0 and a folder of presets, and request() turns them into a request that a test alters before
 * handing it to install_plugin_files. The outcome turns on the versions in place, the marker file,
 * whether Lightroom runs and whether a fresh install is allowed. Where a test runs the installer
 * twice, the second run depends on the files the first one left. The helpers that read versions
 * and registered paths and choose a source are tested alone, without the fixture.
 */
#include "services/lightroom/lr_plugin_install.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace lr = services::lr_plugin_install;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// Doubled braces are how fmt writes a single brace. The version table is an argument, so its own
// braces go in as they stand and a test can hand in a malformed table.
std::string info_lua(std::string_view version_table, std::string_view id = lr::k_plugin_id)
{
    return fmt::format("return {{\n  LrToolkitIdentifier = '{}',\n  VERSION = {},\n}}\n", id, version_table);
}

// For 1, 2, 0 this gives { major = 1, minor = 2, revision = 0, build = 7 }, which the installer
// reports as 1.2.0: the build number takes no part in the version.
std::string version_table(int major, int minor, int revision)
{
    return fmt::format("{{ major = {}, minor = {}, revision = {}, build = 7 }}", major, minor, revision);
}

// A plug-in folder with the three required files (and what else is given).
fs::path make_plugin(const fs::path& folder, std::string_view version, std::string_view core = "-- core 1\n")
{
    write_text(folder / "Info.lua", info_lua(version));
    write_text(folder / "Core.lua", core);
    write_text(folder / "Init.lua", "-- init\n");
    return folder;
}

fs::path make_plugin(const fs::path& folder, int major, int minor, int revision,
                     std::string_view core = "-- core 1\n")
{
    return make_plugin(folder, version_table(major, minor, revision), core);
}

// Writes the name as an attribute. The form with a nested element is spelled out in the test that
// needs it.
void write_preset(const fs::path& path, std::string_view name)
{
    write_text(path, fmt::format(
                         "<x:xmpmeta>\n <rdf:Description crs:PresetName=\"{}\" crs:Exposure2012=\"+0.10\"/>\n"
                         "</x:xmpmeta>\n",
                         name));
}

// A Lightroom home with a source plug-in, a shipped copy, and every preset shipped.
class Installation : public ::testing::Test {
  protected:
    TempDir dir;
    lr::AdobeFolders adobe = lr::adobe_support_dirs(dir / "home");
    fs::path target = adobe.modules / "Levelora.lrplugin";
    // Initialising this field also writes the folder to disk, so it relies on dir, which is
    // declared above it and therefore exists already.
    fs::path shipped = make_plugin(dir / "shipped" / "lrplugin", 1, 2, 0);

    Installation()
    {
        for (auto name : lr::k_develop_preset_names) {
            write_preset(dir / "shipped" / "presets" / fmt::format("{}.xmp", name), name);
        }
    }

    // Source and shipped are the same folder, so the installed copy is simply the shipped one. A
    // test about a downloaded copy changes source and leaves shipped as it is.
    lr::PluginInstallRequest request() const
    {
        lr::PluginInstallRequest r;
        r.source = shipped;
        r.shipped = shipped;
        r.presets = dir / "shipped" / "presets";
        r.adobe = adobe;
        r.fresh_install_allowed = true;
        return r;
    }

    // A copy this application made earlier, from another source.
    void install_marked_copy(int minor)
    {
        make_plugin(target, 1, minor, 0, "-- core old\n");
        // This file is what makes a copy replaceable. An older copy without it is reported as
        // installed and left alone.
        write_text(target / ".installed-by-palomex", "1.0.0\nfrom /old\n");
    }
};

TEST_F(Installation, AFreshInstallCopiesThePluginWithItsMarkerAndTheSecondRunChangesNothing)
{
    auto first = lr::install_plugin_files(request());
    EXPECT_EQ(first.status.state, "installed");
    EXPECT_EQ(first.status.path, target.string());
    EXPECT_EQ(first.status.version, "1.2.0");
    EXPECT_TRUE(first.changed);
    EXPECT_FALSE(first.updated);
    // The marker lies in the same folder but is not listed among the plug-in's files.
    EXPECT_EQ(lr::plugin_files(target), (std::vector<std::string>{"Core.lua", "Info.lua", "Init.lua"}));
    EXPECT_EQ(read_text(target / ".installed-by-palomex"), fmt::format("1.2.0\nfrom {}\n", shipped.string()));
    EXPECT_FALSE(fs::exists(adobe.modules / ".Levelora.incoming"));
    EXPECT_FALSE(fs::exists(adobe.modules / ".Levelora.previous"));
    EXPECT_TRUE(first.status.presets_missing.empty());

    auto marker_time = fs::last_write_time(target / ".installed-by-palomex");
    auto second = lr::install_plugin_files(request());
    EXPECT_EQ(second.status.state, "installed");
    EXPECT_FALSE(second.changed);
    EXPECT_FALSE(second.updated);
    // The unchanged write time shows that the second run did not rewrite the marker, which equal
    // contents alone could not show.
    EXPECT_EQ(fs::last_write_time(target / ".installed-by-palomex"), marker_time);
    EXPECT_TRUE(second.status.presets_missing.empty());
}

TEST_F(Installation, AnotherLeveloraCopyIsReportedAsAConflictOnlyWhenItIsOlder)
{
    struct Case {
        const char* name;
        std::string other_version;
        bool registered;
        const char* state;
        std::optional<std::string> kind;
        std::optional<std::string> version;
    };
    // The source is 1.2.0, so 1.1.9 and 0.9.0 are older and conflict, while 1.2.0 and 2.0.0 are
    // accepted where they are. A version that cannot be read does not count as older and is
    // reported without a number.
    const Case cases[] = {
        {"older registered", version_table(1, 1, 9), true, "conflict", "registered", "1.1.9"},
        {"equal registered", version_table(1, 2, 0), true, "elsewhere", std::nullopt, "1.2.0"},
        {"newer registered", version_table(2, 0, 0), true, "elsewhere", std::nullopt, "2.0.0"},
        {"unreadable version", "{ major = 1 }", true, "elsewhere", std::nullopt, std::nullopt},
        {"older in the folder", version_table(0, 9, 0), false, "conflict", "folder", "0.9.0"},
    };
    for (const auto& c : cases) {
        TempDir home;
        auto r = request();
        r.adobe = lr::adobe_support_dirs(home.path());
        fs::path other =
            c.registered ? home / "Elsewhere" / "Levelora-old" : r.adobe.modules / "Old Levelora.lrplugin";
        make_plugin(other, c.other_version);
        if (c.registered) {
            // The first path is the installer's own target, where nothing exists yet, so it has to
            // be passed over for the second to be found. The other copy's folder has no .lrplugin
            // ending and lies outside the modules folder, so it is known through this list.
            r.registered_paths = {(r.adobe.modules / "Levelora.lrplugin").string(), other.string()};
        }
        auto outcome = lr::install_plugin_files(r);
        EXPECT_EQ(outcome.status.state, c.state) << c.name;
        EXPECT_EQ(outcome.status.conflict_kind, c.kind) << c.name;
        EXPECT_EQ(outcome.status.path, other.string()) << c.name;
        EXPECT_EQ(outcome.status.version, c.version) << c.name;
        // Whether the other copy is a conflict or accepted, no second copy is put beside it.
        EXPECT_FALSE(fs::exists(r.adobe.modules / "Levelora.lrplugin")) << c.name;
    }
}

TEST_F(Installation, AFolderWhoseExtensionIsInCapitalsIsNotExamined)
{
    // Version 0.1.0 is older than the source, so an examined folder would have given a conflict,
    // as 0.9.0 does in the test before. The state installed shows that it was passed over.
    make_plugin(adobe.modules / "Other.LRPLUGIN", 0, 1, 0);
    auto outcome = lr::install_plugin_files(request());
    EXPECT_EQ(outcome.status.state, "installed");
    EXPECT_EQ(outcome.status.path, target.string());
}

TEST_F(Installation, OurMarkedCopyBesideAnotherCopyIsRemovedOnlyWhileLightroomIsClosed)
{
    for (bool running : {false, true}) {
        // The first pass has removed our copy and the second needs it again, so the modules folder
        // is rebuilt for both.
        fs::remove_all(adobe.modules);
        install_marked_copy(0);
        // 3.0.0 is newer than the source, so the state is elsewhere and not conflict, and our own
        // 1.0.0 copy is the one to go.
        make_plugin(adobe.modules / "Someone Else.lrplugin", 3, 0, 0);
        auto r = request();
        r.lightroom_running = running;
        auto outcome = lr::install_plugin_files(r);
        EXPECT_EQ(outcome.status.state, "elsewhere") << running;
        EXPECT_EQ(fs::exists(target), running) << running;
        EXPECT_EQ(outcome.changed, !running) << running;
    }
}

TEST_F(Installation, ACopyWithoutOurMarkerIsReportedInstalledAndNeverReplaced)
{
    make_plugin(target, 0, 1, 0, "-- someone's own core\n");
    auto outcome = lr::install_plugin_files(request());
    EXPECT_EQ(outcome.status.state, "installed");
    // The copy is older than the source's 1.2.0, yet the version reported is the one on disk,
    // because nothing was replaced.
    EXPECT_EQ(outcome.status.version, "0.1.0");
    EXPECT_FALSE(outcome.updated);
    EXPECT_EQ(read_text(target / "Core.lua"), "-- someone's own core\n");
}

TEST_F(Installation, WithoutFreshInstallationTheCopyIsMissingAndNoPresetIsAdded)
{
    auto r = request();
    r.fresh_install_allowed = false;
    auto outcome = lr::install_plugin_files(r);
    EXPECT_EQ(outcome.status.state, "missing");
    EXPECT_FALSE(outcome.changed);
    // None of the presets is in place, yet the list is empty: with the plug-in missing, absent
    // presets are not reported.
    EXPECT_TRUE(outcome.status.presets_missing.empty());
    EXPECT_FALSE(fs::exists(adobe.camera_raw_settings));
}

TEST_F(Installation, AFirstInstallGoesAheadWhileLightroomRunsButAnUpdateWaitsForItToClose)
{
    auto r = request();
    r.lightroom_running = true;
    auto fresh = lr::install_plugin_files(r);
    EXPECT_EQ(fresh.status.state, "installed");
    EXPECT_TRUE(fresh.changed);
    EXPECT_FALSE(fresh.status.update_pending);

    // The first half left a current copy. A marked 1.0.0 copy takes its place, so that there is
    // something to update.
    fs::remove_all(target);
    install_marked_copy(0);
    auto held = lr::install_plugin_files(r);
    EXPECT_EQ(held.status.state, "installed");
    EXPECT_TRUE(held.status.update_pending);
    // While the update is held back, the version is that of the copy on disk, 1.0.0, and not that
    // of the waiting 1.2.0.
    EXPECT_EQ(held.status.version, "1.0.0");
    EXPECT_EQ(read_text(target / "Core.lua"), "-- core old\n");

    r.lightroom_running = false;
    auto updated = lr::install_plugin_files(r);
    EXPECT_FALSE(updated.status.update_pending);
    EXPECT_TRUE(updated.updated);
    EXPECT_EQ(updated.status.version, "1.2.0");
    EXPECT_EQ(read_text(target / "Core.lua"), "-- core 1\n");
}

TEST_F(Installation, AFailedFinalRenamePutsThePreviousCopyBack)
{
    install_marked_copy(0);
    auto r = request();
    // Fails the move of the staged folder into its final place and lets other moves through. The
    // test is on the source name, because a hook that failed every move onto the target would also
    // block putting the previous copy back.
    r.rename = [](const fs::path& from, const fs::path& to, std::error_code& ec) {
        if (from.filename() == ".Levelora.incoming") {
            ec = std::make_error_code(std::errc::device_or_resource_busy);
            return;
        }
        fs::rename(from, to, ec);
    };
    auto outcome = lr::install_plugin_files(r);
    EXPECT_EQ(outcome.status.state, "failed");
    EXPECT_EQ(outcome.status.error, std::make_error_code(std::errc::device_or_resource_busy).message());
    // A failed outcome carries neither path nor version, even though the previous copy is in place
    // again.
    EXPECT_EQ(outcome.status.path, std::nullopt);
    EXPECT_EQ(outcome.status.version, std::nullopt);
    EXPECT_FALSE(outcome.updated);
    EXPECT_EQ(read_text(target / "Core.lua"), "-- core old\n");
    EXPECT_FALSE(fs::exists(adobe.modules / ".Levelora.previous"));

    // The next run clears the staging folder the failure left and finishes the update.
    auto retried = lr::install_plugin_files(request());
    EXPECT_EQ(retried.status.state, "installed");
    EXPECT_EQ(read_text(target / "Core.lua"), "-- core 1\n");
}

TEST_F(Installation, WithoutASourceOnlyACopyInPlaceCountsAsInstalled)
{
    auto r = request();
    // Both folders are cleared, so neither can serve as the source. The first run then fails for
    // want of files, while the second finds a copy in place and reports that copy's version.
    r.source.reset();
    r.shipped.reset();
    auto none = lr::install_plugin_files(r);
    EXPECT_EQ(none.status.state, "failed");
    EXPECT_EQ(none.status.error, "this copy of the app has no Lightroom tools to add");

    install_marked_copy(0);
    auto present = lr::install_plugin_files(r);
    EXPECT_EQ(present.status.state, "installed");
    EXPECT_EQ(present.status.version, "1.0.0");
}

TEST_F(Installation, AVersionTableWithoutItsClosingBraceGivesNoVersionAndAnEmptyMarkerLine)
{
    // Supplies Core.lua and Init.lua. Its Info.lua is written over on the next line, because
    // info_lua closes the outer table and that brace would end the version table as well.
    make_plugin(dir / "open-table", "{ major = 1, minor = 0, revision = 2");
    write_text(dir / "open-table" / "Info.lua", "return { LrToolkitIdentifier = 'com.orvendale.levelora',\n"
                                                "VERSION = { major = 1, minor = 0, revision = 2\n");
    auto r = request();
    r.source = dir / "open-table";
    auto outcome = lr::install_plugin_files(r);
    EXPECT_EQ(outcome.status.state, "installed");
    // An unreadable version does not stop a fresh install. The marker keeps its two lines with the
    // first one empty, so the source still stands on the second.
    EXPECT_EQ(outcome.status.version, std::nullopt);
    EXPECT_EQ(read_text(target / ".installed-by-palomex"), fmt::format("\nfrom {}\n", r.source->string()));
}

TEST_F(Installation, ImagesOnlyTheShippedCopyHasAreInstalledFromIt)
{
    fs::path downloaded = make_plugin(dir / "downloaded", 1, 3, 0, "-- core 2\n");
    // The image is taken over from the shipped folder although the source lacks it; the text file
    // is not, and Core.lua stays the source's own.
    write_text(shipped / "icon.png", "PNG");
    write_text(shipped / "notes.txt", "not part of the plug-in");
    auto r = request();
    r.source = downloaded;
    auto outcome = lr::install_plugin_files(r);
    EXPECT_EQ(outcome.status.version, "1.3.0");
    // Capitals sort before small letters in byte order, so icon.png comes last.
    EXPECT_EQ(lr::plugin_files(target),
              (std::vector<std::string>{"Core.lua", "Info.lua", "Init.lua", "icon.png"}));
    EXPECT_EQ(read_text(target / "icon.png"), "PNG");
    EXPECT_EQ(read_text(target / "Core.lua"), "-- core 2\n");
}

TEST(PluginSource, TheDownloadedCopyWinsOnlyWithEveryLuaFileAndAHigherVersion)
{
    struct Case {
        const char* name;
        std::string shipped_version;
        std::string downloaded_version;
        std::vector<const char*> shipped_extra;
        std::vector<const char*> downloaded_extra;
        bool downloaded_wins;
    };
    // Versions compare number by number from major on, so 1.9.9 loses to 2.0.0, and an equal
    // version keeps the shipped copy. A readable version beats an unreadable one: 0.0.1 wins over
    // a table without major and revision. A missing Lua file rules the downloaded copy out, a
    // missing image does not.
    const Case cases[] = {
        {"higher", version_table(1, 0, 0), version_table(1, 1, 0), {}, {}, true},
        {"equal", version_table(1, 1, 0), version_table(1, 1, 0), {}, {}, false},
        {"lower", version_table(2, 0, 0), version_table(1, 9, 9), {}, {}, false},
        {"missing a lua file", version_table(1, 0, 0), version_table(1, 1, 0), {"Menu.lua"}, {}, false},
        {"missing only an image", version_table(1, 0, 0), version_table(1, 1, 0), {"icon.png"}, {}, true},
        {"shipped unreadable", "{ minor = 1 }", version_table(0, 0, 1), {}, {}, true},
        {"downloaded unreadable", version_table(1, 0, 0), "{ minor = 1 }", {}, {}, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto shipped = make_plugin(dir / "shipped", c.shipped_version);
        auto downloaded = make_plugin(dir / "downloaded", c.downloaded_version);
        // The extra files go into the shipped folder alone, which leaves the downloaded copy short
        // of exactly these names.
        for (auto name : c.shipped_extra) {
            write_text(shipped / name, "x");
        }
        auto chosen = lr::choose_source({shipped, downloaded});
        EXPECT_EQ(chosen, c.downloaded_wins ? downloaded : shipped) << c.name;
    }
    TempDir dir;
    auto only = make_plugin(dir / "only", 1, 0, 0);
    // A folder that stands alone is taken whichever place it is passed in; with neither there is
    // no source.
    EXPECT_EQ(lr::choose_source({std::nullopt, only}), only);
    EXPECT_EQ(lr::choose_source({only, std::nullopt}), only);
    EXPECT_EQ(lr::choose_source({}), std::nullopt);
}

TEST(PluginVersion, TheVersionTableIsReadKeyByKey)
{
    struct Case {
        const char* info;
        std::optional<std::string> version;
    };
    // Major, minor and revision all have to be present, with an equals sign and digits; blanks and
    // a tab around them do no harm. A number has to fit 32 unsigned bits: 4294967295 is read,
    // while 4294967296 gives no version instead of wrapping round to 0.
    const Case cases[] = {
        {"VERSION = { major = 2, minor = 10, revision = 3 }", "2.10.3"},
        {"VERSION={major=2,minor=0,revision=0,build=99}", "2.0.0"},
        {"VERSION = { major =\t4 , minor = 1, revision = 0 }", "4.1.0"},
        {"VERSION = { major = 1, minor = 2 }", std::nullopt},
        {"VERSION = { major 1, minor = 2, revision = 3 }", std::nullopt},
        {"VERSION = { major = x, minor = 2, revision = 3 }", std::nullopt},
        {"VERSION = { major = 4294967296, minor = 0, revision = 0 }", std::nullopt},
        {"VERSION = { major = 4294967295, minor = 0, revision = 0 }", "4294967295.0.0"},
        {"no table here", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_text(dir / "Info.lua", c.info);
        auto version = lr::read_plugin_version(dir.path());
        EXPECT_EQ(version ? std::optional<std::string>(version->text()) : std::nullopt, c.version) << c.info;
    }
}

TEST(PluginPreferences, RegisteredPathsAreReadFromTheirLines)
{
    // A line counts when it begins, after any blanks, with a bracket and a quote and has the
    // closing pair. What follows the pair plays no part, so the last path is read without "=
    // true". An escaped quote inside a path comes out as a plain one.
    const std::string text = "{\n"
                             "  [\"/Users/a/Levelora.lrplugin\"] = true,\n"
                             "[\"/Users/a/Say \\\"hi\\\".lrplugin\"] = true,\n"
                             "  [\"/no/closing/pair\" = true,\n"
                             "  \"/not/a/key\",\n"
                             "  [\"/Users/b/x.lrplugin\"]\n"
                             "}";
    EXPECT_EQ(lr::registered_plugin_paths(text),
              (std::vector<std::string>{"/Users/a/Levelora.lrplugin", "/Users/a/Say \"hi\".lrplugin",
                                        "/Users/b/x.lrplugin"}));
    EXPECT_TRUE(lr::registered_plugin_paths("").empty());
}

// Gives the preset tests a suite name of their own while they keep the fixture's folders and
// request.
class Presets : public Installation {};

TEST_F(Presets, WithoutAPresetsFolderEveryMissingNameIsListedInTableOrder)
{
    auto r = request();
    r.presets.reset();
    auto outcome = lr::install_plugin_files(r);
    EXPECT_EQ(outcome.status.presets_missing, (std::vector<std::string>{lr::k_develop_preset_names.begin(),
                                                                        lr::k_develop_preset_names.end()}));
}

TEST_F(Presets, PresetsAreKnownByTheirNameInsideOrByTheirFileStem)
{
    // "Import" under another name inside still counts as the preset of its file name.
    write_preset(adobe.camera_raw_settings / "Import.xmp", "Something else");
    // Another file whose preset name is one of ours counts as that preset.
    write_preset(adobe.develop_presets / "User Presets" / "mine.xmp", "Single Exterior");
    // The element form.
    write_text(adobe.camera_raw_settings / "deep" / "er" / "drone.xmp",
               "<crs:PresetName>\n <rdf:Alt>\n  <rdf:li xml:lang=\"x-default\"> Mavic 3.2 </rdf:li>");
    // An old template is known by its stem.
    write_text(adobe.develop_presets / "After Enfuse - Interior.lrtemplate", "s = {}");
    auto r = request();
    // With no shipped presets to fill the gaps, the list shows which names were recognised. The
    // four files above account for four names, whatever their folder, depth or form.
    r.presets.reset();
    auto outcome = lr::install_plugin_files(r);
    EXPECT_EQ(outcome.status.presets_missing, (std::vector<std::string>{"After Enfuse - Exteriors"}));
    EXPECT_EQ(read_text(adobe.camera_raw_settings / "Import.xmp").find("Something else") != std::string::npos,
              true);
}

TEST_F(Presets, MissingPresetsAreAddedAndAFileOfTheSameNameIsNeverOverwritten)
{
    // Not a preset Lightroom knows by name or stem, but it holds the file name ours would take.
    write_text(adobe.camera_raw_settings / "Single Exterior.xmp", std::string(9000, ' '));
    auto outcome = lr::install_plugin_files(request());
    EXPECT_TRUE(outcome.status.presets_missing.empty());
    for (auto name : lr::k_develop_preset_names) {
        EXPECT_TRUE(fs::exists(adobe.camera_raw_settings / fmt::format("{}.xmp", name))) << name;
    }
    // The shipped preset of this name is much shorter than 9,000 blanks, so equal contents show
    // that it was not copied over the file.
    EXPECT_EQ(read_text(adobe.camera_raw_settings / "Single Exterior.xmp"), std::string(9000, ' '));
}

TEST_F(Presets, ANameBeyondTheFirst8192CharactersIsNotSeenButTheStemStillCounts)
{
    // 8,192 characters of two bytes each, then the name: outside the searched start.
    std::string padding;
    // These 8,192 characters take 16,384 bytes, so the name after them lies outside the start by
    // either count.
    for (int i = 0; i < 8192; ++i) {
        padding += "\xc3\xa9";
    }
    write_text(adobe.camera_raw_settings / "late.xmp", padding + "crs:PresetName=\"Import\"");
    // The same name just inside the start is found.
    write_text(adobe.camera_raw_settings / "early.xmp",
               std::string(8192 - 40, 'x') + "crs:PresetName=\"Mavic 3.2\"" + std::string(100, 'x'));
    // A file that is not UTF-8 gives no name, only its stem.
    write_text(adobe.camera_raw_settings / "Single Exterior.xmp", "\xff crs:PresetName=\"Single Exterior\"");
    // The blank after \xff ends the hex escape; without it the c of crs would be taken as another
    // hex digit. The stem "bad" is no preset name, so this file accounts for nothing.
    write_text(adobe.camera_raw_settings / "bad.xmp", "\xff crs:PresetName=\"After Enfuse - Interior\"");
    auto r = request();
    r.presets.reset();
    auto outcome = lr::install_plugin_files(r);
    // In early.xmp 8,152 characters come before the attribute and its 26 characters end at 8,178,
    // inside the 8,192, so "Mavic 3.2" is known. "Single Exterior" is known by its stem, and the
    // other names remain missing.
    EXPECT_EQ(outcome.status.presets_missing,
              (std::vector<std::string>{"Import", "After Enfuse - Interior", "After Enfuse - Exteriors"}));
}

TEST_F(Presets, APresetsFolderThatLeadsOutOfAdobesFolderIsGivenNothing)
{
    struct Case {
        std::string name;
        fs::path linked;
    };
    const Case cases[] = {
        {"the settings folder a link", adobe.camera_raw_settings},
        {"the folder above it a link", adobe.camera_raw_settings.parent_path()},
    };
    for (const auto& c : cases) {
        // Removing the home takes away the link of the case before but not the folder it leads to,
        // so that folder is emptied separately. The shipped files lie beside the home and survive.
        fs::remove_all(dir / "home");
        fs::path outside = dir / "outside";
        fs::remove_all(outside);
        fs::create_directories(outside);
        // The folder that is to hold the link must exist first, while the link's own place has to
        // be free.
        fs::create_directories(c.linked.parent_path());
        fs::create_directory_symlink(outside, c.linked);
        auto outcome = lr::install_plugin_files(request());
        EXPECT_EQ(
            outcome.status.presets_missing,
            (std::vector<std::string>{lr::k_develop_preset_names.begin(), lr::k_develop_preset_names.end()}))
            << c.name;
        // Reporting the presets as missing would not be enough: the folder behind the link must
        // also have received no file.
        EXPECT_TRUE(testing_support::files_in(outside).empty()) << c.name;
        // The plug-in itself is still installed.
        EXPECT_EQ(outcome.status.state, "installed") << c.name;
    }
}

} // namespace
