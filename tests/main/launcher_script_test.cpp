// The launcher of a program folder and the script `make run` installs it with, run against a
// temporary home.
#include "support/temp_dir.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// The scripts are run or copied straight from the source tree that PALOMEX_SOURCE_DIR names, so an
// edit to a script is tested without an install step.
const fs::path k_scripts = fs::path(PALOMEX_SOURCE_DIR) / "scripts";

// Writes a small shell script in place of a real program. It prints its name, the program folder
// it was handed and its arguments, so the output shows which program the launcher chose. With no
// arguments the line ends in a space, which is why expected outputs below end in " \n". The
// permissions make it executable.
void write_program(const fs::path& path, const std::string& name)
{
    write_text(path, "#!/bin/sh\necho \"" + name + " $PALOMEX_PROGRAM_DIR $*\"\n");
    fs::permissions(path, fs::perms::owner_all);
}

// Runs a script with the temporary home as HOME. The other two variables are named as well, so
// that values from the tester's own session don't decide where the script looks. If the process
// can't be run, the test is marked failed and an empty result is returned, which callers can still
// read.
util::ProcessResult run(const fs::path& program, const fs::path& home, std::vector<std::string> args = {},
                        std::optional<std::string> data_home = std::nullopt)
{
    util::ProcessOptions options;
    options.program = program.string();
    options.args = std::move(args);
    options.env = {
        {"HOME", home.string()}, {"XDG_DATA_HOME", data_home}, {"PALOMEX_PROGRAM_DIR", std::nullopt}};
    options.timeout = std::chrono::seconds(60);
    auto result = util::run_process(options);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : util::ProcessResult{};
}

// `folder` and `installed` are built from `home`, and members are initialised in the order they
// are declared, so `home` has to stay first.
struct Launcher : ::testing::Test {
    TempDir home;
    fs::path folder = home / ".local/opt/palomex";
    fs::path installed = home / ".local/share/io.palomexhq.vezedovi/versions/9.0.0/bin/palomex";

    // A test starts with the launcher and its own program in place and no update. Tests that need
    // one call install_update.
    void SetUp() override
    {
        fs::create_directories(folder);
        fs::copy_file(k_scripts / "palomex-launcher.sh", folder / "palomex");
        write_program(folder / "bin/palomex", "own");
    }
    // The time is set after the file is written, since writing would change it again. The link's
    // target is relative, so it is resolved from the folder that holds `current`.
    void install_update(fs::file_time_type made)
    {
        write_program(installed, "update");
        fs::last_write_time(installed, made);
        fs::create_directory_symlink("versions/9.0.0", home / ".local/share/io.palomexhq.vezedovi/current");
    }
};

// A sign-in link contains `?` and `=`. It has to reach the program as one unchanged argument.
TEST_F(Launcher, StartsItsOwnProgramWithItsArgumentsAndNamesItsFolder)
{
    auto result = run(folder / "palomex", home.path(), {"palomexhq://signin?code=a"});
    EXPECT_EQ(result.out, "own " + folder.string() + " palomexhq://signin?code=a\n");
}

TEST_F(Launcher, StartsTheUpdateInstalledAfterItsOwnProgramWasMade)
{
    auto own = fs::last_write_time(folder / "bin/palomex");
    // The launcher is expected to pick the newer file. A whole hour between the two keeps the
    // result clear of coarse file times. The update prints the program folder, not the version
    // folder it lives in.
    install_update(own + std::chrono::hours(1));
    EXPECT_EQ(run(folder / "palomex", home.path()).out, "update " + folder.string() + " \n");
    // Started through a link, it still names the program folder.
    fs::create_symlink(folder / "palomex", home / "palomex-link");
    EXPECT_EQ(run(home / "palomex-link", home.path()).out, "update " + folder.string() + " \n");
}

TEST_F(Launcher, AProgramFolderInstalledAfterTheUpdateWins)
{
    auto own = fs::last_write_time(folder / "bin/palomex");
    // The same setup with the hour reversed: the `current` link is still there, but a reinstalled
    // program folder is newer and must not be overruled by an old update.
    install_update(own - std::chrono::hours(1));
    EXPECT_EQ(run(folder / "palomex", home.path()).out, "own " + folder.string() + " \n");
}

TEST_F(Launcher, LooksForUpdatesInTheDataFolderOfTheEnvironment)
{
    auto own = fs::last_write_time(folder / "bin/palomex");
    install_update(own + std::chrono::hours(1));
    // An empty folder, so the launcher finds no update there and starts its own program, although
    // the default place under the home holds a newer one.
    TempDir other;
    // Another data folder holds no update; a relative one is not a data folder and is passed over.
    EXPECT_EQ(run(folder / "palomex", home.path(), {}, other.path().string()).out,
              "own " + folder.string() + " \n");
    EXPECT_EQ(run(folder / "palomex", home.path(), {}, "relative/share").out,
              "update " + folder.string() + " \n");
}

// The build folder is laid out with its page and helpers behind links. The installed folder must
// hold real copies, so that it still works once the build folder is gone.
TEST(InstallProgramScript, PutsTheBuiltProgramInTheProgramFolderAndReplacesAnOlderOne)
{
    TempDir home;
    TempDir build;
    write_program(build / "src/palomex", "built");
    write_program(build / "src/vistrel", "classifier");
    write_text(build / "page/index.html", "<!doctype html>");
    write_text(build / "page/node_modules/tool/index.js", "tooling");
    write_text(build / "helpers/iphone-helper.py", "print()");
    fs::create_directory_symlink(build / "page", build / "src/frontend");
    fs::create_directory_symlink(build / "helpers", build / "src/resources");
    // The program to be replaced. The last check runs the installed launcher and expects "built",
    // which shows this file was overwritten.
    write_text(home / ".local/opt/palomex/bin/palomex", "older");

    auto result = run(k_scripts / "install-program.sh", home.path(), {build.path().string()});
    ASSERT_TRUE(result.success()) << result.err;
    auto folder = home / ".local/opt/palomex";
    // The script's standard output is just the path of the installed launcher, so a caller can
    // start what it prints.
    EXPECT_EQ(result.out, (folder / "palomex").string() + "\n");
    EXPECT_EQ(read_text(folder / "bin/frontend/index.html"), "<!doctype html>");
    EXPECT_FALSE(fs::is_symlink(folder / "bin/frontend"));
    // The page's tooling is left behind even though the link to the page folder is followed.
    EXPECT_FALSE(fs::exists(folder / "bin/frontend/node_modules"));
    EXPECT_EQ(read_text(folder / "bin/resources/iphone-helper.py"), "print()");
    // No half-finished folder may remain beside the program folder after a successful install.
    EXPECT_FALSE(fs::exists(home / ".local/opt/.palomex.incoming"));
    EXPECT_EQ(run(folder / "palomex", home.path()).out, "built " + folder.string() + " \n");
}

} // namespace
