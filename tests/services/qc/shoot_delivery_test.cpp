// Delivering a shoot through the fake service.
#include "services/app/config_store.hpp"
#include "services/qc/shoot_delivery.hpp"
#include "support/desktop_stand_ins.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using services::photo_qc::DeliverResult;
using testing_support::FakeAnswer;
using testing_support::TestApp;

namespace services::photo_qc {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DeliverResult. A failed comparison then shows the result as JSON.
void PrintTo(const DeliverResult& result, std::ostream* out)
{
    *out << to_json(result).dump();
}
} // namespace services::photo_qc

namespace {

// The id in this path must match the "b-1" that the fixture's deliver() passes, or the prepared
// answers would belong to another address.
constexpr const char* k_deliver_path = "/api/desktop/bookings/b-1/deliver";

// Runs deliveries against a fake service with the desktop's opener replaced by one that records
// its calls.
class ShootDelivery : public testing::Test {
  protected:
    // A key has to be stored before any delivery, since without one deliver_shoot fails before it
    // sends a request.
    ShootDelivery() { services::config_store::set_api_key(*t, "key-1"); }

    util::Result<DeliverResult> deliver(std::optional<fs::path> to_folder = std::nullopt,
                                        std::optional<std::uint32_t> expected = 45, bool pay = true)
    {
        return services::photo_qc::deliver_shoot(*t, "b-1", expected, pay, to_folder);
    }

    testing_support::FakeService fake;
    TestApp t{fake.origin()};
    testing_support::DesktopStandIns desktop{t};
    testing_support::TempDir exported;
};

// Builds an expected result in which whatever is left out is nullopt. A waiting value that is
// present, even without a reason in it, marks a wait; nullopt means the service did not ask for
// one.
DeliverResult result(bool delivered, bool aryeo, std::optional<std::uint32_t> photos = std::nullopt,
                     std::optional<std::string> warning = std::nullopt,
                     std::optional<std::string> waiting = std::nullopt)
{
    return DeliverResult{delivered, aryeo, photos, std::move(warning), std::move(waiting)};
}

// Waiting is decided first, before the status and the other keys: a 409 with waiting true is a
// result and not an error, and delivered and photos beside it are ignored. Otherwise a refusing
// status gives an error, while a 200 whose body can't be read gives a result with nothing
// delivered.
TEST_F(ShootDelivery, TheRepliesReadAsTheServiceMeantThem)
{
    struct Case {
        const char* name;
        int status;
        std::string body;
        // Holds either outcome, a result or an error text, so one comparison covers both. Photos
        // must be a whole number that is not negative: 12.0 and -3 are dropped, while 4294967297
        // keeps its low 32 bits and becomes 1.
        util::Result<DeliverResult> expected;
    };
    const Case cases[] = {
        {"delivered", 200, R"({"delivered":true,"photos":45,"warning":"2 photos had no stars"})",
         result(true, false, 45, "2 photos had no stars")},
        {"waiting with a reason, whatever the status", 409,
         R"({"waiting":true,"error":"Photos still uploading"})",
         result(false, false, std::nullopt, std::nullopt, "Photos still uploading")},
        // A wait the service gives no reason for is still a wait, not a delivery.
        {"waiting beside other keys, without a reason", 200,
         R"({"waiting":true,"delivered":true,"photos":3})",
         result(false, false, std::nullopt, std::nullopt, "")},
        {"waiting with a reason that is no text", 202, R"({"waiting":true,"error":7})",
         result(false, false, std::nullopt, std::nullopt, "")},
        {"waiting that is not true", 200, R"({"waiting":"yes","delivered":true})", result(true, false)},
        {"an empty body", 200, "", result(false, false)},
        {"a body that is no JSON", 200, "<html>", result(false, false)},
        {"booleans only when true", 200, R"({"delivered":1,"aryeo":"true","warning":7})",
         result(false, false)},
        {"photos 12", 200, R"({"delivered":true,"photos":12})", result(true, false, 12)},
        {"photos 12.0", 200, R"({"delivered":true,"photos":12.0})", result(true, false)},
        {"photos -3", 200, R"({"delivered":true,"photos":-3})", result(true, false)},
        {"photos past 32 bits keep their low bits", 200, R"({"delivered":true,"photos":4294967297})",
         result(true, false, 1)},
        {"a refusal with its reason", 400, R"({"error":"The booking isn't paid for"})",
         util::fail("The booking isn't paid for")},
        {"a refusal with its reason as sent", 409, R"({"error":"  Not paid  "})", util::fail("  Not paid  ")},
        // A blank reason tells the user nothing: the status does.
        {"a refusal with an empty reason", 422, R"({"error":""})",
         util::fail("Deliver returned 422 Unprocessable Entity")},
        {"a refusal with a blank reason", 500, R"({"error":" \n "})",
         util::fail("Deliver returned 500 Internal Server Error")},
        {"a refusal without a reason", 404, "", util::fail("Deliver returned 404 Not Found")},
        {"a reason that is no text", 502, R"({"error":{"code":1}})",
         util::fail("Deliver returned 502 Bad Gateway")},
        // Read by the one strict reader: nesting past its depth, or a key given twice, is no JSON.
        {"nested too deep", 200,
         R"({"delivered":true,"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
         result(false, false)},
        {"a key given twice", 200, R"({"delivered":true,"delivered":true})", result(false, false)},
        // A reply past its size cap is not read at all, however well formed.
        {"larger than a delivery reply can be", 200,
         R"({"delivered":true,"warning":")" + std::string(2 << 20, 'w') + "\"}", result(false, false)},
        {"a refusal larger than that", 400, R"({"error":")" + std::string(2 << 20, 'e') + "\"}",
         util::fail("Deliver returned 400 Bad Request")},
    };
    // The answer is set anew before each delivery, so all cases share one fixture and one path.
    for (const auto& c : cases) {
        fake.answer("POST", k_deliver_path, FakeAnswer::text(c.status, c.body, "application/json"));
        EXPECT_EQ(deliver(), c.expected) << c.name;
    }
    // Nothing went through the delivery platform, so nothing was opened.
    EXPECT_TRUE(desktop.opener.calls().empty());
}

