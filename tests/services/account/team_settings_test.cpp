/*
 * Checks how a team's settings are fetched, parsed, cleaned up and turned into editing options.
 * Some tests call read_settings_reply on JSON text to pin the rules for folders, white balance and
 * malformed input. Others register an answer with a fake service and call editing_options, which
 * uses the stored key and gives the JSON compared here. The HTTP status is judged before the body,
 * and a 404 counts as a team without settings, not as a failure.
 */
#include "services/account/team_settings.hpp"
#include "services/app/config_store.hpp"
#include "support/fake_service.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace team = services::team_settings;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::TestApp;

namespace {

constexpr const char* k_settings = "/api/desktop/settings";

struct TeamSettingsTest : ::testing::Test {
    // Needed first: the app below is constructed with this service's origin.
    FakeService fake;
    TestApp t{fake.origin()};

    void SetUp() override { services::config_store::set_api_key(*t, "team-key"); }

    // Registers the answer and asks at once. Later calls in a test replace the answer for the same
    // route, which lets a loop walk through several replies.
    util::Result<util::Json> options_for(FakeAnswer answer)
    {
        fake.answer("GET", k_settings, std::move(answer));
        return team::editing_options(*t);
    }
};

TEST_F(TeamSettingsTest, EditingOptionsAsksWithTheKeyAndCleansTheEditors)
{
    auto options = options_for(FakeAnswer::text(200, R"({
        "editors": [
            {"id": "e1", "name": "", "send_path": "  /Send/One ", "incoming_path": "\u00a0/In/One\t", "rate": 5},
            {"id": "   ", "name": "Ghost"},
            {"id": " e3 ", "name": " \u3000 ", "send_path": "/Send/Three"}
        ],
        "default_routes": {"interior": {"kind": "editor", "editor_id": "e1", "checklist": 2}},
        "editor_send_path": "/Team/Send", "editor_return_path": null,
        "wb_warm_mired": 12.5, "unknown": {}
    })"));
    ASSERT_TRUE(options) << options.error();
    // Lanes without a route are filled in as "here", and the first editor's folder wins over
    // "/Team/Send".
    EXPECT_EQ(
        util::dump_json(*options),
        R"({"available":true,"editors":[)"
        R"({"id":"e1","name":"Editor 1","send_path":"/Send/One","incoming_path":"/In/One"},)"
        R"({"id":" e3 ","name":"Editor 2","send_path":"/Send/Three","incoming_path":""}],)"
        R"("defaultRoutes":{"aerial":{"kind":"here"},"interior":{"kind":"editor","editor_id":"e1","checklist":2},"exterior":{"kind":"here"}},)"
        R"("sendPath":"/Send/One","returnPath":"/In/One"})");
    auto seen = fake.requests_to("GET", k_settings);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("x-api-key"), "team-key");
    EXPECT_EQ(seen[0].query, "");
    EXPECT_EQ(seen[0].body, "");
}

TEST(TeamSettings, FoldersComeFromTheFirstEditorOrTheTeam)
{
    struct Case {
        const char* reply;
        std::optional<std::string> send;
        std::optional<std::string> ret;
    };
    // In the first case the first editor's send path is blank, so the team's path is used, not the
    // second editor's "/B". A blank team path counts as none, and a dropped editor's folder is not
    // considered.
    const Case cases[] = {
        {R"({"editors":[{"id":"a","name":"A","send_path":"  "},{"id":"b","name":"B","send_path":"/B"}],
             "editor_send_path":" /Team ","editor_return_path":"/Back"})",
         "/Team", "/Back"},
        {R"({"editor_send_path":"/Team","editor_return_path":"  "})", "/Team", std::nullopt},
        {R"({"editors":[]})", std::nullopt, std::nullopt},
        {R"({"editors":[{"id":" ","name":"x","send_path":"/Dropped"}],"editor_send_path":null})",
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = team::read_settings_reply(c.reply);
        ASSERT_TRUE(s) << c.reply << ": " << s.error();
        EXPECT_EQ(s->send_path, c.send) << c.reply;
        EXPECT_EQ(s->return_path, c.ret) << c.reply;
    }
}

