/*
 * Checks that a single preference can be read by key from a property list file and comes back as
 * text, whatever the type of its value. One XML text is written to a temporary directory and
 * converted to the binary form, then both files are read against the same table, so the two
 * formats must give identical answers. A second test feeds inputs that hold no such preference and
 * expects the same empty text that an absent key gives.
 */
#include "platform/preferences.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <plist/plist.h>

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

constexpr const char* k_xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>AgSdkPluginLoader_installedPluginPaths</key>
  <string>{
["/Users/me/Levelora.lrplugin"] = true,
}</string>
  <key>libraryToLoad20</key>
  <string>/Users/me/Pictures/Lightroom/Catalog.lrcat</string>
  <key>count</key>
  <integer>42</integer>
  <key>flag</key>
  <true/>
  <key>ratio</key>
  <real>1.5</real>
  <key>list</key>
  <array><string>a</string></array>
</dict>
</plist>
)";

// The same preferences as a binary property list, as the system often stores them.
void write_binary_copy(const fs::path& from, const fs::path& to)
{
    std::string xml = testing_support::read_text(from);
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
    // A fatal check ends this helper but not the test that called it. The binary file is then
    // never written, and most of the reads from it fail in turn.
    ASSERT_NE(root, nullptr);
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    // The length is passed along because binary data can hold zero bytes, where a string built
    // from the pointer alone would end.
    write_text(to, std::string(bin, length));
    plist_to_bin_free(bin);
    plist_free(root);
}

TEST(Preferences, ValuesReadAsTheOneLineTextsAReaderPrintsForThem)
{
    TempDir dir;
    write_text(dir / "prefs.plist", k_xml);
    write_binary_copy(dir / "prefs.plist", dir / "binary.plist");
    struct Case {
        const char* key;
        const char* text;
    };
    // An array has no text form, so `list` gives the same empty text as `absent`; a caller can't
    // tell the two apart.
    const Case cases[] = {
        {"AgSdkPluginLoader_installedPluginPaths", "{\n[\"/Users/me/Levelora.lrplugin\"] = true,\n}"},
        {"libraryToLoad20", "/Users/me/Pictures/Lightroom/Catalog.lrcat"},
        {"count", "42"},
        {"flag", "true"},
        {"ratio", "1.5"},
        {"list", ""},
        {"absent", ""},
    };
    for (const char* file : {"prefs.plist", "binary.plist"}) {
        for (const auto& c : cases) {
            EXPECT_EQ(platform::read_preference_text(dir / file, c.key), c.text) << file << " " << c.key;
        }
    }
}

TEST(Preferences, AFileThatCannotBeReadOrParsedGivesTheEmptyText)
{
    TempDir dir;
    write_text(dir / "broken.plist", "<plist><dict><key>libraryToLoad20</key><string>x");
    // This one parses, but its root is an array, so there is no dictionary to look the key up in.
    write_text(dir / "array.plist", "<plist version=\"1.0\"><array><string>x</string></array></plist>");
    EXPECT_EQ(platform::read_preference_text(dir / "missing.plist", "libraryToLoad20"), "");
    EXPECT_EQ(platform::read_preference_text(dir / "broken.plist", "libraryToLoad20"), "");
    EXPECT_EQ(platform::read_preference_text(dir / "array.plist", "libraryToLoad20"), "");
    EXPECT_EQ(platform::read_preference_text(dir.path(), "libraryToLoad20"), "");
}

} // namespace