// The page comes first and the folder second, and both need the platform flag without a wait. The
// folder must also be an absolute path that exists; a missing page does not hold it back.
TEST_F(ShootDelivery, ADeliveryThroughThePlatformOpensItsPageAndThenTheFolder)
{
    // This path is never created, so it is absolute but leads nowhere.
    fs::path missing = exported.path() / "gone";
    struct Case {
        const char* name;
        util::Json reply;
        std::optional<fs::path> folder;
        // The opener's calls in the order expected. The cases with a refused address pass no
        // folder, so an empty list there speaks for the address alone.
        std::vector<std::string> opened;
    };
    const Case cases[] = {
        {"page and folder",
         {{"aryeo", true}, {"url", "https://deliver.example/p/12"}},
         exported.path(),
         {"open https://deliver.example/p/12", "open " + exported.path().string()}},
        {"no page", {{"aryeo", true}}, exported.path(), {"open " + exported.path().string()}},
        {"a folder that is not there",
         {{"aryeo", true}, {"url", "https://deliver.example/p/12"}},
         missing,
         {"open https://deliver.example/p/12"}},
        {"a relative folder", {{"aryeo", true}}, fs::path("Export"), {}},
        {"not through the platform",
         {{"delivered", true}, {"url", "https://deliver.example/p/12"}},
         exported.path(),
         {}},
        {"waiting",
         {{"waiting", true}, {"aryeo", true}, {"url", "https://deliver.example/p/12"}},
         exported.path(),
         {}},
        // The service names what is opened, so only a web page of some host is.
        {"a file address", {{"aryeo", true}, {"url", "file:///etc/passwd"}}, std::nullopt, {}},
        {"a path", {{"aryeo", true}, {"url", "/etc/passwd"}}, std::nullopt, {}},
        {"an option", {{"aryeo", true}, {"url", "--help https://deliver.example"}}, std::nullopt, {}},
        {"plain http", {{"aryeo", true}, {"url", "http://deliver.example/p/12"}}, std::nullopt, {}},
        {"no host", {{"aryeo", true}, {"url", "https://"}}, std::nullopt, {}},
        {"a path where the host should be",
         {{"aryeo", true}, {"url", "https:///etc/passwd"}},
         std::nullopt,
         {}},
        {"a line break",
         {{"aryeo", true}, {"url", "https://deliver.example/p/12\n--new-window"}},
         std::nullopt,
         {}},
        {"a tab in the host", {{"aryeo", true}, {"url", "https://deliver\t.example/p/12"}}, std::nullopt, {}},
        {"a user before the host",
         {{"aryeo", true}, {"url", "https://a@deliver.example/p"}},
         std::nullopt,
         {}},
        {"a host that is no name",
         {{"aryeo", true}, {"url", "https://deliver_example!/p"}},
         std::nullopt,
         {}},
        {"a page that is no text", {{"aryeo", true}, {"url", 12}}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // The opener keeps its calls from one case to the next, so only those past this count
        // belong to the current one. The first case adds two, and the second therefore compares
        // from index 2.
        std::size_t before = desktop.opener.calls().size();
        fake.answer("POST", k_deliver_path, FakeAnswer::json(200, c.reply));
        auto delivered = deliver(c.folder);
        // An address that is refused leaves the delivery itself a success, so every case here must
        // return a result.
        ASSERT_TRUE(delivered) << c.name;
        // Taken once into a local, because both iterators below must come from the same container.
        auto calls = desktop.opener.calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
                  c.opened)
            << c.name;
    }
}

