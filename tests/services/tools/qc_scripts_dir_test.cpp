/*
 * Checks which folder scripts_dir_with answers for a wanted script, and how script_folders fills
 * in the folders to search. ScriptTree lays those folders out below a temporary root; the tests
 * put scripts into them by role, change modes, owners or links, and compare the answer with the
 * folder of the expected role. The override comes first, and a downloaded copy goes before the
 * shipped one while it is complete. A folder is passed over when it lacks the script or when other
 * users could change what would run.
 */
#include "services/tools/photo_qc.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace qc = services::photo_qc;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// Folders of scripts under one temporary root, named by their role.
struct ScriptTree {
    TempDir root;
    qc::ScriptFolders folders;

    ScriptTree()
    {
        folders.downloaded = root / "downloaded";
        folders.shipped = root / "shipped";
        folders.working_dir = root / "dev" / "build" / "src";
        folders.home = root / "home";
        // Of the searched folders only the working folder is made here; the others appear when
        // put() writes into them, so an unused role stands for a folder that does not exist.
        fs::create_directories(*folders.working_dir);
    }

    fs::path folder(const std::string& role) const
    {
        if (role == "override") {
            return root / "override";
        }
        // The working folder is dev/build/src, so one folder up is dev/build and two up is dev;
        // scripts/photo-qc is looked for below each.
        if (role == "dev1") {
            return root / "dev" / "build" / "scripts" / "photo-qc";
        }
        if (role == "dev2") {
            return root / "dev" / "scripts" / "photo-qc";
        }
        if (role == "documents") {
            return root / "home" / "Documents" / "quorvane" / "scripts" / "photo-qc";
        }
        return root / role;
    }

    void put(const std::string& role, const std::vector<std::string>& names)
    {
        for (const auto& name : names) {
            write_text(folder(role) / name, "#");
        }
    }
};

TEST(ScriptsDirWith, SearchesTheFoldersInOrder)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::vector<std::string>>> files; // role → file names
        bool with_override;
        std::string wanted;
        std::optional<std::string> expected; // role of the answer
    };
    // The two sets differ in both directions: complete lacks Info.lua, which does not count, and
    // has newer.py, which the shipped copy lacks. A downloaded copy is complete when it holds the
    // shipped scripts, Lua files aside; without brackets.py, for example, the shipped copy answers
    // even for run-qc.py, which both hold.
    const std::vector<std::string> shipped_set = {"run-qc.py", "brackets.py", "export.jsx", "vistrel.swift",
                                                  "Info.lua"};
    const std::vector<std::string> complete = {"run-qc.py", "brackets.py", "export.jsx", "vistrel.swift",
                                               "newer.py"};
    const Case cases[] = {
        {"the override first",
         {{"override", {"run-qc.py"}}, {"downloaded", {"run-qc.py"}}},
         true,
         "run-qc.py",
         "override"},
        {"an override without the script is passed over",
         {{"override", {}}, {"downloaded", {"run-qc.py"}}},
         true,
         "run-qc.py",
         "downloaded"},
        {"no shipped copy: the downloaded one",
         {{"downloaded", {"run-qc.py"}}},
         false,
         "run-qc.py",
         "downloaded"},
        {"a complete downloaded copy wins",
         {{"shipped", shipped_set}, {"downloaded", complete}},
         false,
         "brackets.py",
         "downloaded"},
        {"a script only the complete downloaded copy has",
         {{"shipped", shipped_set}, {"downloaded", complete}},
         false,
         "newer.py",
         "downloaded"},
        {"a lua file does not make the downloaded copy incomplete",
         {{"shipped", shipped_set}, {"downloaded", complete}},
         false,
         "vistrel.swift",
         "downloaded"},
        {"a missing python script makes it incomplete",
         {{"shipped", shipped_set}, {"downloaded", {"run-qc.py", "export.jsx", "vistrel.swift"}}},
         false,
         "run-qc.py",
         "shipped"},
        {"a missing classifier script makes it incomplete",
         {{"shipped", shipped_set}, {"downloaded", {"run-qc.py", "brackets.py", "export.jsx"}}},
         false,
         "run-qc.py",
         "shipped"},
        {"a shipped copy without the script does not count",
         {{"shipped", {"brackets.py"}}, {"downloaded", {"run-qc.py"}}},
         false,
         "run-qc.py",
         "downloaded"},
        {"an incomplete downloaded copy is not searched at all",
         {{"shipped", {"run-qc.py", "brackets.py"}},
          {"downloaded", {"brackets.py"}},
          {"dev1", {"run-qc.py"}}},
         false,
         "brackets.py",
         "shipped"},
        {"the development layout, one folder up",
         {{"dev1", {"run-qc.py"}}, {"dev2", {"run-qc.py"}}},
         false,
         "run-qc.py",
         "dev1"},
        {"the development layout, two folders up", {{"dev2", {"run-qc.py"}}}, false, "run-qc.py", "dev2"},
        {"the documents folder", {{"documents", {"run-qc.py"}}}, false, "run-qc.py", "documents"},
        {"nowhere", {{"downloaded", {"brackets.py"}}}, false, "run-qc.py", std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptTree tree;
        for (const auto& [role, names] : c.files) {
            tree.put(role, names);
        }
        if (c.with_override) {
            // put() makes no folder for an empty list, and the second case needs an override that
            // exists but holds no script.
            fs::create_directories(tree.folder("override"));
            tree.folders.override_dir = tree.folder("override").string();
        }
        auto got = qc::scripts_dir_with(tree.folders, c.wanted);
        std::optional<fs::path> expected;
        if (c.expected) {
            expected = tree.folder(*c.expected);
        }
        ASSERT_EQ(got.has_value(), expected.has_value()) << c.name;
        if (got) {
            // Compares the places, not the spelling of the paths, so a link in the temporary root
            // or a .. in the answer makes no difference.
            EXPECT_EQ(fs::weakly_canonical(*got), fs::weakly_canonical(*expected)) << c.name;
        }
    }
}

