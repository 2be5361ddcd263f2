// The thumbnail commands as the page calls them, with the ExifTool the application finds.
#include "commands/registry.hpp"
#include "commands/thumbnails.hpp"
#include "services/app/app_state.hpp"
#include "services/app/config_store.hpp"
#include "support/command_call.hpp"
#include "support/fake_service.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_app.hpp"
#include "util/process.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::TestApp;

namespace {

// Each test gets its own fake service, an application pointed at it and a registry holding the
// thumbnail commands alone. The tests go through call, which reaches a command by its name with
// JSON arguments, so the reading of the arguments is tested together with the work.
class ThumbnailCommands : public testing::Test {
  protected:
    ThumbnailCommands() { commands::register_thumbnails_commands(registry); }

    util::Result<util::Json> call(const std::string& name, util::Json args)
    {
        return testing_support::call_command(registry, *t, name, std::move(args));
    }

    // The order of these members matters: t is built from fake.origin(), so fake has to exist
    // first, and it is destroyed after the application that talks to it.
    testing_support::FakeService fake;
    TestApp t{fake.origin()};
    commands::Registry registry;
};

TEST_F(ThumbnailCommands, NamesAndModes)
{
    using commands::Mode;
    using Names = std::vector<std::pair<std::string, Mode>>;
    EXPECT_EQ(
        registry.names(),
        (Names{{"shoot_thumbs", Mode::task}, {"thumb_get", Mode::task}, {"thumb_prefetch", Mode::task}}));
}

TEST_F(ThumbnailCommands, ThumbGetAnswersTheBytesExifToolExtracts)
{
    TempDir card;
    testing_support::CaptureTags tags;
    tags.thumbnail = true;
    testing_support::make_photo(card / "IMG_0001.CR3", tags);
    services::ScannedPhoto photo;
    photo.path = (card / "IMG_0001.CR3").string();
    photo.name = "IMG_0001.CR3";
    // The key 4 is the index the page would send. Nothing is stored under 5, which the test uses
    // as the unknown photo.
    t->app_state().scanned_files.replace({{4, photo}});

    util::ProcessOptions exiftool;
    exiftool.program = "/usr/bin/exiftool";
    exiftool.args = {"-b", "-ThumbnailImage", photo.path};
    // The expected bytes come from a separate run of ExifTool on the same file. The check that its
    // output is not empty keeps the test from passing on two empty answers.
    auto extracted = util::run_process(exiftool);
    ASSERT_TRUE(extracted && extracted->success() && !extracted->out.empty());
    util::Json expected =
        util::bytes_value(std::vector<std::uint8_t>(extracted->out.begin(), extracted->out.end()));

    auto reply = call("thumb_get", {{"index", 4}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, expected);
    // An index without a scanned photo is answered with null, not with an error.
    EXPECT_EQ(call("thumb_get", {{"index", 5}}).value(), nullptr);

    // A prefetch fills the cache that thumb_get then answers from.
    t->app_state().preview_cache.replace({});
    // The cache was emptied just above, so the one entry counted next comes from this prefetch.
    // The unknown index 5 neither fails the call nor leaves an entry.
    EXPECT_EQ(call("thumb_prefetch", {{"indices", {4, 5}}}).value(), nullptr);
    EXPECT_EQ(t->app_state().preview_cache.snapshot().size(), 1u);
    // With the photo gone nothing can be extracted from it any more, so the same bytes can only
    // come from the cache.
    fs::remove(photo.path);
    EXPECT_EQ(call("thumb_get", {{"index", 4}}).value(), expected);
}

TEST_F(ThumbnailCommands, ShootThumbsAnswersTheServicesThumbnails)
{
    services::config_store::set_api_key(*t, "key-1");
    fake.keep_thumbnails({{"b1", "https://img.example/b1.jpg"}});
    // The service holds a thumbnail for b1 only. The reply leaves b2 out instead of giving it a
    // null.
    auto reply = call("shoot_thumbs", {{"bookingIds", {"b1", "b2"}}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (util::Json{{"b1", "https://img.example/b1.jpg"}}));
}

struct ThumbBadArgs {
    const char* command;
    util::Json args;
    const char* key;
};

TEST_F(ThumbnailCommands, OnlyTheArgumentsCanFailThem)
{
    // Numbers are not read out of strings, a negative index is refused, and one bad element, such
    // as the 2.5 after a good 1, spoils its whole list.
    const ThumbBadArgs cases[] = {
        {"thumb_get", {{"index", -1}}, "index"},
        {"thumb_get", {{"index", "3"}}, "index"},
        {"thumb_get", util::Json::object(), "index"},
        {"thumb_prefetch", {{"indices", 3}}, "indices"},
        {"thumb_prefetch", {{"indices", {1, 2.5}}}, "indices"},
        {"shoot_thumbs", {{"bookingIds", {"b1", 2}}}, "bookingIds"},
        {"shoot_thumbs", util::Json::object(), "bookingIds"},
    };
    for (const auto& c : cases) {
        auto reply = call(c.command, c.args);
        ASSERT_FALSE(reply) << c.command << " " << c.args;
        // Only the start of the message is fixed, up to the colon. The reason that follows may
        // change its wording.
        EXPECT_THAT(reply.error(), testing::StartsWith(fmt::format(
                                       "invalid args `{}` for command `{}`: ", c.key, c.command)));
    }
    // The list with b1 and 2 begins with a good id, yet no request goes out: the arguments are
    // checked in full before the service is asked.
    EXPECT_TRUE(fake.requests().empty());
}

} // namespace
