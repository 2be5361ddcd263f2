#include "commands/registry.hpp"
#include "commands/scan.hpp"
#include "services/scan/volumes.hpp"
#include "support/command_call.hpp"
#include "support/iphone_stand_in.hpp"
#include "support/test_app.hpp"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testing_support::IPhoneStandIn;
using testing_support::TempDir;
using testing_support::TestApp;

namespace {

class ScanCommands : public testing::Test {
  protected:
    ScanCommands() { commands::register_scan_commands(registry); }

    util::Result<util::Json> call(const std::string& name, util::Json args)
    {
        return testing_support::call_command(registry, *app, name, std::move(args));
    }

    TestApp app;
    commands::Registry registry;
};

TEST_F(ScanCommands, ListVolumesGivesCardsThenEachIPhoneOnce)
{
    auto media = app->paths().mount_roots.at(0);
    // The DCIM folder makes this directory look like a camera card.
    fs::create_directories(media / "EOS_DIGITAL" / "DCIM");
    IPhoneStandIn phones(app);
    // AAAA is reported twice, so three entries from the helper give two iPhones. With the one card
    // that makes a list of three.
    phones.replace_helper(
        R"([{"udid":"AAAA","name":"One"},{"udid":"BBBB","name":"Two"},{"udid":"AAAA","name":"One"}])");
    auto reply = call("list_volumes", util::Json::object());
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(reply->size(), 3u);
    EXPECT_EQ((*reply)[0], (media / "EOS_DIGITAL").string());
    // The card must come first, but the order of the iPhones among themselves is left open.
    EXPECT_THAT(std::vector<std::string>({(*reply)[1], (*reply)[2]}),
                testing::UnorderedElementsAre("iphone:AAAA", "iphone:BBBB"));

    phones.replace_helper("", 1); // the iPhone part never fails the command
    EXPECT_EQ(call("list_volumes", util::Json::object()).value(),
              util::Json::array({(media / "EOS_DIGITAL").string()}));
}

// Covers three outcomes: an iPhone path gets a sentence for the user, a missing path a decoding
// error, and an unmounted card null.
TEST_F(ScanCommands, EjectVolumeAnswersNullOrTheSentence)
{
    auto iphone = call("eject_volume", {{"path", "iphone:AAAA"}});
    ASSERT_FALSE(iphone);
    EXPECT_EQ(iphone.error(), "An iPhone isn't a mounted disk. Unplug it instead.");

    auto missing = call("eject_volume", util::Json::object());
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), testing::StartsWith("invalid args `path` for command `eject_volume`"));

    // A card that the stand-in udisksctl unmounts.
    TempDir bin;
    auto media = app->paths().mount_roots.at(0);
    fs::create_directories(media / "CARD" / "DCIM");
    // One line in the layout of Linux's mountinfo: the fifth field is the mount point and the
    // device follows the file system type after the dash. It ties the card's folder to /dev/sdz1.
    testing_support::write_text(bin / "mountinfo",
                                "36 35 98:0 / " + (media / "CARD").string() + " rw - vfat /dev/sdz1 rw\n");
    // The script succeeds whatever it is asked, so no real disk is involved.
    testing_support::write_text(bin / "udisksctl", "#!/bin/sh\nexit 0\n");
    // A newly written file has no execute permission, and without it the script could not be
    // started.
    fs::permissions(bin / "udisksctl", fs::perms::owner_all);
    // A reference into the application's state: setting the two paths here is what makes the next
    // call use the script and the table above.
    auto& tools = app->state<services::volumes::EjectTools>();
    tools.udisksctl = (bin / "udisksctl").string();
    tools.mount_table = bin / "mountinfo";
    auto ejected = call("eject_volume", {{"path", (media / "CARD").string()}});
    ASSERT_TRUE(ejected) << ejected.error();
    EXPECT_TRUE(ejected->is_null());
}

} // namespace