TEST_F(ShootDelivery, WhatTheDesktopMakesOfThePageIsNotTheDeliverysOutcome)
{
    // Makes the opener report an error for what it is asked to open.
    desktop.opener.failure = "xdg-open: No such file or directory";
    fake.answer("POST", k_deliver_path,
                FakeAnswer::json(200, {{"aryeo", true}, {"url", "https://deliver.example/p/12"}}));
    EXPECT_EQ(deliver(exported.path()), result(false, true));
    // Two calls show that the folder is still tried after the page failed to open.
    EXPECT_EQ(desktop.opener.calls().size(), 2u);
}

TEST_F(ShootDelivery, TheRequestCarriesTheKeyTheCountAndThePaymentChoiceUnderACleanedId)
{
    fake.answer("POST", "/api/desktop/bookings/b-1/deliver", FakeAnswer::json(200, {{"delivered", true}}));
    ASSERT_TRUE(deliver(std::nullopt, 45, true));
    // Spaces, the slash and the dots are dropped from the id, which turns " b/-1.. " into "b-1",
    // so both requests arrive at the same path.
    ASSERT_TRUE(services::photo_qc::deliver_shoot(*t, " b/-1.. ", std::nullopt, false, std::nullopt));
    auto sent = fake.requests_to("POST", "/api/desktop/bookings/b-1/deliver");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("x-api-key"), "key-1");
    EXPECT_EQ(sent[0].body, R"({"expected":45,"requirePayment":true})");
    // An unknown count is sent as null and the key is not left out. The bodies are compared as
    // text, so the order of the keys counts too.
    EXPECT_EQ(sent[1].body, R"({"expected":null,"requirePayment":false})");
}

// The id is tried while the fixture's key is still stored, so that failure can only come from the
// id. The key is replaced afterwards for the second check.
TEST_F(ShootDelivery, NothingIsSentSignedOutOrForAnIdWithNothingLeft)
{
    // Only dropped characters: the request would go to ".../bookings//deliver".
    EXPECT_EQ(services::photo_qc::deliver_shoot(*t, "../ ?#", 1, true, std::nullopt),
              util::Result<DeliverResult>(util::fail("This shoot has no booking to deliver.")));
    services::config_store::set_api_key(*t, "");
    EXPECT_EQ(deliver(), util::Result<DeliverResult>(util::fail("Sign in to Palomex first.")));
    // Looks at both attempts together: each must have failed before anything reached the service.
    EXPECT_TRUE(fake.requests().empty());
}

TEST(ShootDeliveryTransport, AServiceThatCannotBeReachedFailsWithTheClientsDescription)
{
    TestApp nowhere("http://127.0.0.1:9");
    // Needed for the test to mean anything: the sign-in error is also a non-empty text without
    // "Deliver returned", so it would pass the checks below without a connection being tried.
    services::config_store::set_api_key(*nowhere, "key-1");
    auto refused = services::photo_qc::deliver_shoot(*nowhere, "b-1", 1, true, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    // That wording belongs to replies that came with a status, and here no reply arrived.
    EXPECT_EQ(refused.error().find("Deliver returned"), std::string::npos) << refused.error();
}

// Compares the dumped text, so both the order of the keys and the nulls are fixed: a value that is
// not known is written as null instead of being left out.
TEST(DeliverResultJson, EveryKeyIsWrittenInOrderWithNullsForWhatIsNotKnown)
{
    EXPECT_EQ(
        services::photo_qc::to_json(result(false, false, std::nullopt, std::nullopt, "Uploading")).dump(),
        R"({"delivered":false,"aryeo":false,"photos":null,"warning":null,"waiting":"Uploading"})");
    EXPECT_EQ(services::photo_qc::to_json(result(true, true, 3, "w")).dump(),
              R"({"delivered":true,"aryeo":true,"photos":3,"warning":"w","waiting":null})");
}

} // namespace
