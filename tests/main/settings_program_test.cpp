// The real program's settings file and data folder, through its browser shell: what it finds
// unreadable it keeps aside, what it cannot write it says, and nobody else can read them.
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_support::k_home_data;
using testing_support::PalomexProcess;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

fs::path settings_of(const TempDir& home)
{
    return home / k_home_data.string() / "palomex-ingest.json";
}

// The files beside the settings file that hold a settings file moved aside.
std::vector<fs::path> moved_aside(const TempDir& home)
{
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(home / k_home_data.string())) {
        if (entry.path().filename().string().starts_with("palomex-ingest.json.bad-")) {
            out.push_back(entry.path());
        }
    }
    return out;
}

unsigned mode_of(const fs::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

struct Unreadable {
    const char* what;
    // The file's content; none for a folder in its place.
    std::optional<std::string> content;
    bool no_access = false;
};

TEST(SettingsProgram, AnUnreadableSettingsFileIsMovedAsideWholeNotOverwrittenByTheNextChange)
{
    const std::string cut = R"({"importRoot":"/media/u/CARD/Shoots","email":"ann@example.com")";
    const Unreadable cases[] = {
        {"cut short", cut},
        {"not an object", "[1,2]"},
        {"a folder in its place", std::nullopt},
        {"mode 000", cut + "}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Root reads any file whatever its mode, so only another user meets that case.
        if (c.no_access && ::geteuid() == 0) {
            continue;
        }
        TempDir home;
        if (c.content) {
            write_text(settings_of(home), *c.content);
        } else {
            fs::create_directories(settings_of(home) / "inside");
        }
        if (c.no_access) {
            fs::permissions(settings_of(home), fs::perms::none);
        }
        PalomexProcess palomex(home.path());
        auto set = palomex.invoke("config_set", {{"key", "qcEnabled"}, {"value", true}});
        ASSERT_EQ(set.status, 200) << set.body;

        auto aside = moved_aside(home);
        ASSERT_EQ(aside.size(), 1u) << palomex.stderr_text();
        if (c.content) {
            fs::permissions(aside[0], fs::perms::owner_read);
            EXPECT_EQ(read_text(aside[0]), *c.content);
        } else {
            EXPECT_TRUE(fs::is_directory(aside[0] / "inside"));
        }
        // The new file holds the new setting and nothing read out of the old one.
        auto now = util::Json::parse(read_text(settings_of(home)));
        EXPECT_EQ(now["qcEnabled"], true);
        EXPECT_FALSE(now.contains("email"));
        EXPECT_NE(palomex.stderr_text().find("[settings] "), std::string::npos);
        EXPECT_NE(palomex.stderr_text().find(aside[0].filename().string()), std::string::npos);
    }
}

TEST(SettingsProgram, ASettingThatCannotBeWrittenFailsItsCommandAndIsNotShown)
{
    TempDir home;
    PalomexProcess palomex(home.path());
    ASSERT_EQ(palomex.invoke("config_set", {{"key", "iphoneEnabled"}, {"value", false}}).status, 200);
    // Where the settings file is, something that is no file stands: nothing can replace it.
    fs::remove(settings_of(home));
    fs::create_directories(settings_of(home));

    auto set = palomex.invoke("config_set", {{"key", "ejectAfterImport"}, {"value", false}});
    EXPECT_EQ(set.status, 400);
    ASSERT_TRUE(set.body.is_string()) << set.body;
    EXPECT_TRUE(set.body.get<std::string>().starts_with("Couldn't save the setting: ")) << set.body;
    auto config = palomex.invoke("config_get").body;
    EXPECT_EQ(config["ejectAfterImport"], true);
    EXPECT_EQ(config["iphoneEnabled"], false);
}

TEST(SettingsProgram, AKeyLeftInTheFileByAnEarlierVersionSurvivesARunWithoutASecretService)
{
    TempDir home;
    write_text(settings_of(home), R"({"apiKey":"legacy-key","email":"ann@example.com"})");
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch);
        // The test's programs have no session bus: only memory holds the key for the run.
        PalomexProcess palomex(home.path());
        EXPECT_EQ(palomex.invoke("auth_session").body["loggedIn"], true);
        ASSERT_EQ(palomex.invoke("quit_app").status, 200);
        ASSERT_EQ(palomex.wait_exit(std::chrono::seconds(10)), 0);
        EXPECT_EQ(util::Json::parse(read_text(settings_of(home)))["apiKey"], "legacy-key");
    }
}