TEST(ScriptsDirWith, TakesAScriptFoundLyingAroundOnlyWhereNobodyElseCanChangeIt)
{
    struct Case {
        const char* name;
        std::string role;
        // The folder (below the tree's root) or file whose mode is changed.
        std::string changed;
        fs::perms mode;
        bool found;
    };
    // Mode 0740 on dev is accepted and 0720 is not: the group may read but not write. As dev lies
    // two levels above dev/scripts/photo-qc, the check has to cover folders further up and not
    // just the one that holds the script.
    const Case cases[] = {
        {"a folder only its owner writes", "dev2", "dev", fs::perms::owner_all | fs::perms::group_read, true},
        {"a folder its group may write", "dev2", "dev", fs::perms::owner_all | fs::perms::group_write, false},
        {"a folder anyone may write", "dev1", "dev", fs::perms::all, false},
        // As the temporary folder is: others may add to it, but not replace what is below it.
        {"a sticky folder anyone may add to", "dev1", "dev", fs::perms::all | fs::perms::sticky_bit, true},
        // Others could put modules beside the script, which it would import.
        {"the script's own folder, sticky", "dev2", "dev/scripts/photo-qc",
         fs::perms::all | fs::perms::sticky_bit, false},
        {"a script anyone may write", "dev1", "dev/build/scripts/photo-qc/run-qc.py",
         fs::perms::owner_read | fs::perms::others_write, false},
        {"a documents folder anyone may write", "documents", "home/Documents", fs::perms::all, false},
    };
    for (const auto& c : cases) {
        ScriptTree tree;
        // Only the role under test holds the script, so an empty answer means that its folder was
        // refused, not that another one came first.
        tree.put(c.role, {"run-qc.py"});
        // Replaces the whole mode, so bits left out of the case are cleared; the script with
        // owner_read and others_write ends up as 0402.
        fs::permissions(tree.root / c.changed, c.mode);
        EXPECT_EQ(qc::scripts_dir_with(tree.folders, "run-qc.py").has_value(), c.found) << c.name;
        fs::permissions(tree.root / c.changed, fs::perms::owner_all);
    }
}

