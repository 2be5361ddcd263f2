// shoot_create against the fake service, over a small held scan.
#include "commands/registry.hpp"
#include "commands/shoots.hpp"
#include "services/app/app_state.hpp"
#include "services/app/config_store.hpp"
#include "support/command_call.hpp"
#include "support/fake_service.hpp"
#include "support/table_probe.hpp"
#include "support/test_app.hpp"

#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>

using services::BookingCandidate;
using services::ScannedPhoto;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::TestApp;

namespace {

// Both requests use this path: POST creates the booking and GET fetches the list again afterwards.
constexpr const char* k_bookings = "/api/external/bookings";
// Must name the same instant as k_start_ms below, as the tests send this text and compare the
// parsed milliseconds.
constexpr const char* k_start = "2024-05-06T14:05:00+00:00";
// 2024-05-06T14:05:00Z
constexpr std::int64_t k_start_ms = 1'715'004'300'000;

ScannedPhoto photo(const std::string& name, std::int64_t captured_ms)
{
    ScannedPhoto p;
    p.path = "/media/user/CARD/DCIM/" + name;
    p.name = name;
    p.captured_ms = captured_ms;
    return p;
}

BookingCandidate candidate(const std::string& id, const std::string& address)
{
    BookingCandidate c;
    c.id = id;
    c.address = address;
    c.start_ms = k_start_ms;
    // 1,800,000 ms is 30 minutes.
    c.end_ms = k_start_ms + 1'800'000;
    return c;
}

// The tables shoot creation reads and writes, copied out for comparison.
struct Tables {
    std::vector<BookingCandidate> candidates;
    std::map<std::string, std::vector<ScannedPhoto>> booking_files;
    std::map<std::uint64_t, ScannedPhoto> scanned_files;
    std::map<std::string, std::vector<std::uint64_t>> clusters;
    // Compares the four tables member by member, which lets a test state in one line that nothing
    // changed, or that only the listed changes were made.
    bool operator==(const Tables&) const = default;
};

// Each test starts with a key and the small held scan, on an application whose service is the
// fake. Tests set the fake's answers, call create, and compare table copies from before and after.
class ShootCreate : public testing::Test {
  protected:
    ShootCreate() { commands::register_shoots_commands(registry); }

    void SetUp() override
    {
        services::config_store::set_api_key(*t, "key-7");
        hold_scan(*t);
    }

