/*
 * Checks the order in which find_python picks an interpreter: the PALOMEX_QC_PYTHON override, the
 * private copy, the installed ones, then the system one. The fixture's search() points the
 * candidates into a temporary folder, so a test makes one exist by writing an empty file there.
 * The system candidate counts only once a developer_tools path exists, or when that list is empty.
 */
#include "services/tools/photo_qc.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using services::photo_qc::find_python;
using services::photo_qc::PythonSearch;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

class FindPython : public testing::Test {
  protected:
    // An override already set in the environment would win over the candidates under test.
    void SetUp() override { ::unsetenv("PALOMEX_QC_PYTHON"); }
    void TearDown() override { ::unsetenv("PALOMEX_QC_PYTHON"); }

    // A search over files of this folder only.
    PythonSearch search() const
    {
        PythonSearch s;
        s.private_python = dir / "private" / "bin" / "python3";
        s.installed = {dir / "homebrew", dir / "local"};
        s.system = dir / "system";
        s.developer_tools = {dir / "clt", dir / "xcode"};
        return s;
    }

    TempDir dir;
};

TEST_F(FindPython, TakesTheFirstCandidateThatIsARegularFile)
{
    // Files appear from the last choice to the first while earlier ones stay, so each new answer
    // shows precedence and not mere presence.
    auto s = search();
    write_text(dir / "system", "");
    EXPECT_FALSE(find_python(s)); // the system Python alone may be a stub
    // The second of the two guard paths is enough; clt is still missing.
    write_text(dir / "xcode", "");
    EXPECT_EQ(find_python(s), (dir / "system").string());
    fs::create_directories(dir / "local"); // a folder is no Python
    EXPECT_EQ(find_python(s), (dir / "system").string());
    fs::remove(dir / "local");
    write_text(dir / "real-local", "");
    fs::create_symlink(dir / "real-local", dir / "local"); // links are followed
    EXPECT_EQ(find_python(s), (dir / "local").string());
    write_text(dir / "homebrew", "");
    EXPECT_EQ(find_python(s), (dir / "homebrew").string());
    write_text(dir / "private" / "bin" / "python3", "");
    EXPECT_EQ(find_python(s), (dir / "private" / "bin" / "python3").string());
}

TEST_F(FindPython, TakesThePackagedSystemPythonWhenNoGuardIsGiven)
{
    auto s = search();
    s.developer_tools.clear();
    EXPECT_FALSE(find_python(s));
    write_text(dir / "system", "");
    EXPECT_EQ(find_python(s), (dir / "system").string());
    EXPECT_TRUE(PythonSearch{}.developer_tools.empty());
    // Here a Python installed by hand comes before the system's.
    EXPECT_EQ(PythonSearch{}.installed, std::vector<fs::path>{"/usr/local/bin/python3"});
    EXPECT_EQ(PythonSearch{}.system, "/usr/bin/python3");
}

TEST_F(FindPython, TheOverrideWinsWhenItNamesAFile)
{
    auto s = search();
    write_text(dir / "homebrew", "");
    write_text(dir / "my python", "");
    ::setenv("PALOMEX_QC_PYTHON", ("  " + (dir / "my python").string() + "\n").c_str(), 1);
    // White space at the ends is trimmed, while the space inside the name stays.
    EXPECT_EQ(find_python(s), (dir / "my python").string());
    EXPECT_EQ(services::photo_qc::python_override(), (dir / "my python").string());

    // A missing path, a folder and a blank value each count as no override, so the search goes on
    // to homebrew.
    for (const auto& ignored : {dir / "missing", dir.path(), fs::path("   ")}) {
        ::setenv("PALOMEX_QC_PYTHON", ignored.c_str(), 1);
        EXPECT_FALSE(services::photo_qc::python_override()) << ignored;
        EXPECT_EQ(find_python(s), (dir / "homebrew").string()) << ignored;
    }
}

TEST_F(FindPython, LooksForThePrivatePythonInTheDataFolder)
{
    testing_support::TestApp app;
    auto private_python = *app->paths().app_data / "python" / "bin" / "python3";
    write_text(private_python, "");
    // The private candidate comes first, so a Python installed on the machine cannot change this
    // answer.
    EXPECT_EQ(find_python(*app), private_python.string());
}

} // namespace