TEST(TeamSettings, WhiteBalanceCorrectionsAreLimited)
{
    struct Case {
        const char* reply;
        std::optional<float> warm;
        std::optional<float> tint;
    };
    // Warmth is held to ±40 and tint to ±25, so 55 becomes 40 and -25.5 becomes -25. Null or
    // missing stays empty instead of turning into 0. The values are exact in a float, so plain
    // equality works.
    const Case cases[] = {
        {R"({"wb_warm_mired":55,"wb_magenta_tint":30})", 40.0F, 25.0F},
        {R"({"wb_warm_mired":-100,"wb_magenta_tint":-25.5})", -40.0F, -25.0F},
        {R"({"wb_warm_mired":-3.25,"wb_magenta_tint":7})", -3.25F, 7.0F},
        {R"({"wb_warm_mired":null})", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = team::read_settings_reply(c.reply);
        ASSERT_TRUE(s) << c.reply;
        EXPECT_EQ(s->wb_warm_mired, c.warm) << c.reply;
        EXPECT_EQ(s->wb_magenta_tint, c.tint) << c.reply;
    }
}

TEST(TeamSettings, BrokenRepliesFailWithTheReadersExplanation)
{
    // The second field is a fragment the error must contain, so the rest of the wording is free to
    // change.
    struct Case {
        const char* reply;
        const char* names;
    };
    // Null is refused for the editor list, an editor's fields and a single route, though the
    // team's own paths accept it. A route to an editor must say which one. The stray comma sits on
    // the third line of its text, and the error has to say so.
    const Case cases[] = {
        {R"({"editors":null})", "editors"},
        {R"({"editors":[{"id":"a"}]})", "name"},
        {R"({"editors":[{"id":"a","name":null}]})", "name"},
        {R"({"editors":[{"id":"a","name":"A","send_path":null}]})", "send_path"},
        {R"({"editors":[{"id":1,"name":"A"}]})", "id"},
        {R"({"default_routes":{"aerial":null}})", "default_routes"},
        {R"({"default_routes":{"aerial":{"kind":"editor"}}})", "editor_id"},
        {R"({"wb_warm_mired":"warm"})", "wb_warm_mired"},
        {R"({"editor_send_path":5})", "editor_send_path"},
        {R"({"editors":[],"editors":[]})", "duplicate"},
        {"{\n  \"editors\": [\n    {\"id\": \"a\",}\n  ]\n}", "line 3"},
        {R"([])", "expected"},
    };
    for (const auto& c : cases) {
        auto s = team::read_settings_reply(c.reply);
        ASSERT_FALSE(s) << c.reply;
        EXPECT_NE(s.error().find(c.names), std::string::npos) << c.reply << " -> " << s.error();
    }
}

TEST_F(TeamSettingsTest, StatusesDecideBeforeTheBody)
{
    // The body isn't JSON, so success here shows that a 404 is settled without parsing it.
    auto none = options_for(FakeAnswer::text(404, "not json at all"));
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(util::dump_json(*none),
              R"({"available":false,"editors":[],"defaultRoutes":null,"sendPath":null,"returnPath":null})");
    struct Case {
        FakeAnswer answer;
        std::string failure;
    };
    // The reply's own error text is left out of the sentence, and a code without a standard name
    // gets a placeholder.
    const Case cases[] = {
        {FakeAnswer::json(401, {{"error", "x"}}), "settings returned 401 Unauthorized"},
        {FakeAnswer::text(500, ""), "settings returned 500 Internal Server Error"},
        {FakeAnswer::text(599, ""), "settings returned 599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        auto failed = options_for(c.answer);
        ASSERT_FALSE(failed) << c.failure;
        EXPECT_EQ(failed.error(), c.failure);
    }
    // Same empty options as for the 404, except that available is true: settings exist but set
    // nothing.
    auto present = options_for(FakeAnswer::json(200, {{"default_routes", nullptr}}));
    ASSERT_TRUE(present);
    EXPECT_EQ(util::dump_json(*present),
              R"({"available":true,"editors":[],"defaultRoutes":null,"sendPath":null,"returnPath":null})");
}

TEST_F(TeamSettingsTest, WithoutAKeyNothingIsAsked)
{
    services::config_store::set_api_key(*t, "");
    auto failed = team::editing_options(*t);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "not signed in");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(TeamSettingsTest, TransportFailuresAreTheClientsOwnWords)
{
    FakeAnswer cut = FakeAnswer::json(200, {{"editors", util::Json::array()}});
    cut.drop_body = true;
    auto read = options_for(cut);
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().empty());
    // Unlike the booking provider's sentences, these carry no prefix of their own.
    EXPECT_FALSE(read.error().starts_with("Read error")) << read.error();

    TestApp offline;
    // The key is passed directly, so this app needs none stored to get as far as the connection.
    auto sent = team::fetch_team_settings(*offline, "k");
    ASSERT_FALSE(sent);
    EXPECT_FALSE(sent.error().starts_with("Network error")) << sent.error();
}

} // namespace
