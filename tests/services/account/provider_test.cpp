/*
 * Drives the booking provider against a fake service and checks the request sent, the bookings
 * kept, the failures reported and the traces left on disk and in the folder cache. Data runs from
 * a registered JSON answer through fetch_bookings, which takes its key as an argument, to
 * bookings_for_times and shoots_list, which use the key stored in the app's configuration. Tests
 * therefore set the stored key and the answer before they call. Failures are checked both as
 * sentences and as kinds, since different readers depend on each.
 */
#include "services/account/provider.hpp"
#include "services/app/app_state.hpp"
#include "services/app/config_store.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_process_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
namespace provider = services::provider;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::TestApp;

namespace {

constexpr const char* k_bookings = "/api/external/bookings";

struct ProviderTest : ::testing::Test {
    // Must come before the app, which is built from its origin; destruction runs in reverse, so
    // the app goes before the service it talks to.
    FakeService fake;
    TestApp t{fake.origin()};

    // Stores a key so that calls reading it from the configuration get past the signed-out check.
    // Tests of the signed-out state overwrite it with an empty string.
    void SetUp() override { services::config_store::set_api_key(*t, "key-1"); }

    // Wraps the list in the object the service replies with and registers it with status 200. Call
    // it before the provider, which fetches at once.
    void answer(const util::Json& bookings)
    {
        fake.answer("GET", k_bookings, FakeAnswer::json(200, {{"bookings", bookings}}));
    }
    fs::path diagnostic(const char* name) { return t->paths().diagnostics_dir / name; }
};

// Gives the permission bits alone, without the file type. The struct starts zeroed, so a missing
// file yields 0 and fails a comparison with 0600. stat follows symlinks, so for a link this is the
// target's mode.
mode_t mode_of(const fs::path& p)
{
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST_F(ProviderTest, FetchAsksForTheWindowWithTheKeyAndKeepsTheReplyPrivately)
{
    answer(util::Json::array({{{"id", "b1"}, {"start_time", "2024-03-15T10:00:00Z"}}}));
    // The key differs from the stored "key-1", so the header check below proves that the argument
    // is what gets sent.
    auto bookings = provider::fetch_bookings(*t, "key-9", "2024-03-01", "2024-03-18");
    ASSERT_TRUE(bookings) << bookings.error();
    ASSERT_EQ(bookings->size(), 1u);
    EXPECT_EQ(bookings->front().id, "b1");
    auto seen = fake.requests_to("GET", k_bookings);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, "start_date=2024-03-01&end_date=2024-03-18&limit=500");
    EXPECT_EQ(seen[0].header("x-api-key"), "key-9");
    EXPECT_EQ(testing_support::read_text(diagnostic("ve-zedovi-bookings.json")),
              R"({"bookings":[{"id":"b1","start_time":"2024-03-15T10:00:00Z"}]})");
    // Booking replies hold client details, so the kept copy must be readable and writable by its
    // owner alone.
    EXPECT_EQ(mode_of(diagnostic("ve-zedovi-bookings.json")), 0600u);
}

TEST_F(ProviderTest, FetchFailuresAreWordedForTheUser)
{
    FakeAnswer cut = FakeAnswer::json(200, {{"bookings", util::Json::array()}});
    cut.drop_body = true;
    // An empty optional means the file must not exist, while an empty string means it must exist
    // with no content. The 204 case depends on that difference.
    struct Case {
        FakeAnswer answer;
        std::string failure_start;
        std::optional<std::string> diagnostic; // the file's content afterwards
    };
    // The status is judged before the body: a 401 carrying a valid list still fails, and nothing
    // is written. With 200 or 204 the body is kept before it is parsed, so a reply that can't be
    // parsed remains on disk for diagnosis. A reply cut off in transit never gets that far and
    // leaves no file.
    const Case cases[] = {
        {FakeAnswer::json(401, {{"bookings", util::Json::array()}}),
         "Authentication expired. Please log out and log back in.", std::nullopt},
        {FakeAnswer::text(403, "no"), "Authentication expired. Please log out and log back in.",
         std::nullopt},
        {FakeAnswer::text(500, "<html>"), "Failed to fetch bookings (500)", std::nullopt},
        {FakeAnswer::text(404, ""), "Failed to fetch bookings (404)", std::nullopt},
        {FakeAnswer::text(200, "<html>oops</html>"), "Parse error: ", "<html>oops</html>"},
        {FakeAnswer::text(204, ""), "Parse error: ", ""},
        {FakeAnswer::text(200, R"({"bookings":[]} trailing)"),
         "Parse error: ", R"({"bookings":[]} trailing)"},
        {cut, "Read error: ", std::nullopt},
    };
    for (const auto& c : cases) {
        // Clears what an earlier case wrote, or the cases that expect no file would find a stale
        // one.
        fs::remove(diagnostic("ve-zedovi-bookings.json"));
        fake.answer("GET", k_bookings, c.answer);
        auto bookings = provider::fetch_bookings(*t, "k", "a", "b");
        ASSERT_FALSE(bookings) << c.failure_start;
        // Compares just the start, because parse and read errors continue with details from the
        // layer below.
        EXPECT_TRUE(bookings.error().starts_with(c.failure_start)) << bookings.error();
        if (c.diagnostic) {
            EXPECT_EQ(testing_support::read_text(diagnostic("ve-zedovi-bookings.json")), *c.diagnostic);
        } else {
            EXPECT_FALSE(fs::exists(diagnostic("ve-zedovi-bookings.json"))) << c.failure_start;
        }
    }
}

TEST_F(ProviderTest, AServiceThatDoesNotAnswerIsANetworkErrorWithinTheLimit)
{
    FakeAnswer stalled = FakeAnswer::json(200, {{"bookings", util::Json::array()}});
    // Far longer than the 300 ms limit passed below, so a result can't arrive in time by chance.
    stalled.delay = std::chrono::milliseconds(10'000);
    fake.answer("GET", k_bookings, stalled);
    // Waited for in full, the stalled reply would be a list.
    auto bookings = provider::fetch_bookings(*t, "k", "a", "b", std::chrono::milliseconds(300));
    ASSERT_FALSE(bookings);
    EXPECT_TRUE(bookings.error().starts_with("Network error: ")) << bookings.error();
}

TEST(Provider, NoServiceIsANetworkErrorInPlainWords)
{
    TestApp t; // nothing listens at its origin
    auto bookings = provider::fetch_bookings(*t, "k", "a", "b");
    ASSERT_FALSE(bookings);
    // The library's own text names the address and port; the user's sentence names neither.
    EXPECT_EQ(bookings.error().sentence(), "Network error: couldn't connect to the server");
}

TEST_F(ProviderTest, ACancelledBookingIsNoCandidate)
{
    answer(util::Json::array({
        {{"id", "b1"}, {"start_time", "2024-03-15T10:00:00Z"}, {"status", "cancelled"}},
        {{"id", "b2"}, {"start_time", "2024-03-15T12:00:00Z"}, {"status", "Canceled"}},
        {{"id", "b3"}, {"start_time", "2024-03-15T14:00:00Z"}, {"status", "scheduled"}},
        {{"id", "b4"}, {"start_time", "2024-03-15T16:00:00Z"}},
        {{"id", "b5"}, {"start_time", "2024-03-15T18:00:00Z"}, {"status", "cancellation-requested"}},
    }));
    // This capture time is 2024-03-15T10:00:00Z, exactly when b1 starts. Even a perfect match in
    // time must not bring back a cancelled booking.
    auto candidates = provider::bookings_for_times(*t, {1'710'496'800'000});
    ASSERT_TRUE(candidates) << candidates.error();
    std::vector<std::string> ids;
    for (const auto& c : *candidates) {
        ids.push_back(c.id);
    }
    // Both spellings of the word are dropped, whatever the case of the first letter. A missing
    // status is kept, and so is "cancellation-requested", which shows that the whole word is
    // compared and not its beginning.
    EXPECT_EQ(ids, (std::vector<std::string>{"b3", "b4", "b5"}));
}

// Callers branch on the kind, never on the words.
TEST_F(ProviderTest, FetchFailuresCarryTheirKindAndStatus)
{
    using Kind = services::service::FailureKind;
    FakeAnswer cut = FakeAnswer::json(200, {{"bookings", util::Json::array()}});
    cut.drop_body = true;
    // The status is the HTTP code when that code caused the failure, and 0 when the transfer or
    // the parsing failed, even if the service had answered 200.
    struct Case {
        FakeAnswer answer;
        Kind kind;
        int status;
    };
    // The word "Unauthorized" in a body must not turn a 500 or an unreadable 200 into an expired
    // login; the kind follows from the code alone. A cut reply counts as a network failure
    // although its sentence starts with "Read error".
    const Case cases[] = {
        {FakeAnswer::text(401, ""), Kind::auth_expired, 401},
        {FakeAnswer::text(403, ""), Kind::auth_expired, 403},
        {FakeAnswer::text(500, "Unauthorized"), Kind::service_error, 500},
        {FakeAnswer::text(200, "Unauthorized"), Kind::unreadable_reply, 0},
        {cut, Kind::network, 0},
    };
    for (const auto& c : cases) {
        fake.answer("GET", k_bookings, c.answer);
        // The capture time doesn't matter here, since each case fails before bookings are matched.
        // One value is enough to reach the fetch.
        auto bookings = provider::bookings_for_times(*t, {0});
        ASSERT_FALSE(bookings) << c.status;
        EXPECT_EQ(bookings.error().kind(), c.kind) << bookings.error();
        EXPECT_EQ(bookings.error().status(), c.status) << bookings.error();
    }
    // Done after the loop, because the cases above need the key from SetUp. An empty key is
    // reported as signed out, a different kind from a key the service rejects.
    services::config_store::set_api_key(*t, "");
    EXPECT_EQ(provider::bookings_for_times(*t, {0}).error().kind(), Kind::signed_out);
    TestApp unreachable;
    services::config_store::set_api_key(*unreachable, "k");
    EXPECT_EQ(provider::shoots_list(*unreachable).error().kind(), Kind::network);
}

// The page reads the kind of a failed shoot list from its sentence, by the words of
// frontend/src/logic/network-failures.json: a start at the beginning or after a caller's ": ",
// or a phrase anywhere, in either case.
bool page_reads_as_network(std::string sentence)
{
    // Reads the same word list as the page, so a change to either the list or the provider's
    // sentences shows up here as a mismatch.
    auto shared = util::parse_json_strict(testing_support::read_text(
        fs::path(PALOMEX_SOURCE_DIR) / "frontend/src/logic/network-failures.json"));
    EXPECT_TRUE(shared) << shared.error();
    for (const std::string start : (*shared)["sentenceStarts"]) {
        if (sentence.starts_with(start) || sentence.find(": " + start) != std::string::npos) {
            return true;
        }
    }
    auto lower = [](std::string text) {
        // The parameter is unsigned char because std::tolower is undefined for negative values,
        // which a plain char can hold for bytes outside ASCII.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    for (const std::string phrase : (*shared)["phrases"]) {
        // Both sides are lowered, so capitals in the shared list can't prevent a match. The
        // sentence starts above are compared with case.
        if (lower(sentence).find(lower(phrase)) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Home says it can't reach the service only when the service was not reached.
TEST_F(ProviderTest, OnlyAShootListThatNeverReachedTheServiceReadsAsANetworkFailureToThePage)
{
    using Kind = services::service::FailureKind;
    FakeAnswer cut = FakeAnswer::json(200, {{"bookings", util::Json::array()}});
    cut.drop_body = true;
    struct Case {
        const char* name;
        std::optional<FakeAnswer> answer; // none: nothing listens
        Kind kind;
    };
    // The 500 case puts connection wording in the service's own body. If the provider copied that
    // body into its sentence, the page could mistake a fault of the service for an unreachable
    // one.
    const Case cases[] = {
        {"nothing listens", std::nullopt, Kind::network},
        {"a reply cut off", cut, Kind::network},
        {"a fault of the service", FakeAnswer::text(500, "couldn't connect to the server"),
         Kind::service_error},
        {"a reply it can't read", FakeAnswer::text(200, "<html>"), Kind::unreadable_reply},
        {"an expired key", FakeAnswer::text(401, ""), Kind::auth_expired},
    };
    for (const auto& c : cases) {
        // A new app for each case, with no service behind it, used when the case has no answer.
        // The choice below binds a reference, so the rest of the loop is the same for both.
        TestApp unreachable;
        services::App& app = c.answer ? *t : *unreachable;
        services::config_store::set_api_key(app, "key-1");
        if (c.answer) {
            fake.answer("GET", k_bookings, *c.answer);
        }
        auto list = provider::shoots_list(app);
        ASSERT_FALSE(list) << c.name;
        EXPECT_EQ(list.error().kind(), c.kind) << c.name << ": " << list.error();
        // Checked in both directions: a network failure must be recognised by the page, and other
        // kinds must not be.
        EXPECT_EQ(page_reads_as_network(list.error()), c.kind == Kind::network)
            << c.name << ": " << list.error();
    }
}

TEST_F(ProviderTest, InvalidUtf8InTheReplyBecomesReplacementCharacters)
{
    // The byte E9 is é in Latin-1 but an incomplete sequence in UTF-8. It must not make the whole
    // reply unreadable: the name keeps "Caf" and ends in U+FFFD, which is EF BF BD in UTF-8.
    fake.answer(
        "GET", k_bookings,
        FakeAnswer::text(
            200, "{\"bookings\":[{\"id\":\"b\",\"start_time\":\"t\",\"client\":{\"name\":\"Caf\xE9\"}}]}"));
    auto bookings = provider::fetch_bookings(*t, "k", "a", "b");
    ASSERT_TRUE(bookings) << bookings.error();
    EXPECT_EQ(bookings->front().client->name, "Caf\xEF\xBF\xBD");
    // The kept copy must hold the repaired text too, not the raw bytes.
    EXPECT_EQ(testing_support::read_text(diagnostic("ve-zedovi-bookings.json")).find('\xE9'),
              std::string::npos);
}

TEST_F(ProviderTest, WithoutAKeyNothingIsAskedOrWritten)
{
    services::config_store::set_api_key(*t, "");
    auto candidates = provider::bookings_for_times(*t, {1'700'000'000'000});
    ASSERT_FALSE(candidates);
    EXPECT_EQ(candidates.error(), "Not logged in");
    auto list = provider::shoots_list(*t);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "Not logged in");
    EXPECT_TRUE(fake.requests().empty());
    // The query file is written by bookings_for_times, so its absence shows that the key is
    // checked before anything is put on disk.
    EXPECT_FALSE(fs::exists(diagnostic("ve-zedovi-query.txt")));
}

TEST(Provider, CaptureWindowIsInUtcDatesAndSaturates)
{
    using W = std::pair<std::string, std::string>;
    std::int64_t first = util::parse_datetime("2024-03-15T10:00:00Z");
    std::int64_t last = util::parse_datetime("2024-03-16T23:30:00Z");
    // The window runs from 14 days before the earliest capture to 2 days after the latest: 15
    // March gives 1 March, and 16 March gives 18 March. The times are passed in reverse to show
    // that their order doesn't matter.
    EXPECT_EQ(provider::capture_date_window({last, first}), (W{"2024-03-01", "2024-03-18"}));
    // With no captures, time 0 stands for both ends: 1 January 1970 less 14 days and plus 2 days.
    EXPECT_EQ(provider::capture_date_window({}), (W{"1969-12-18", "1970-01-03"}));
    // At the limits of the integer range the shift must not overflow, and dates that can't be
    // written come back as empty strings.
    EXPECT_EQ(provider::capture_date_window({INT64_MIN, INT64_MAX}), (W{"", ""}));
}

TEST_F(ProviderTest, BookingsForTimesWritesTheQueryAndKeepsTheRightVisits)
{
    testing_support::ScopedTimeZone time_zone(
        "America/New_York"); // the window stays in UTC dates all the same
    // Visit "v" has no folders of its own and takes both from its parent "p". The parent of "lost"
    // and "kept" is not in the reply: "lost" has no folder from either source and is dropped,
    // while "kept" stays because it brings its own.
    answer(util::Json::array({
        {{"id", "p"},
         {"start_time", "2024-03-15T10:00:00Z"},
         {"dropbox_folder_path", "/P"},
         {"dropbox_source_path", "/SP"}},
        {{"id", "v"}, {"start_time", "2024-03-16T10:00:00Z"}, {"parent_booking_id", "p"}},
        {{"id", "lost"}, {"start_time", "2024-03-16T11:00:00Z"}, {"parent_booking_id", "elsewhere"}},
        {{"id", "kept"},
         {"start_time", "2024-03-16T12:00:00Z"},
         {"parent_booking_id", "elsewhere"},
         {"dropbox_folder_path", "/K"}},
    }));
    auto candidates = provider::bookings_for_times(
        *t, {util::parse_datetime("2024-03-15T10:00:00Z"), util::parse_datetime("2024-03-16T23:30:00Z")});
    ASSERT_TRUE(candidates) << candidates.error();
    // The file records the date window without the limit, which appears in the request itself.
    EXPECT_EQ(testing_support::read_text(diagnostic("ve-zedovi-query.txt")),
              "start_date=2024-03-01&end_date=2024-03-18");
    EXPECT_EQ(mode_of(diagnostic("ve-zedovi-query.txt")), 0600u);
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].query, "start_date=2024-03-01&end_date=2024-03-18&limit=500");
    EXPECT_EQ(fake.requests()[0].header("x-api-key"), "key-1");
    ASSERT_EQ(candidates->size(), 3u);
    EXPECT_EQ((*candidates)[0].id, "p");
    EXPECT_EQ((*candidates)[1].id, "v");
    EXPECT_EQ((*candidates)[1].dropbox_folder_path, "/P");
    EXPECT_EQ((*candidates)[1].dropbox_source_path, "/SP");
    EXPECT_EQ((*candidates)[2].id, "kept");
    EXPECT_EQ((*candidates)[2].dropbox_folder_path, "/K");
}

TEST(Provider, DiagnosticsReplaceAPlantedLinkInsteadOfFollowingIt)
{
    FakeService fake;
    TestApp t(fake.origin());
    services::config_store::set_api_key(*t, "k");
    fake.answer("GET", k_bookings, FakeAnswer::json(200, {{"bookings", util::Json::array()}}));
    auto victim = t.root / "victim.txt";
    // Both links point at this file. Had the provider opened either path for writing in place,
    // this text would be overwritten.
    testing_support::write_text(victim, "keep me");
    fs::create_symlink(victim, t->paths().diagnostics_dir / "ve-zedovi-query.txt");
    fs::create_symlink(victim, t->paths().diagnostics_dir / "ve-zedovi-bookings.json");
    // The call must succeed as well: a link in the way is replaced, not treated as an error.
    ASSERT_TRUE(provider::bookings_for_times(*t, {0}));
    EXPECT_EQ(testing_support::read_text(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(t->paths().diagnostics_dir / "ve-zedovi-query.txt"));
    EXPECT_FALSE(fs::is_symlink(t->paths().diagnostics_dir / "ve-zedovi-bookings.json"));
}

TEST(Provider, ShootListFoldsReturnVisitsIntoTheirParents)
{
    // The counts add up to 10, 10 and 3. The two equal totals, spread over different lanes, reveal
    // which visit wins a tie.
    util::Json lanes10a = {{"aerial", 1}, {"interior", 9}, {"exterior", 0}, {"clip", 0}};
    util::Json lanes10b = {{"aerial", 0}, {"interior", 0}, {"exterior", 10}, {"clip", 0}};
    util::Json lanes3 = {{"aerial", 3}, {"interior", 0}, {"exterior", 0}, {"clip", 0}};
    auto reply = util::Json{
        {"bookings",
         util::Json::array({
             {{"id", "A"},
              {"start_time", "2024-03-10T10:00:00Z"},
              {"status", "done"},
              {"paid_at", ""},
              {"address", {{"line1", "1 Main"}, {"city", "Town"}}},
              {"client", {{"name", "Ann"}}}},
             {{"id", "B2"},
              {"start_time", "2024-03-12T10:00:00"},
              {"parent_booking_id", "A"},
              {"lane_counts", lanes3}},
             {{"id", "B1"},
              {"start_time", "2024-03-11T10:00:00Z"},
              {"parent_booking_id", "A"},
              {"lane_counts", lanes10a}},
             {{"id", "B3"},
              {"start_time", "2024-03-11T10:00:00Z"},
              {"parent_booking_id", "A"},
              {"lane_counts", lanes10b}},
             {{"id", "C"}, {"start_time", "someday"}, {"lane_counts", lanes3}},
             {{"id", "D"}, {"start_time", "2024-03-20T10:00:00Z"}, {"parent_booking_id", "elsewhere"}},
             {{"id", "E"}, {"start_time", "2024-03-20T10:00:00Z"}},
         })}};
    // Goes through the real reader without a service, so the list is built from bookings as
    // parsed.
    auto bookings = services::read_booking_response(util::dump_json(reply));
    ASSERT_TRUE(bookings) << bookings.error();
    util::Json items = provider::shoot_list_items(*bookings);
    // Newest first: D and E start together and keep their reply order, and C, whose start is no
    // date, comes last. D's parent is absent, so D stands as its own shoot. A has no counts and
    // takes those of the visit with the largest total; B1 and B3 tie at 10, and B1, earlier in the
    // reply, wins. A's visits are listed oldest first, with their times as the service wrote them.
    // An empty paid_at still reads as paid; a missing one doesn't.
    EXPECT_EQ(
        util::dump_json(items),
        R"([{"id":"D","startTime":"2024-03-20T10:00:00Z","address":"No address","clientName":"Unknown","status":null,"paid":false,"returnVisits":[],"lanes":null},)"
        R"({"id":"E","startTime":"2024-03-20T10:00:00Z","address":"No address","clientName":"Unknown","status":null,"paid":false,"returnVisits":[],"lanes":null},)"
        R"({"id":"A","startTime":"2024-03-10T10:00:00Z","address":"1 Main, Town","clientName":"Ann","status":"done","paid":true,)"
        R"("returnVisits":["2024-03-11T10:00:00Z","2024-03-11T10:00:00Z","2024-03-12T10:00:00"],"lanes":{"aerial":1,"interior":9,"exterior":0,"clip":0}},)"
        R"({"id":"C","startTime":"someday","address":"No address","clientName":"Unknown","status":null,"paid":false,"returnVisits":[],"lanes":{"aerial":3,"interior":0,"exterior":0,"clip":0}}])");
}

TEST_F(ProviderTest, ShootsListAsksForLocalDatesAndRefreshesTheFolderCache)
{
    testing_support::ScopedTimeZone time_zone("America/New_York");
    t.clock.set_now_ms(1'717'216'200'000); // 2024-06-01 00:30 in New York, 04:30 UTC
    {
        auto folders = t->app_state().booking_folders.lock();
        (*folders)["old"] = {"/Old", ""};
        (*folders)["A"] = {"/Stale", "/Stale src"};
    }
    answer(util::Json::array({
        {{"id", "A"}, {"start_time", "2024-05-01T10:00:00Z"}, {"dropbox_folder_path", "/A"}},
        {{"id", "V"},
         {"start_time", "2024-05-02T10:00:00Z"},
         {"parent_booking_id", "A"},
         {"dropbox_source_path", "/VS"}},
    }));
    auto list = provider::shoots_list(*t);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->size(), 1u);
    ASSERT_EQ(fake.requests().size(), 1u);
    // The start fits 90 days of 24 hours before now: 04:30 UTC on 3 March, which is still 23:30 on
    // 2 March in New York, then on winter time. UTC dates would have given 3 March. The end is 30
    // days ahead.
    EXPECT_EQ(fake.requests()[0].query, "start_date=2024-03-02&end_date=2024-07-01&limit=500");
    auto folders = t->app_state().booking_folders.snapshot();
    // "old" is absent from the reply and stays, "A" is overwritten, and "V" is added although the
    // list folds it into its parent.
    EXPECT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders["old"].dropbox_folder_path, "/Old");
    EXPECT_EQ(folders["A"].dropbox_folder_path, "/A");
    // The entry is replaced as a whole: the reply names no source folder, so the stale one must
    // not survive.
    EXPECT_EQ(folders["A"].dropbox_source_path, "");
    // Only a booking's own folders, never its parent's.
    EXPECT_EQ(folders["V"].dropbox_folder_path, "");
    EXPECT_EQ(folders["V"].dropbox_source_path, "/VS");
}

TEST_F(ProviderTest, AFailedShootsListLeavesTheCacheAlone)
{
    t->app_state().booking_folders.replace({{"A", {"/A", ""}}});
    fake.answer("GET", k_bookings, FakeAnswer::text(500, ""));
    auto list = provider::shoots_list(*t);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "Failed to fetch bookings (500)");
    EXPECT_EQ(t->app_state().booking_folders.snapshot().size(), 1u);
    answer(util::Json::array());
    auto empty = provider::shoots_list(*t);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, util::Json::array());
    // An empty list is a success, yet it removes nothing, because the cache is merged into and not
    // rebuilt.
    EXPECT_EQ(t->app_state().booking_folders.snapshot().size(), 1u);
}

} // namespace
