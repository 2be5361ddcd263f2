/*
 * Checks how memory cards and iPhones are found, how their coming and going is announced, and how
 * a card is ejected. Cards are plain folders made under the test app's two mount roots, and the
 * tests call the watcher's pass() by hand and read the recorded events. Ejecting looks the card's
 * folder up in a mount table to get its device, then runs udisksctl to unmount and power off. Here
 * the table, the device tree and udisksctl are files in a temporary folder, so no real disk is
 * touched.
 */
#include "services/app/app.hpp"
#include "services/scan/volumes.hpp"
#include "support/iphone_stand_in.hpp"
#include "support/test_app.hpp"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testing_support::IPhoneStandIn;
using testing_support::read_text;
using testing_support::RecordedEvent;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

// Shared base for the card tests. The mount roots don't exist until card() first makes a folder in
// them, which is the state that the missing roots test relies on.
class Volumes : public testing::Test {
  protected:
    TestApp app;
    fs::path media = app->paths().mount_roots.at(0);
    fs::path run_media = app->paths().mount_roots.at(1);

    fs::path card(const fs::path& root, const std::string& name)
    {
        fs::create_directories(root / name / "DCIM");
        return root / name;
    }

    // Returns all events since the app was made, not just the new ones, so later checks skip the
    // entries they have already seen.
    std::vector<std::string> events()
    {
        std::vector<std::string> out;
        for (const auto& e : app.shell.events()) {
            out.push_back(e.name + " " + e.payload.dump());
        }
        return out;
    }
};

TEST_F(Volumes, ACardIsAVisibleFolderHoldingDcim)
{
    card(media, "EOS_DIGITAL");
    fs::create_directories(media / "NO_DCIM" / "PRIVATE");
    // DCIM is an ordinary file here and the folder is still listed: the name has to exist, but it
    // need not be a folder.
    write_text(media / "DCIM_IS_A_FILE" / "DCIM", "");
    card(media, ".hidden");
    card(media, "Recovery");
    card(media, "macintosh hd"); // only the exact system names are left out
    write_text(media / "plain-file", "");
    TempDir elsewhere;
    // The target lies outside the mount roots, so it can be found only through the link. The card
    // is then listed under the link's path, not the target's, and a link that leads nowhere is
    // skipped.
    fs::create_directories(elsewhere / "linked" / "DCIM");
    fs::create_symlink(elsewhere / "linked", media / "LINKED");
    fs::create_symlink(elsewhere / "nowhere", media / "DANGLING");
    card(run_media, "SONY");

    auto cards = services::volumes::list_cards(*app);
    // Folders within a root come in no fixed order, so those are sorted before comparing. The last
    // entry is kept apart because it belongs to the second root.
    std::vector<std::string> under_media(cards.begin(), cards.end() - 1);
    std::sort(under_media.begin(), under_media.end());
    EXPECT_THAT(under_media,
                testing::ElementsAre((media / "DCIM_IS_A_FILE").string(), (media / "EOS_DIGITAL").string(),
                                     (media / "LINKED").string(), (media / "macintosh hd").string()));
    EXPECT_EQ(cards.back(), (run_media / "SONY").string()); // root by root
}

TEST_F(Volumes, MissingMountRootsListNothing)
{
    EXPECT_TRUE(services::volumes::list_cards(*app).empty());
}

TEST_F(Volumes, TheWatcherReportsWhatCameAndWent)
{
    card(media, "ALREADY");
    // start() notes the cards already present, and each pass() reports the difference from the one
    // before.
    services::volumes::VolumeWatcher watcher(*app);
    watcher.start();
    watcher.pass();
    EXPECT_TRUE(events().empty()); // a card mounted before start is not announced

    card(media, "NEW");
    watcher.pass();
    EXPECT_THAT(events(), testing::ElementsAre("volume:detected {\"name\":\"NEW\",\"path\":\"" +
                                               (media / "NEW").string() + "\"}"));

    // A rename looks like one card leaving and another arriving, so with the deletion this pass
    // adds three events to the first. Their order within a pass is left open.
    fs::rename(media / "NEW", media / "RENAMED");
    fs::remove_all(media / "ALREADY");
    watcher.pass();
    auto seen = events();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(seen.begin() + 1, seen.end()),
                testing::UnorderedElementsAre("volume:removed {\"name\":\"NEW\"}",
                                              "volume:removed {\"name\":\"ALREADY\"}",
                                              "volume:detected {\"name\":\"RENAMED\",\"path\":\"" +
                                                  (media / "RENAMED").string() + "\"}"));

    watcher.pass();
    EXPECT_EQ(events().size(), 4u);
}