    // One booked file, two unmatched files (indices 1 and 2 among the unmatched, 3 and 4 in
    // their group, which also names an index the scan does not hold), and a group of none.
    static void hold_scan(services::App& app)
    {
        auto& s = app.app_state();
        ScannedPhoto booked = photo("IMG_0001.CR3", k_start_ms - 60'000);
        ScannedPhoto u1 = photo("IMG_0002.CR3", k_start_ms);
        ScannedPhoto u2 = photo("IMG_0003.CR3", k_start_ms + 60'000);
        s.booking_candidates.replace({candidate("b1", "1 Main St")});
        s.booking_files.replace({{"b1", {booked}}});
        s.scanned_files.replace({{0, booked}, {1, u1}, {2, u2}, {3, u1}, {4, u2}});
        s.unmatched_clusters.replace({{"unmatched-0", {3, 9, 4}}, {"unmatched-1", {7}}});
    }

    // Copies the tables one after another, not in a single step, so the copy is consistent only
    // while no command is changing them.
    static Tables tables(services::App& app)
    {
        auto& s = app.app_state();
        return {s.booking_candidates.snapshot(), s.booking_files.snapshot(), s.scanned_files.snapshot(),
                s.unmatched_clusters.snapshot()};
    }

    // The required arguments alone. Tests add the optional city, region and postalCode themselves,
    // or remove a key to provoke an error.
    static util::Json args(const std::string& cluster = "unmatched-0")
    {
        return {{"clusterId", cluster},
                {"address", "9 Elm St"},
                {"clientName", "Ann Lee"},
                {"startTime", k_start}};
    }

    // Calls shoot_create on the fixture's application unless another one is given; null stands for
    // the fixture's own.
    util::Result<util::Json> create(const util::Json& a, services::App* app = nullptr)
    {
        return testing_support::call_command(registry, app != nullptr ? *app : *t, "shoot_create", a);
    }

    // Declared before t, which needs its origin during construction.
    FakeService fake;
    TestApp t{fake.origin()};
    commands::Registry registry;
};

// One row: optional arguments laid over the required ones, and the exact bytes expected in the
// request.
struct BodyCase {
    const char* name;
    util::Json extra;
    // The request body exactly as it goes on the wire.
    const char* body;
};

// The keys are sorted by their bytes, whatever order the arguments had: city comes before
// client_name, and start_time before state. The region argument is sent under the name state. A
// null optional field is left out like an absent one, but an empty city is a value and is sent.
TEST_F(ShootCreate, SendsTheBodyWithItsKeysInByteOrderAndTheKey)
{
    fake.keep_bookings(util::Json::array());
    const BodyCase cases[] = {
        {"no optional field", util::Json::object(),
         R"({"address_line1":"9 Elm St","client_name":"Ann Lee","notes":"Added from the DE zarevovo",)"
         R"("start_time":"2024-05-06T14:05:00+00:00"})"},
        {"optional fields null",
         {{"city", nullptr}, {"region", nullptr}, {"postalCode", nullptr}},
         R"({"address_line1":"9 Elm St","client_name":"Ann Lee","notes":"Added from the DE zarevovo",)"
         R"("start_time":"2024-05-06T14:05:00+00:00"})"},
        {"all seven, the region as state",
         {{"region", "NY"}, {"postalCode", "10001"}, {"city", "New York"}},
         R"({"address_line1":"9 Elm St","city":"New York","client_name":"Ann Lee",)"
         R"("notes":"Added from the DE zarevovo","postal_code":"10001",)"
         R"("start_time":"2024-05-06T14:05:00+00:00","state":"NY"})"},
        {"an empty city is sent",
         {{"city", ""}},
         R"({"address_line1":"9 Elm St","city":"","client_name":"Ann Lee","notes":"Added from the DE zarevovo",)"
         R"("start_time":"2024-05-06T14:05:00+00:00"})"},
    };
    for (const auto& c : cases) {
        // Starts from new arguments for each row, so the extras of one row do not leak into the
        // next.
        util::Json a = args();
        a.update(c.extra);
        ASSERT_TRUE(create(a)) << c.name;
        // The fake keeps the requests of earlier rows, so the newest is the last one. The list has
        // to be checked for emptiness before back() is used.
        auto sent = fake.requests_to("POST", k_bookings);
        ASSERT_FALSE(sent.empty()) << c.name;
        EXPECT_EQ(sent.back().body, c.body) << c.name;
        EXPECT_EQ(sent.back().header("x-api-key"), "key-7") << c.name;
        EXPECT_THAT(sent.back().header("content-type").value_or(""), testing::HasSubstr("application/json"));
    }
}

TEST_F(ShootCreate, BooksTheShootHoldsItsRecordAndMovesTheGroupsFiles)
{
    // A stale copy of the new booking is replaced by the service's record, appended last.
    t->app_state().booking_candidates.replace(
        {candidate("created-1", "stale"), candidate("b1", "1 Main St")});
    fake.keep_bookings(util::Json::array());
    // Taken after the stale candidate is put in, so that before is exactly what the command finds.
    Tables before = tables(*t);

    auto reply = create(args());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(
        util::dump_json(*reply),
        R"({"id":"created-1","address":"9 Elm St","clientName":"Ann Lee","startTime":"2024-05-06T14:05:00+00:00"})");

    // The refetch asks for the window around the new booking's start.
    auto refetch = fake.requests_to("GET", k_bookings);
    ASSERT_EQ(refetch.size(), 1u);
    // The window runs from 14 days before the start to 2 days after it: 6 May gives 22 April and 8
    // May.
    EXPECT_EQ(refetch[0].query, "start_date=2024-04-22&end_date=2024-05-08&limit=500");

    Tables after = tables(*t);
    // Still two candidates: the stale created-1 at the front is gone, and the service's record
    // stands at the end.
    ASSERT_EQ(after.candidates.size(), 2u);
    EXPECT_EQ(after.candidates[0].id, "b1");
    EXPECT_EQ(after.candidates[1].id, "created-1");
    EXPECT_EQ(after.candidates[1].address, "9 Elm St");
    EXPECT_EQ(after.candidates[1].client_name, "Ann Lee");
    EXPECT_EQ(after.candidates[1].start_ms, k_start_ms);

    // Builds the expected state from the old one. The candidates were checked above and are taken
    // over, so the comparison proves that nothing else changed, scanned_files included.
    Tables expected = before;
    expected.candidates = after.candidates;
    // The group lists 3, 9 and 4. Index 9 is not held and is skipped, and the other two keep the
    // group's order.
    expected.booking_files["created-1"] = {before.scanned_files.at(3), before.scanned_files.at(4)};
    expected.clusters.erase("unmatched-0");
    EXPECT_EQ(after, expected);
}

struct FailureCase {
    const char* name;
    FakeAnswer answer;
    // The sentence, or its start when `prefix`.
    std::string sentence;
    // False by default, so a row has to match the whole sentence unless it says otherwise.
    bool prefix = false;
};

// Works on its own copy and makes the fake break off the body, which produces the read error.
FakeAnswer dropped(FakeAnswer a)
{
    a.drop_body = true;
    return a;
}

// The rows cover an unreadable body, a refusal by status, and a 201 whose JSON is wrong. The byte
// \xff is not valid UTF-8 and comes back as EF BF BD, the replacement character. Stricter than
// many parsers, the command also refuses a repeated booking key and text after the JSON.
TEST_F(ShootCreate, EachFailureIsOneSentenceAndLeavesTheTablesAlone)
{
    const util::Json created = {{"booking", {{"id", "n1"}, {"start_time", k_start}}}};
    const FailureCase cases[] = {
        {"unreadable body", dropped(FakeAnswer::json(201, created)), "Read error: ", true},
        {"refused with text", FakeAnswer::text(422, "address_line1 is not an address"),
         "Could not add the shoot (422): address_line1 is not an address"},
        {"refused with bad bytes", FakeAnswer::text(500, "broken \xff here"),
         "Could not add the shoot (500): broken \xEF\xBF\xBD here"},
        {"no start time", FakeAnswer::json(201, {{"booking", {{"id", "n1"}}}}),
         "Parse error: missing field `start_time`"},
        {"id not text", FakeAnswer::json(201, {{"booking", {{"id", 5}, {"start_time", k_start}}}}),
         "Parse error: invalid type for `id`", true},
        {"no booking", FakeAnswer::json(201, {{"id", "n1"}}), "Parse error: missing field `booking`"},
        {"booking not an object", FakeAnswer::json(201, {{"booking", "n1"}}),
         "Parse error: invalid type for `booking`", true},
        {"not JSON", FakeAnswer::text(201, "created"), "Parse error: ", true},
        {"a key twice",
         FakeAnswer::text(
             201, R"({"booking":{"id":"n1","start_time":"x"},"booking":{"id":"n2","start_time":"x"}})",
             "application/json"),
         "Parse error: ", true},
        {"trailing text", FakeAnswer::text(201, util::dump_json(created) + " ok", "application/json"),
         "Parse error: ", true},
    };
    // Taken once for the whole loop: no row may change the tables, so they must match this copy
    // after each of them.
    Tables before = tables(*t);
    for (const auto& c : cases) {
        fake.answer("POST", k_bookings, c.answer);
        auto reply = create(args());
        ASSERT_FALSE(reply) << c.name;
        if (c.prefix) {
            EXPECT_THAT(reply.error(), testing::StartsWith(c.sentence)) << c.name;
            // A prefix row must have something after the prefix, so an error that breaks off after
            // "Parse error: " does not pass.
            EXPECT_GT(reply.error().size(), c.sentence.size()) << c.name << ": no reason given";
        } else {
            EXPECT_EQ(reply.error(), c.sentence) << c.name;
        }
        EXPECT_EQ(tables(*t), before) << c.name;
    }
    // Bookings are fetched again only after a creation that succeeded.
    EXPECT_TRUE(fake.requests_to("GET", k_bookings).empty()) << "a failed creation fetched bookings";
}

TEST_F(ShootCreate, WithoutAKeyOrAServiceNothingChanges)
{
    Tables before = tables(*t);
    services::config_store::set_api_key(*t, "");
    auto signed_out = create(args());
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), "Not logged in");
    // The refusal is made locally, before any request goes out.
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(tables(*t), before);

