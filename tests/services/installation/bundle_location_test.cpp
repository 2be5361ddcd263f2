// Where the program folder runs from, its move into the applications folder, the Trash and the
// uninstall, over fake program trees in a temporary home.
#include "services/installation/bundle_location.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
using services::bundle_location::BundleLocation;
using services::bundle_location::LocationPaths;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// A program folder: the launcher and the program, each saying which copy it is.
void make_program_folder(const fs::path& folder, const std::string& which)
{
    // The text after "# " differs per copy, as does the whole of bin/palomex, so a test can tell
    // by reading which copy lies where.
    write_text(folder / "palomex", "#!/bin/sh\n# " + which + "\n");
    write_text(folder / "bin" / "palomex", which);
    // The launcher needs its execute bit; the move test checks that the copy still has it.
    fs::permissions(folder / "palomex", fs::perms::owner_all);
}

// The members are initialised in the order they are declared, and that order matters: paths is
// made from root, and home, apps and trash are then read out of paths. A test changes paths to
// choose where the program runs from.
struct Location : ::testing::Test {
    TempDir root;
    LocationPaths paths = make_paths();
    fs::path home = *paths.home;
    fs::path apps = *paths.applications;
    fs::path trash = *paths.trash;

    LocationPaths make_paths()
    {
        LocationPaths p;
        p.home = root / "home";
        p.applications = root / "home/.local/opt";
        // Stands in for the folder under which volumes are mounted; each folder directly inside it
        // counts as one volume.
        p.mount_roots = {root / "media/user"};
        p.trash = root / "home/.local/share/Trash";
        p.lightroom_home = p.home;
        // Only the home folder is made. The applications folder and the Trash don't exist until a
        // test or the tested code creates them.
        fs::create_directories(*p.home);
        return p;
    }

    // Runs the program from this program folder.
    void run_from(const fs::path& folder) { paths.executable = folder / "bin" / "palomex"; }