TEST_F(Volumes, TheWatcherFollowsIPhonesByUdid)
{
    IPhoneStandIn phones(app);
    // Both phones get the same name on purpose. Only the UDID in the path tells them apart, so the
    // second is still announced as new.
    phones.attach("00008110-AAAA", "Sam's iPhone");
    services::volumes::VolumeWatcher watcher(*app);
    watcher.start();
    EXPECT_TRUE(events().empty());
    watcher.pass(); // an iPhone attached at start is announced on the first pass
    phones.attach("00008030-BBBB", "Sam's iPhone");
    watcher.pass();
    phones.detach("00008110-AAAA");
    watcher.pass();
    EXPECT_THAT(events(), testing::ElementsAre(
                              R"(volume:detected {"name":"Sam's iPhone","path":"iphone:00008110-AAAA"})",
                              R"(volume:detected {"name":"Sam's iPhone","path":"iphone:00008030-BBBB"})",
                              R"(volume:removed {"name":"Sam's iPhone"})"));

    // A helper that fails makes every iPhone count as gone, and back on the next good pass.
    phones.replace_helper("not json");
    watcher.pass();
    // The link can't be made while a file has that path, so the broken helper is removed first.
    // The phone with the BBBB id is still attached and is therefore announced again.
    fs::remove(phones.helper_path());
    fs::create_symlink(fs::path(PALOMEX_SOURCE_DIR) / "resources" / "iphone-helper.py", phones.helper_path());
    watcher.pass();
    auto seen = events();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[3], R"(volume:removed {"name":"Sam's iPhone"})");
    EXPECT_EQ(seen[4], R"(volume:detected {"name":"Sam's iPhone","path":"iphone:00008030-BBBB"})");
}

// ---- eject -------------------------------------------------------------------------------

class Eject : public Volumes {
  protected:
    void SetUp() override
    {
        // Eject finds its tool and system files through this shared state, so changing the paths
        // here sends it to the temporary folder.
        auto& tools = app->state<services::volumes::EjectTools>();
        tools.udisksctl = (bin / "udisksctl").string();
        tools.mount_table = bin / "mountinfo";
        tools.block_classes = bin / "sys" / "class" / "block";
        card(media, "EOS_DIGITAL");
        mount("/dev/sdz1", media / "EOS_DIGITAL");
        stand_in_udisksctl("", "", 0, 0);
    }

    // A mount table line for the device at the path (spaces written as mount tables write them).
    void mount(const std::string& device, const fs::path& at)
    {
        std::string point = at.string();
        std::string escaped;
        for (char c : point) {
            // Fields in a mount table are split at spaces, so a raw space would cut the path in
            // two: "MY CARD" has to be written as "MY\040CARD".
            escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
        }
        // Lines are gathered in the table and the whole file is written again, so cards mounted
        // earlier stay in it.
        table += "36 35 98:0 / " + escaped + " rw,nosuid shared:1 - vfat " + device + " rw\n";
        write_text(bin / "mountinfo", table);
    }

    // A udisksctl that records its arguments; unmount answers with the outputs and status,
    // power-off with its own status.
    void stand_in_udisksctl(const std::string& out, const std::string& err, int unmount_status,
                            int power_off_status)
    {
        // The answers are kept in files that the script prints, so they may hold quotes or line
        // breaks without any shell escaping. Calling this again changes the answers but keeps the
        // list of calls.
        write_text(bin / "out", out);
        write_text(bin / "err", err);
        write_text(bin / "udisksctl", "#!/bin/sh\necho \"$@\" >> '" + (bin / "calls").string() +
                                          "'\n"
                                          "case \"$1\" in\n"
                                          "  unmount) cat '" +
                                          (bin / "out").string() + "'; cat '" + (bin / "err").string() +
                                          "' >&2; exit " + std::to_string(unmount_status) +
                                          ";;\n"
                                          "  power-off) exit " +
                                          std::to_string(power_off_status) +
                                          ";;\n"
                                          "esac\n");
        // A newly written text file can't be run until it is given execute permission.
        fs::permissions(bin / "udisksctl", fs::perms::owner_all);
    }

    // The first run of the script creates this file, so empty text means that udisksctl was never
    // started.
    std::string calls() { return fs::exists(bin / "calls") ? read_text(bin / "calls") : ""; }

    std::string eject(const std::string& path)
    {
        auto result = services::volumes::eject_card(*app, path);
        return result ? "ejected" : result.error();
    }

    // The order matters: members are set up as declared, and bin takes its path from bin_dir.
    TempDir bin_dir;
    fs::path bin = bin_dir.path();
    std::string table;
};

TEST_F(Eject, UnmountsThenPowersOff)
{
    // This test makes no device tree, so the power-off falls back to the mounted device itself,
    // /dev/sdz1.
    EXPECT_EQ(eject((media / "EOS_DIGITAL").string()), "ejected");
    EXPECT_EQ(calls(), "unmount -b /dev/sdz1 --no-user-interaction\n"
                       "power-off -b /dev/sdz1 --no-user-interaction\n");
}

TEST_F(Eject, PowersOffThePartitionsWholeDisk)
{
    // Laid out as in Linux sysfs, where the class entry is a link and a partition's folder sits
    // inside its disk's folder. Following the link from sdz1 and going up one level gives sdz.
    auto devices = bin / "sys" / "devices" / "usb1" / "sdz";
    write_text(devices / "sdz1" / "partition", "1\n");
    fs::create_directories(bin / "sys" / "class" / "block");
    fs::create_symlink(devices / "sdz1", bin / "sys" / "class" / "block" / "sdz1");
    EXPECT_EQ(eject((media / "EOS_DIGITAL").string()), "ejected");
    EXPECT_THAT(calls(), testing::HasSubstr("power-off -b /dev/sdz --no-user-interaction\n"));
}

TEST_F(Eject, TakesTheCardPathWrittenAnyWay)
{
    card(media, "MY CARD");
    mount("/dev/sdy1", media / "MY CARD");
    // A trailing slash, doubled slashes and "." steps must all lead to the same card. The first
    // two paths name one card, which can be ejected twice because the script never changes the
    // mount table.
    for (const auto& path : {media.string() + "/EOS_DIGITAL/", media.string() + "//./EOS_DIGITAL",
                             media.string() + "/MY CARD"}) {
        EXPECT_EQ(eject(path), "ejected") << path;
    }
    EXPECT_THAT(calls(), testing::HasSubstr("unmount -b /dev/sdy1"));
}

TEST_F(Eject, RefusesAnythingButACardWithoutRunningUdisksctl)
{
    const std::string not_a_card = "That isn't a card this app can eject";
    const std::string iphone = "An iPhone isn't a mounted disk. Unplug it instead.";
    struct Case {
        std::string path;
        std::string sentence;
    };
    // The colon is what marks an iPhone, even with no id after it. A card must be a direct child
    // of a mount root once ".." is worked out, so DCIM inside a card is refused, and so is a
    // folder whose path merely begins with the same letters, as in the root's name with a 2 added.
    const Case cases[] = {
        {"iphone:", iphone},
        {"iphone:00008110-AAAA", iphone},
        {"iphone", not_a_card},
        {"EOS_DIGITAL", not_a_card},
        {media.string(), not_a_card},
        {media.string() + "/..", not_a_card},
        {media.string() + "/../user", not_a_card},
        {media.string() + "/EOS_DIGITAL/DCIM", not_a_card},
        {media.string() + "/EOS_DIGITAL/..", not_a_card},
        {media.string() + "2/EOS_DIGITAL", not_a_card},
        {"/dev/sdz1", not_a_card},
        {media.string() + "/NOT_MOUNTED", not_a_card},
        {"", not_a_card},
    };
    // This one is a proper card folder, but it has no line in the mount table and so no device to
    // eject.
    card(media, "NOT_MOUNTED");
    for (const auto& c : cases) {
        EXPECT_EQ(eject(c.path), c.sentence) << c.path;
    }
    EXPECT_EQ(calls(), "");
}

TEST_F(Eject, GivesUdisksctlsOwnWordsWhenItFails)
{
    struct Case {
        std::string out;
        std::string err;
        std::string sentence;
    };
    // Normal output comes first, trimmed, then the error output if the first is blank, and a fixed
    // sentence if both are.
    const Case cases[] = {
        {"  Device is busy\n", "Error unmounting\n", "Device is busy"},
        {"\n", "Error unmounting /dev/sdz1: target is busy\n", "Error unmounting /dev/sdz1: target is busy"},
        {" ", "\n", "Couldn't eject the card. Something may still be reading it."},
    };
    for (const auto& c : cases) {
        stand_in_udisksctl(c.out, c.err, 1, 0);
        EXPECT_EQ(eject((media / "EOS_DIGITAL").string()), c.sentence);
    }
    // This has to come before the successful eject below, which adds a power-off to the same list
    // of calls.
    EXPECT_THAT(calls(), testing::Not(testing::HasSubstr("power-off"))); // nothing after a failed unmount

    // Unmounted is ejected, even where the reader cannot power off.
    stand_in_udisksctl("", "", 0, 1);
    EXPECT_EQ(eject((media / "EOS_DIGITAL").string()), "ejected");

    // The path is read again for each eject, so this takes effect at once. The system's own reason
    // for the failed start ends the message.
    app->state<services::volumes::EjectTools>().udisksctl = (bin / "missing-udisksctl").string();
    EXPECT_EQ(eject((media / "EOS_DIGITAL").string()), "Couldn't run udisksctl: No such file or directory");
}

} // namespace