    TestApp unreachable; // its service origin is a closed loopback port
    // The second application has its own settings and tables. It needs a key to get as far as the
    // network, and a held scan to show that the scan is left alone.
    services::config_store::set_api_key(*unreachable, "key-7");
    hold_scan(*unreachable);
    Tables held = tables(*unreachable);
    auto reply = create(args(), unreachable.app.get());
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error(), testing::StartsWith("Network error: "));
    EXPECT_EQ(tables(*unreachable), held);
}

TEST_F(ShootCreate, ArgumentsAreCheckedBeforeAnythingIsSent)
{
    util::Json no_client = args();
    // clientName is required, so its absence is an error.
    no_client.erase("clientName");
    util::Json numeric_city = args();
    // city may be absent or null, but when given it has to be text.
    numeric_city["city"] = 12;
    const std::pair<util::Json, std::string> cases[] = {
        {no_client, "invalid args `clientName` for command `shoot_create`: "},
        {numeric_city, "invalid args `city` for command `shoot_create`: "},
    };
    for (const auto& [a, start] : cases) {
        auto reply = create(a);
        ASSERT_FALSE(reply) << start;
        EXPECT_THAT(reply.error(), testing::StartsWith(start));
    }
    // Both errors are found before the service is contacted, so no booking can be created from bad
    // arguments.
    EXPECT_TRUE(fake.requests().empty());
}