// The override and the application's own copies are held to the same rule: a script runs its
// modules and their compiled forms too, so none of them may be open to others either.
TEST(ScriptsDirWith, TakesNoFolderWhoseScriptsOthersCanChangeAndTriesTheNext)
{
    struct Case {
        const char* name;
        std::string role;
        std::string changed; // below the role's folder; "" for the folder itself
        fs::perms mode;
        std::optional<std::string> expected;
    };
    const auto open_folder = fs::perms::all;
    // This is 0602: the group bits stay clear, so writing by others alone must be enough for a
    // refusal. The compiled module's case does the same for the group bit alone, with 0420.
    const auto open_file = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write;
    const Case cases[] = {
        {"the override, left open to all", "override", "", open_folder, "downloaded"},
        {"the downloaded copy's module beside the script", "downloaded", "qc_common.py", open_file,
         "shipped"},
        {"the shipped copy's script", "shipped", "run-qc.py", open_file, std::nullopt},
        {"the shipped copy's compiled modules' folder", "shipped", "__pycache__", open_folder, std::nullopt},
        {"a compiled module of the shipped copy", "shipped", "__pycache__/qc_common.cpython-311.pyc",
         fs::perms::owner_read | fs::perms::group_write, std::nullopt},
        {"a file no script imports", "shipped", "notes.txt", open_file, "shipped"},
        {"the shipped copy as it should be", "shipped", "run-qc.py", fs::perms::owner_all, "shipped"},
    };
    // The three copies hold the same files, so the downloaded one is complete beside the shipped
    // one until a case removes a script or opens a mode.
    const std::vector<std::string> scripts = {"run-qc.py", "qc_common.py", "notes.txt",
                                              "__pycache__/qc_common.cpython-311.pyc"};
    for (const auto& c : cases) {
        ScriptTree tree;
        for (const char* role : {"override", "downloaded", "shipped"}) {
            tree.put(role, scripts);
        }
        tree.folders.override_dir = tree.folder("override").string();
        if (c.role != "override") {
            // An override that holds no such script is passed over in any case.
            fs::remove(tree.folder("override") / "run-qc.py");
        }
        // The shipped copy is reached only when the downloaded one drops out; lacking run-qc.py
        // also makes that one incomplete.
        if (c.role == "shipped") {
            fs::remove(tree.folder("downloaded") / "run-qc.py");
        }
        fs::path changed = c.changed.empty() ? tree.folder(c.role) : tree.folder(c.role) / c.changed;
        fs::permissions(changed, c.mode);
        // Both look-ups run inside one capture: a second warning for the same folder would make
        // the text differ from the single line expected below.
        testing::internal::CaptureStderr();
        auto got = qc::scripts_dir_with(tree.folders, "run-qc.py");
        (void)qc::scripts_dir_with(tree.folders, "run-qc.py");
        std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(*got, tree.folder(*c.expected)) << c.name;
        }
        // The folder passed over is named once, not at every look-up.
        std::string named = "[qc] passed over the QC scripts in " + tree.folder(c.role).string() +
                            ": other users can change them\n";
        // An expected none is unequal to a role, so a refusal with no folder left to answer must
        // give the warning as well. Folders that merely lack the script must not be mentioned,
        // since the whole text is compared.
        EXPECT_EQ(said, c.expected == c.role ? "" : named) << c.name;
        fs::permissions(changed, fs::perms::owner_all);
    }
}

TEST(ScriptsDirWith, PassesOverAScriptLyingAroundInAFolderOfAnotherUser)
{
    ScriptTree tree;
    tree.put("dev2", {"run-qc.py"});
    // Shows that the layout is found before the owner changes, so the refusal at the end can only
    // come from the new owner.
    ASSERT_TRUE(qc::scripts_dir_with(tree.folders, "run-qc.py").has_value()); // while the folder is ours
    // Only dev itself changes hands; the script and the folders below it stay with the user
    // running the test, so the owner of a folder higher up has to count.
    if (::chown((tree.root / "dev").c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "only root can give a folder to another user (chown: " << std::strerror(errno) << ")";
    }
    EXPECT_FALSE(qc::scripts_dir_with(tree.folders, "run-qc.py").has_value());
}

TEST(ScriptsDirWith, WantsARegularFileAndFollowsLinks)
{
    ScriptTree tree;
    fs::create_directories(tree.folder("downloaded") / "run-qc.py");
    EXPECT_FALSE(qc::scripts_dir_with(tree.folders, "run-qc.py").has_value());
    tree.put("elsewhere", {"brackets.py"});
    fs::create_directories(tree.folder("downloaded"));
    fs::create_symlink(tree.folder("elsewhere") / "brackets.py", tree.folder("downloaded") / "brackets.py");
    // The answer is the folder that holds the link, not the folder of its target.
    EXPECT_EQ(qc::scripts_dir_with(tree.folders, "brackets.py"), tree.folder("downloaded"));
}

TEST(ScriptFolders, ComeFromTheApplicationAndTheEnvironment)
{
    testing_support::TestApp app;
    ::setenv("PALOMEX_QC_SCRIPTS", "/opt/qc scripts ", 1);
    auto folders = qc::script_folders(*app);
    ::unsetenv("PALOMEX_QC_SCRIPTS");
    // The value is passed on as given, with its space at the end, unlike the Python override,
    // which is trimmed.
    EXPECT_EQ(folders.override_dir, "/opt/qc scripts ");
    EXPECT_EQ(folders.downloaded, *app->paths().app_data / "qc-scripts");
    EXPECT_EQ(folders.shipped, app->paths().resource_dir / "_up_" / "_up_" / "scripts" / "photo-qc");
    EXPECT_EQ(folders.home, app->paths().home);
    // This is a test build: it looks above its working folder.
    EXPECT_EQ(folders.working_dir, fs::current_path());
    EXPECT_FALSE(qc::script_folders(*app).override_dir.has_value());
}

} // namespace
