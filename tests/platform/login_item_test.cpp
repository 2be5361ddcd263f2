// The login item as the desktop's autostart entry.
#include "platform/login_item.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

TEST(AutostartEntry, EnableWritesTheEntryDisableTakesItAway)
{
    TempDir dir;
    // The autostart folder does not exist yet. Asking for the state must still give a plain false
    // rather than an error, and enable has to create the folder.
    auto item = platform::make_autostart_login_item(dir / "autostart", "/home/u/.local/opt/palomex/palomex");
    EXPECT_EQ(item->is_enabled(), util::Result<bool>(false));
    ASSERT_TRUE(item->enable());
    EXPECT_EQ(read_text(dir / "autostart/palomex.desktop"), "[Desktop Entry]\n"
                                                            "Type=Application\n"
                                                            "Name=Palomex\n"
                                                            "Exec=\"/home/u/.local/opt/palomex/palomex\"\n"
                                                            "Terminal=false\n"
                                                            "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(item->is_enabled(), util::Result<bool>(true));
    // Enabling again rewrites the entry for the program running now.
    auto moved = platform::make_autostart_login_item(dir / "autostart", "/opt/other/palomex");
    // Both items use the same folder and so the same palomex.desktop; the program path changes the
    // Exec line, not the file name.
    ASSERT_TRUE(moved->enable());
    EXPECT_NE(read_text(dir / "autostart/palomex.desktop").find("Exec=\"/opt/other/palomex\"\n"),
              std::string::npos);
    // The first item removes an entry that now names the other program: disable goes by the file,
    // not by its Exec line. A second disable finds no file and still succeeds.
    ASSERT_TRUE(item->disable());
    EXPECT_FALSE(fs::exists(dir / "autostart/palomex.desktop"));
    EXPECT_TRUE(item->disable());
    EXPECT_EQ(item->is_enabled(), util::Result<bool>(false));
}

TEST(AutostartEntry, AnEntryTheDesktopHidOrSwitchedOffIsNotEnabled)
{
    struct Case {
        const char* text;
        bool enabled;
    };
    // An entry counts as enabled unless a key in its main group says otherwise: Hidden=true or
    // X-GNOME-Autostart-enabled=false is enough, and missing keys change nothing. Spaces around
    // the equals sign are accepted.
    const Case cases[] = {
        {"[Desktop Entry]\nExec=palomex\n", true},
        {"[Desktop Entry]\nExec=palomex\nHidden=true\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled = false\n", false},
        {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
        // Keys of another group are not the entry's.
        {"[Desktop Entry]\nExec=palomex\n[Desktop Action x]\nHidden=true\n", true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_text(dir / "palomex.desktop", c.text);
        auto item = platform::make_autostart_login_item(dir.path(), "/p/palomex");
        EXPECT_EQ(item->is_enabled(), util::Result<bool>(c.enabled)) << c.text;
    }
}

TEST(AutostartEntry, TheProgramPathIsQuotedAsOneArgument)
{
    struct Case {
        const char* path;
        std::optional<std::string> exec;
    };
    // The two escapings add up. A lone backslash becomes two inside the quotes, then four in the
    // key; a double quote gets one backslash, which the second pass doubles. A newline has no
    // accepted form, so that path gives no value.
    const Case cases[] = {
        {"/opt/palomex/palomex", "\"/opt/palomex/palomex\""},
        {"/home/u/My Apps/palomex/palomex", "\"/home/u/My Apps/palomex/palomex\""},
        // Inside the quotes: backslash before ", `, $ and \; then % and \ escaped for the key.
        {"/a\"b", "\"/a\\\\\"b\""},
        {"/a$HOME`x`", "\"/a\\\\$HOME\\\\`x\\\\`\""},
        {"/a\\b", "\"/a\\\\\\\\b\""},
        {"/100%/palomex", "\"/100%%/palomex\""},
        {"/a\nb", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::desktop_exec_value(c.path), c.exec) << c.path;
    }
    TempDir dir;
    auto item = platform::make_autostart_login_item(dir.path(), "/a\nb");
    // A path that cannot be written as an Exec value must fail before the entry is created,
    // leaving no half-made file for the desktop to read.
    EXPECT_FALSE(item->enable());
    EXPECT_FALSE(fs::exists(dir / "palomex.desktop"));
}

TEST(AutostartEntry, AFolderThatCannotHoldTheEntryFailsWithASentence)
{
    TempDir dir;
    write_text(dir / "autostart", "a file where the folder should be");
    auto item = platform::make_autostart_login_item(dir / "autostart", "/p/palomex");
    auto enabled = item->enable();
    ASSERT_FALSE(enabled);
    // Just the opening words are compared, since the rest of the sentence is left to the cause of
    // the failure.
    EXPECT_TRUE(enabled.error().starts_with("Couldn't register the login item: ")) << enabled.error();
}

} // namespace