// Once the service has accepted the booking, the command succeeds whatever happens next. Whether
// files move depends on the group still being in the table.
TEST_F(ShootCreate, AfterTheServiceAcceptedOnlyTheGroupDecidesWhatMoves)
{
    // Extra keys in the reply are ignored, and the refetch failing is not reported.
    fake.answer(
        "POST", k_bookings,
        FakeAnswer::json(201, {{"booking", {{"id", "n1"}, {"start_time", k_start}, {"status", "new"}}},
                               {"meta", {{"v", 2}}}}));
    fake.answer("GET", k_bookings, FakeAnswer::json(500, {{"error", "down"}}));
    auto reply = create(args());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["id"], "n1");
    Tables after = tables(*t);
    // Only b1 is left: the refetch failed, so there is no service record of n1 to hold. Its files
    // moved all the same.
    EXPECT_EQ(after.candidates.size(), 1u);
    EXPECT_EQ(after.booking_files.at("n1").size(), 2u);

    // The group was moved already: a second booking is made, and it gets no files.
    fake.answer("POST", k_bookings,
                FakeAnswer::json(201, {{"booking", {{"id", "n2"}, {"start_time", k_start}}}}));
    ASSERT_TRUE(create(args()));
    EXPECT_EQ(fake.requests_to("POST", k_bookings).size(), 2u);
    Tables again = tables(*t);
    // The service now has a second booking, but the tables are the same as before. n2 does not
    // even get an empty entry, because its group no longer existed.
    EXPECT_EQ(again, after);

    // A group none of whose indices is held still leaves, and its booking gets an empty list.
    fake.answer("POST", k_bookings,
                FakeAnswer::json(201, {{"booking", {{"id", "n3"}, {"start_time", k_start}}}}));
    // unmatched-1 holds only index 7, which the scan lacks. The group does exist, so it is removed
    // and n3 gets an empty list, unlike n2 above.
    ASSERT_TRUE(create(args("unmatched-1")));
    Tables last = tables(*t);
    ASSERT_TRUE(last.booking_files.contains("n3"));
    EXPECT_TRUE(last.booking_files.at("n3").empty());
    EXPECT_FALSE(last.clusters.contains("unmatched-1"));
}