TEST(SettingsProgram, FolderSettingsAreJudgedByWhereTheyLeadAndMustBeText)
{
    TempDir home;
    fs::create_directories(home / "Shoots");
    fs::create_directory_symlink("/etc", home / "etc-link");
    PalomexProcess palomex(home.path());
    struct Case {
        util::Json value;
        const char* failure; // nullptr: accepted
    };
    const Case cases[] = {
        {(home / "Shoots").string(), nullptr},
        {nullptr, nullptr},
        {(home / "etc-link").string(), "Folder must be within home directory or a mounted volume"},
        {(home / "etc-link" / "ssl").string(), "Folder must be within home directory or a mounted volume"},
        {(home / "Shoots").string() + std::string(1, '\0') + "x", "Invalid folder path"},
        {42, "Invalid folder path"},
        {util::Json::object({{"path", (home / "Shoots").string()}}), "Invalid folder path"},
        // A typed path that names no folder.
        {(home / "Shots").string(), "That folder doesn't exist. Create it first, or choose one that does."},
        {(home / ".local").string() + "/share/nothing-here",
         "That folder doesn't exist. Create it first, or choose one that does."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto set = palomex.invoke("config_set", {{"key", "importRoot"}, {"value", c.value}});
        if (c.failure == nullptr) {
            EXPECT_EQ(set.status, 200) << set.body;
        } else {
            EXPECT_EQ(set.status, 400);
            EXPECT_EQ(set.body, c.failure);
        }
    }
    EXPECT_EQ(palomex.invoke("config_get").body["importRoot"], "");
}

// The Dropbox client's account file is the client's to write, so the program takes it as it
// finds it: a pipe in its place, or a file nested deeper than any account file, holds nothing up.
TEST(SettingsProgram, AnAccountFileOfTheClientThatIsNoSmallFileHoldsUpNoCommand)
{
    for (bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "a pipe" : "deeply nested");
        TempDir home;
        fs::create_directories(home / ".dropbox");
        fs::path info = home / ".dropbox" / "info.json";
        if (pipe) {
            ASSERT_EQ(::mkfifo(info.c_str(), 0600), 0);
        } else {
            write_text(info, std::string(8 << 20, '[') + std::string(8 << 20, ']'));
        }
        PalomexProcess palomex(home.path());
        auto config = std::async(std::launch::async, [&palomex] { return palomex.invoke("config_get"); });
        if (config.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ::kill(palomex.pid(), SIGKILL);
            FAIL() << "config_get did not answer";
        }
        auto reply = config.get();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body["dropboxAppPaths"], util::Json::array());
        ASSERT_EQ(palomex.invoke("quit_app").status, 200);
        EXPECT_EQ(palomex.wait_exit(std::chrono::seconds(10)), 0);
    }
}

TEST(SettingsProgram, TheDataFolderAndTheSettingsAreTheUsersAlone)
{
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "a data folder made open by an earlier version" : "a first launch");
        TempDir home;
        if (existed) {
            fs::create_directories(home / k_home_data.string());
            fs::permissions(home / k_home_data.string(), fs::perms(0755));
        }
        PalomexProcess palomex(home.path());
        ASSERT_EQ(palomex.invoke("config_set", {{"key", "qcEnabled"}, {"value", true}}).status, 200);
        EXPECT_EQ(mode_of(home / k_home_data.string()), 0700u);
        EXPECT_EQ(mode_of(settings_of(home)), 0600u);
    }
}

} // namespace