    // Lists what lies in the Trash by name.
    std::vector<std::string> trashed() const
    {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code, a Trash that was never created gives an empty list instead of an
        // exception.
        for (const auto& e : fs::directory_iterator(trash / "files", ec)) {
            names.push_back(e.path().filename().string());
        }
        // A directory is listed in no particular order, so the names are sorted before a test
        // compares them.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// What the move and the uninstall did beyond the files.
struct Recorded {
    // Each shell that was asked for, as its script and the arguments handed to it.
    std::vector<std::pair<std::string, std::vector<std::string>>> shells;
    int ended = 0;
    int login_item_removals = 0;
    // What the hook answers when asked whether work is running.
    bool work = false;
    // Left empty, the real copy runs. With a value, nothing is copied and the value is the answer.
    std::optional<bool> copy_answer;
};

// Starts from the real hooks and replaces those that would reach outside the test: the shell, the
// login item and the end of the application. The replacements refer to r, so it has to outlive the
// hooks.
services::bundle_location::EndHooks recording_hooks(testing_support::TestApp& t, Recorded& r)
{
    auto hooks = services::bundle_location::default_end_hooks(*t);
    // Looked at while the hooks are built, so a test sets copy_answer beforehand. The work flag,
    // in contrast, is read when its hook is called.
    if (r.copy_answer) {
        hooks.copy = [&r](const fs::path&, const fs::path&) { return util::Result<bool>(*r.copy_answer); };
    }
    // The script is noted and never run, and the caller is told that it started.
    hooks.start_shell = [&r](const std::string& script, const std::vector<std::string>& args) {
        r.shells.emplace_back(script, args);
        return util::Status();
    };
    hooks.work_running = [&r] { return r.work; };
    hooks.remove_login_item = [&r] { ++r.login_item_removals; };
    hooks.end_application = [&r] { ++r.ended; };
    return hooks;
}

// A folder lies under itself, with or without a slash at the end. A name that merely begins alike
// doesn't: optx isn't inside opt. A ".." that leads out of the folder counts as outside.
TEST(LiesUnder, ComparesWholeComponents)
{
    struct Case {
        const char* path;
        const char* folder;
        bool under;
    };
    const Case cases[] = {
        {"/h/.local/opt/palomex", "/h/.local/opt", true},
        {"/h/.local/opt", "/h/.local/opt", true},
        {"/h/.local/opt/", "/h/.local/opt", true},
        {"/h/.local/optx/palomex", "/h/.local/opt", false},
        {"/h/.local/op", "/h/.local/opt", false},
        {"/h/.local/opt/../x/palomex", "/h/.local/opt", false},
        {"/media/user2/STICK", "/media/user", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(services::bundle_location::lies_under(c.path, c.folder), c.under)
            << c.path << " in " << c.folder;
    }
}

// The launcher's folder wins when it is an absolute path with a program in it. Otherwise the
// folder two levels above the executable is taken, provided it is named exactly "palomex".
TEST_F(Location, TheProgramFolderIsTheLaunchersOrTheOneAboveTheExecutable)
{
    // The only program on disk in this test. The launcher case that names it succeeds and the one
    // naming home / "palomex" falls back, while the folders under Downloads are judged by their
    // path alone.
    make_program_folder(apps / "palomex", "installed");
    struct Case {
        const char* name;
        std::optional<fs::path> executable;
        std::optional<fs::path> launcher;
        std::optional<fs::path> bundle;
    };
    const fs::path d = home / "Downloads";
    const Case cases[] = {
        {"executable in a program folder", d / "palomex/bin/palomex", std::nullopt, d / "palomex"},
        {"folder with another name", d / "palomex-1.4/bin/palomex", std::nullopt, std::nullopt},
        {"folder name in other letters", d / "Palomex/bin/palomex", std::nullopt, std::nullopt},
        {"executable at the top", fs::path("/palomex"), std::nullopt, std::nullopt},
        {"no executable", std::nullopt, std::nullopt, std::nullopt},
        // An update runs from the data folder; its launcher names the program folder.
        {"launcher's folder", home / ".local/share/x/versions/9.0.0/bin/palomex", apps / "palomex/",
         apps / "palomex"},
        {"launcher's folder without a program", d / "palomex/bin/palomex", home / "palomex", d / "palomex"},
        {"relative launcher folder", d / "palomex/bin/palomex", fs::path("palomex"), d / "palomex"},
    };
    for (const auto& c : cases) {
        paths.executable = c.executable;
        paths.launcher_folder = c.launcher;
        EXPECT_EQ(services::bundle_location::bundle_path(paths), c.bundle) << c.name;
    }
}

TEST_F(Location, ClassifiesTheTemporaryPlaces)
{
    using Kind = BundleLocation::Kind;
    const fs::path media = root / "media/user";
    struct Case {
        fs::path bundle;
        // Empty means a place the program can stay in. For a removable place the second member
        // names the volume.
        std::optional<BundleLocation> location;
    };
    // A volume is the first folder below a mount root: the STICK 2.4 case names media / "STICK
    // 2.4", not the program folder inside it. A program folder lying directly under the mount root
    // is its own volume, and the mount root itself is none.
    const Case cases[] = {
        {apps / "palomex", std::nullopt},
        {home / "Downloads/palomex", BundleLocation{Kind::downloads, std::nullopt}},
        {home / "Downloads/new/palomex", BundleLocation{Kind::downloads, std::nullopt}},
        {media / "STICK 2.4/palomex", BundleLocation{Kind::removable, media / "STICK 2.4"}},
        {media / "palomex", BundleLocation{Kind::removable, media / "palomex"}},
        // Only the text of the mount root, not the folder.
        {root / "media/user2/STICK/palomex", std::nullopt},
        {root / "media/user", std::nullopt},
        {home / "Applications/palomex", std::nullopt},
        {home / "palomex", std::nullopt},
        {home / ".local/opt-old/palomex", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(services::bundle_location::classify_location(c.bundle, paths.home, paths.applications,
                                                               paths.mount_roots),
                  c.location)
            << c.bundle;
    }
    // The applications folder is compared by components, not by its text.
    EXPECT_EQ(services::bundle_location::classify_location(home / "Downloads/palomex", paths.home,
                                                           home / "Down", paths.mount_roots),
              (BundleLocation{Kind::downloads, std::nullopt}));
    // Without a home there is no Downloads folder to compare with, so the same path isn't called
    // temporary.
    EXPECT_EQ(services::bundle_location::classify_location(home / "Downloads/palomex", std::nullopt,
                                                           paths.applications, paths.mount_roots),
              std::nullopt);
}

// should_move depends on where the running copy lies, while replaces only tells whether the
// applications folder already holds a copy. The two are independent: run from the installed copy,
// the first is false and the second still true.
TEST_F(Location, FlagsSayWhetherToMoveAndWhetherACopyIsReplaced)
{
    make_program_folder(home / "Downloads/palomex", "downloaded");
    run_from(home / "Downloads/palomex");
    auto flags = services::bundle_location::location_flags(paths);
    EXPECT_TRUE(flags.should_move);
    EXPECT_FALSE(flags.replaces);

    make_program_folder(apps / "palomex", "installed");
    flags = services::bundle_location::location_flags(paths);
    EXPECT_TRUE(flags.should_move);
    EXPECT_TRUE(flags.replaces);

    run_from(apps / "palomex");
    flags = services::bundle_location::location_flags(paths);
    EXPECT_FALSE(flags.should_move);
    EXPECT_TRUE(flags.replaces);

    // The folder is named palomex-2, so no program folder is recognised and there is nothing to
    // move.
    run_from(home / "Downloads/palomex-2");
    EXPECT_FALSE(services::bundle_location::location_flags(paths).should_move);
}

TEST_F(Location, TheTrashTakesTheNextFreeNameWithItsRecord)
{
    // The same folder is made and trashed three times, so each round meets the names taken by the
    // rounds before.
    for (const char* which : {"first", "second", "third"}) {
        make_program_folder(apps / "palomex", which);
        ASSERT_TRUE(services::bundle_location::move_to_trash(paths, apps / "palomex"));
    }
    EXPECT_EQ(trashed(), (std::vector<std::string>{"palomex", "palomex 2", "palomex 3"}));
    // The number follows the order of arrival, so the second copy is the one in "palomex 2".
    EXPECT_EQ(read_text(trash / "files/palomex 2/bin/palomex"), "second");
    auto record = read_text(trash / "info/palomex 3.trashinfo");
    // Only the start is compared because the date changes with each run. The path is where the
    // folder came from, not its new name in the Trash.
    EXPECT_TRUE(record.starts_with("[Trash Info]\nPath=" + (apps / "palomex").string() + "\nDeletionDate="))
        << record;
    // A name whose record is taken is not used, even with no file under it.
    write_text(trash / "info/other.trashinfo", "[Trash Info]\n");
    fs::create_directories(home / "other");
    ASSERT_TRUE(services::bundle_location::move_to_trash(paths, home / "other"));
    // "other" is free under files but taken under info, and a name has to be free in both.
    EXPECT_TRUE(fs::exists(trash / "files/other 2"));
    // Names are percent-encoded in the record.
    fs::create_directories(home / "a b%");
    ASSERT_TRUE(services::bundle_location::move_to_trash(paths, home / "a b%"));
    // The encoding applies to the path inside the record; the record's own file name keeps the
    // space and the percent sign. Slashes stay as they are, a space becomes %20 and a percent sign
    // %25.
    EXPECT_NE(read_text(trash / "info/a b%.trashinfo").find("/a%20b%25\n"), std::string::npos);
}

TEST_F(Location, TheTrashFailsWithoutAHomeANameOrASource)
{
    // The root folder has no last component that could serve as a name in the Trash.
    auto no_name = services::bundle_location::move_to_trash(paths, "/");
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error(), "no name");
    auto missing = services::bundle_location::move_to_trash(paths, home / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    // A failed move leaves no record behind, which would describe a file that isn't there and keep
    // its name taken.
    EXPECT_FALSE(fs::exists(trash / "info/missing.trashinfo"));
    // Comes last, since the two failures above need a Trash to get past this check.
    paths.trash.reset();
    auto no_home = services::bundle_location::move_to_trash(paths, apps / "palomex");
    ASSERT_FALSE(no_home);
    EXPECT_EQ(no_home.error(), "no home");
}

// Runs the whole move with the real copy. The installed copy goes to the Trash first, the
// downloaded one takes its place, and the source is trashed after that.
TEST_F(Location, MovesADownloadedCopyInPlaceTrashesBothOldCopiesAndRelaunches)
{
    testing_support::TestApp t;
    Recorded r;
    make_program_folder(home / "Downloads/palomex", "downloaded");
    make_program_folder(apps / "palomex", "older");
    run_from(home / "Downloads/palomex");
    ::testing::internal::CaptureStdout();
    auto moved = services::bundle_location::move_to_applications(paths, recording_hooks(t, r));
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(out, "[location] moved into " + (apps / "palomex").string() + "\n");
    EXPECT_EQ(read_text(apps / "palomex/bin/palomex"), "downloaded");
    // Without the execute bit the shell couldn't start the launcher.
    EXPECT_NE(fs::status(apps / "palomex/palomex").permissions() & fs::perms::owner_exec, fs::perms::none);
    // The name the new copy is brought in under; it is gone once the copy has its final name.
    EXPECT_FALSE(fs::exists(apps / ".palomex.incoming"));
    EXPECT_FALSE(fs::exists(home / "Downloads/palomex"));
    EXPECT_EQ(trashed(), (std::vector<std::string>{"palomex", "palomex 2"}));
    // The names give the order away: the older copy arrived first and got the plain name, and the
    // downloaded one became "palomex 2".
    EXPECT_EQ(read_text(trash / "files/palomex/bin/palomex"), "older");
    EXPECT_EQ(read_text(trash / "files/palomex 2/bin/palomex"), "downloaded");
    ASSERT_EQ(r.shells.size(), 1U);
    // The paths are no part of the script. The shell receives the program folder as $0, and the
    // launcher is started in the background from there.
    EXPECT_EQ(r.shells[0].first, "sleep 1; (\"$0/palomex\" &)");
    EXPECT_EQ(r.shells[0].second, std::vector<std::string>{(apps / "palomex").string()});
    // The application is told to end once, after the relaunch has been handed over.
    EXPECT_EQ(r.ended, 1);
}

TEST_F(Location, MovesFromARemovableVolumeAndUnmountsItAfterTheRelaunch)
{
    testing_support::TestApp t;
    Recorded r;
    auto volume = root / "media/user/STICK";
    make_program_folder(volume / "palomex", "stick");
    run_from(volume / "palomex");
    ::testing::internal::CaptureStdout();
    auto moved = services::bundle_location::move_to_applications(paths, recording_hooks(t, r));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(read_text(apps / "palomex/bin/palomex"), "stick");
    // The volume's copy stays; the volume goes once the new copy has started.
    EXPECT_TRUE(fs::exists(volume / "palomex/bin/palomex"));
    EXPECT_TRUE(trashed().empty());
    ASSERT_EQ(r.shells.size(), 1U);
    // The same relaunch as for a download, with the unmount added behind it, so the unmount comes
    // after the start.
    EXPECT_EQ(r.shells[0].first,
              services::bundle_location::append_detach_command(services::bundle_location::relaunch_script()));
    // The first argument becomes $0, the folder to start from, and the second $1, the mount point
    // that the added command looks up.
    EXPECT_EQ(r.shells[0].second, (std::vector<std::string>{(apps / "palomex").string(), volume.string()}));
    EXPECT_EQ(r.ended, 1);
}

// The failure comes before anything is replaced, so the installed copy is still whole and no
// relaunch or end follows.
TEST_F(Location, AFailedCopyLeavesTheInstalledCopyAndTheApplicationRunning)
{
    testing_support::TestApp t;
    Recorded r;
    // Has to be set before recording_hooks runs, which decides there whether to replace the copy.
    r.copy_answer = false;
    make_program_folder(home / "Downloads/palomex", "downloaded");
    make_program_folder(apps / "palomex", "older");
    // A folder left from an earlier attempt. It must be gone afterwards, too, although this
    // attempt fails.
    write_text(apps / ".palomex.incoming/left-over", "x");
    run_from(home / "Downloads/palomex");
    auto moved = services::bundle_location::move_to_applications(paths, recording_hooks(t, r));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Couldn't copy Palomex into Applications.");
    EXPECT_FALSE(fs::exists(apps / ".palomex.incoming"));
    EXPECT_EQ(read_text(apps / "palomex/bin/palomex"), "older");
    EXPECT_TRUE(r.shells.empty());
    EXPECT_EQ(r.ended, 0);
}

TEST_F(Location, NothingMovesWithoutAProgramFolderOrFromTheApplicationsFolder)
{
    testing_support::TestApp t;
    Recorded r;
    // The executable's folder is called bin-only, so no program folder can be told from it, and
    // that is an error.
    run_from(home / "Downloads/bin-only");
    auto unknown = services::bundle_location::move_to_applications(paths, recording_hooks(t, r));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Can't tell where Palomex is running from.");

    make_program_folder(apps / "palomex", "installed");
    run_from(apps / "palomex");
    // Running from the applications folder already is a success that does nothing: no copy, no
    // Trash, no relaunch and no end.
    EXPECT_TRUE(services::bundle_location::move_to_applications(paths, recording_hooks(t, r)));
    EXPECT_EQ(read_text(apps / "palomex/bin/palomex"), "installed");
    EXPECT_TRUE(trashed().empty());
    EXPECT_TRUE(r.shells.empty());
    EXPECT_EQ(r.ended, 0);
}

// Waits for a file the relaunched launcher writes.
std::string wait_for_text(const fs::path& path)
{
    // At most 200 waits of 100 milliseconds, about 20 seconds in all, and it stops as soon as the
    // file is there.
    for (int i = 0; i < 200 && !fs::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // After a wait in vain the answer is empty text, so the caller's expectations fail instead of
    // the read.
    return fs::exists(path) ? read_text(path) : std::string();
}

// The one test that really starts the shell. The launcher it starts is a small script that writes
// down its own path and its environment, and the test reads them back.
TEST_F(Location, TheRelaunchShellStartsTheLauncherWithThePathsAsArgumentsAndAClearedEnvironment)
{
    testing_support::TestApp t;
    // Quotes, a "$" and a ";" in the path stay text: nothing of the path is read as script.
    auto target = root / "we \"ird $HOME; touch pwned" / "palomex";
    auto record = root / "relaunched.txt";
    // Written whole, then renamed, so the test never reads half of it.
    write_text(target / "palomex", "#!/bin/sh\n{ echo \"$0\"; env | sort; } > '" + record.string() +
                                       ".tmp' && mv '" + record.string() + ".tmp' '" + record.string() +
                                       "'\n");
    fs::permissions(target / "palomex", fs::perms::owner_all);
    ::setenv("PALOMEX_RELAUNCH_TEST_MARKER", "leaked", 1);
    // The real hooks, not the recording ones, since the shell itself is under test.
    auto hooks = services::bundle_location::default_end_hooks(*t);
    // The second argument is no mount point, so findmnt finds nothing and the unmount commands
    // behind its && don't run.
    auto started = hooks.start_shell(
        services::bundle_location::append_detach_command(services::bundle_location::relaunch_script()),
        {target.string(), (root / "not-a-mount").string()});
    ::unsetenv("PALOMEX_RELAUNCH_TEST_MARKER");
    ASSERT_TRUE(started) << started.error();
    // The launcher starts only after the script's first sleep and in another process, so its
    // output has to be waited for.
    auto text = wait_for_text(record);
    EXPECT_TRUE(text.starts_with((target / "palomex").string() + "\n")) << text;
    // The newline in front keeps a variable whose name merely ends in PATH from matching. The
    // fixed value shows that the environment was set for the shell and not inherited.
    EXPECT_NE(text.find("\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("PALOMEX_RELAUNCH_TEST_MARKER"), std::string::npos) << text;
    // If the path were read as script, its touch would create this file. A relative name lands in
    // the shell's working folder, so that of the test is looked at as well.
    EXPECT_FALSE(fs::exists(root / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

// The text is compared whole because its operators carry the logic. The device is looked up from
// the mount point in $1, and if that fails the && stops there. The forced unmount follows the ||
// and so runs only when the plain one has failed.
TEST_F(Location, TheDetachFragmentUnmountsQuietlyThenByForce)
{
    EXPECT_EQ(services::bundle_location::append_detach_command("sleep 1"),
              "sleep 1; sleep 2; d=$(/usr/bin/findmnt -n -o SOURCE -M \"$1\") && "
              "{ /usr/bin/udisksctl unmount -b \"$d\" --no-user-interaction || "
              "/usr/bin/udisksctl unmount -b \"$d\" --force --no-user-interaction; }");
}

// Adds the application and the record of hook calls to the folders of Location. The plugin lies
// under the same home that paths.lightroom_home names, so the uninstall finds it there.
struct Uninstall : Location {
    testing_support::TestApp t;
    Recorded r;
    fs::path plugin = home / "Library/Application Support/Adobe/Lightroom/Modules/Levelora.lrplugin";
};

TEST_F(Uninstall, RefusesWhileWorkRunsAndChangesNothing)
{
    // The hook reads this when it is called, so it could also be set after the hooks are built.
    r.work = true;
    make_program_folder(apps / "palomex", "installed");
    run_from(apps / "palomex");
    // The marker makes the plugin one that an uninstall would remove, so its survival is due to
    // the refusal.
    write_text(plugin / ".installed-by-palomex", "");
    auto refused = services::bundle_location::uninstall(paths, recording_hooks(t, r));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Palomex is working on a shoot. Try again once it finishes.");
    EXPECT_TRUE(fs::exists(plugin));
    EXPECT_TRUE(fs::exists(apps / "palomex"));
    // The check for running work comes before the first removal, so not even the login item has
    // been touched.
    EXPECT_EQ(r.login_item_removals, 0);
    EXPECT_EQ(r.ended, 0);
}

TEST_F(Uninstall, RemovesTheMarkedPluginTheLoginItemAndTheInstalledCopy)
{
    make_program_folder(apps / "palomex", "installed");
    run_from(apps / "palomex");
    write_text(plugin / ".installed-by-palomex", "");
    write_text(plugin / "Info.lua", "return {}");
    ::testing::internal::CaptureStdout();
    auto done = services::bundle_location::uninstall(paths, recording_hooks(t, r));
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(out, "[lr-plugin] removed " + plugin.string() + "\n");
    EXPECT_FALSE(fs::exists(plugin));
    // Only the plugin's own folder goes; the Modules folder around it may hold others and stays.
    EXPECT_TRUE(fs::exists(plugin.parent_path()));
    // The program is the only entry in the Trash, so the plugin was deleted outright.
    EXPECT_EQ(trashed(), std::vector<std::string>{"palomex"});
    EXPECT_EQ(r.login_item_removals, 1);
    EXPECT_EQ(r.ended, 1);
}

// Without the marker file the plugin is left as it is. The program's own folder goes to the Trash
// only from an applications folder; elsewhere the uninstall succeeds and leaves the copy in place.
TEST_F(Uninstall, LeavesAnUnmarkedPluginAndACopyOutsideTheApplicationsFolders)
{
    struct Case {
        fs::path folder;
        bool trashed;
    };
    // The last case shows that Applications in the home folder counts as well, though
    // paths.applications names .local/opt.
    const Case cases[] = {
        {home / "Downloads/palomex", false},
        {root / "media/user/STICK/palomex", false},
        {home / "Applications/palomex", true},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so the count at the end of the loop belongs to that case alone.
        fs::remove_all(trash);
        make_program_folder(c.folder, "copy");
        run_from(c.folder);
        write_text(plugin / "Info.lua", "someone else's");
        auto done = services::bundle_location::uninstall(paths, recording_hooks(t, r));
        ASSERT_TRUE(done) << c.folder;
        EXPECT_EQ(read_text(plugin / "Info.lua"), "someone else's");
        EXPECT_EQ(fs::exists(c.folder), !c.trashed) << c.folder;
        EXPECT_EQ(trashed().size(), c.trashed ? 1U : 0U) << c.folder;
    }
}

TEST_F(Uninstall, ATrashFailureIsReportedAndTheApplicationKeepsRunning)
{
    make_program_folder(apps / "palomex", "installed");
    run_from(apps / "palomex");
    // Without a Trash the last removal is bound to fail.
    paths.trash.reset();
    auto failed = services::bundle_location::uninstall(paths, recording_hooks(t, r));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no home");
    // The login item was removed before the Trash was tried, and it isn't put back after the
    // failure.
    EXPECT_EQ(r.login_item_removals, 1);
    // The end comes only after the program folder is in the Trash, so the application is still
    // there to show the error.
    EXPECT_EQ(r.ended, 0);
}

} // namespace