// Holds back the answer to POST in one round and to GET in the other, and checks meanwhile that
// the tables can be taken. A table held during a request would make other commands wait for the
// network.
TEST_F(ShootCreate, NoTableIsHeldWhileEitherRequestWaits)
{
    const char* methods[] = {"POST", "GET"};
    for (const char* method : methods) {
        // The first round moves the group's files, so the scan is loaded again for the second.
        hold_scan(*t);
        fake.keep_bookings(util::Json::array());
        testing_support::PendingAnswer pending(
            std::string(method) == "POST"
                ? FakeAnswer::json(201, {{"booking", {{"id", "n1"}, {"start_time", k_start}}}})
                : FakeAnswer::json(200, {{"bookings", util::Json::array()}}));
        // Replaces the answer for one method only; the other request of the round gets the normal
        // answer.
        fake.respond(method, k_bookings, pending.responder());
        // The command runs on its own thread because it blocks on the held answer while this
        // thread does the probing.
        auto reply = std::async(std::launch::async, [&] { return create(args()); });
        // The probe means something only once the request has arrived. Before that the tables
        // might be free simply because the command had not got so far.
        ASSERT_TRUE(pending.asked_within(std::chrono::seconds(10))) << method;
        bool free = false;
        {
            testing_support::TableProbe probe(t->app_state());
            free = probe.taken_within(std::chrono::seconds(5));
            // The answer has to be released before reply.get() below, which would otherwise wait
            // for a command that cannot finish.
            pending.let_go();
        }
        EXPECT_TRUE(free) << "a table was held while the " << method << " request waited";
        EXPECT_TRUE(reply.get()) << method;
    }
}

TEST_F(ShootCreate, AStartTheClockCannotReadStillMovesTheFiles)
{
    // The kept list contains only b1 and the creation is answered separately, so the refetch does
    // not bring back n1.
    fake.keep_bookings(util::Json::array({{{"id", "b1"}, {"start_time", "2024-05-06T14:00:00Z"}}}));
    fake.answer("POST", k_bookings,
                FakeAnswer::json(201, {{"booking", {{"id", "n1"}, {"start_time", "soon"}}}}));
    auto reply = create(args());
    ASSERT_TRUE(reply) << reply.error();
    // The start is returned as the service wrote it, although it cannot be read as a time.
    EXPECT_EQ((*reply)["startTime"], "soon");
    auto refetch = fake.requests_to("GET", k_bookings);
    ASSERT_EQ(refetch.size(), 1u);
    // An unreadable start counts as 0, which is 1970-01-01. The usual window around it runs from
    // 14 days before, 18 December 1969, to 2 days after, 3 January 1970.
    EXPECT_EQ(refetch[0].query, "start_date=1969-12-18&end_date=1970-01-03&limit=500");
    Tables after = tables(*t);
    // n1 is not among the fetched bookings and so gets no candidate, but the group's two held
    // files still move to it.
    EXPECT_EQ(after.candidates.size(), 1u);
    EXPECT_EQ(after.booking_files.at("n1").size(), 2u);
}

} // namespace
