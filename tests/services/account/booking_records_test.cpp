/*
 * Follows a booking from the service's JSON reply to the candidate built from it. The reader is
 * strict: it skips unknown keys, but a single broken rule rejects the whole reply with an error
 * that names the cause. Building a candidate is lenient: gaps get default texts and a default
 * length, and missing folder paths are borrowed from a parent booking found through an index over
 * the fetched list. The tests go through these two stages in that order.
 */
#include "services/account/booking_records.hpp"
#include "util/time.hpp"

#include <gtest/gtest.h>

using services::ApiBooking;
using services::BookingCandidate;
using services::BookingIndex;
using services::Lanes;

namespace {

// The text goes between the brackets as it is, so several bookings split by commas work too, and
// so does something that is no booking at all.
std::string reply_with(const std::string& booking)
{
    return R"({"bookings":[)" + booking + "]}";
}

TEST(BookingRecords, ReadsAFullBookingAndSkipsUnknownKeys)
{
    // Unknown keys sit at every level here: `extra` in the reply, `unknown` in the booking, `zip`
    // in the address and `phone` in the client. Blanks after the closing brace are accepted, while
    // other trailing text is an error, as a later test shows.
    auto bookings = services::read_booking_response(R"({"extra":{"x":1},"bookings":[{
        "id":"b1","status":"confirmed","start_time":"2024-03-15T10:00:00Z","end_time":"2024-03-15T11:00:00Z",
        "address":{"line1":"1 Main St","city":"Springfield","state":"IL","lat":39,"lng":-89.5,"zip":"x"},
        "dropbox_folder_path":"/Shoots/1 Main","dropbox_source_path":"/Src/1 Main","parent_booking_id":"p0",
        "client":{"name":"Ann","phone":5},"paid_at":"","lane_counts":{"aerial":3,"interior":40,"exterior":12,"clip":2},
        "unknown":[1,2]}]}  )");
    ASSERT_TRUE(bookings) << bookings.error();
    ASSERT_EQ(bookings->size(), 1u);
    const ApiBooking& b = bookings->front();
    EXPECT_EQ(b.id, "b1");
    EXPECT_EQ(b.status, "confirmed");
    // Written as the whole number 39 in the reply; coordinates accept both whole and decimal
    // numbers.
    EXPECT_EQ(b.address->lat, 39.0);
    EXPECT_EQ(b.address->lng, -89.5);
    EXPECT_EQ(b.client->name, "Ann");
    // An empty text counts as present and isn't turned into an absent value.
    EXPECT_EQ(b.paid_at, "");
    EXPECT_EQ(b.parent_booking_id, "p0");
    EXPECT_EQ(b.lane_counts, (Lanes{3, 40, 12, 2}));
}

TEST(BookingRecords, ABookingWithIdAndStartOnlyReadsWithEverythingElseAbsent)
{
    // A null address reads as absent. `lat` is only known inside an address, so its wrong type
    // does no harm here, and `start_time` isn't checked for being a date at this stage.
    auto bookings = services::read_booking_response(
        reply_with(R"({"id":"b","start_time":"x","address":null,"lat":"no"})"));
    ASSERT_TRUE(bookings) << bookings.error();
    const ApiBooking& b = bookings->front();
    EXPECT_FALSE(b.status || b.address || b.end_time || b.dropbox_folder_path || b.dropbox_source_path ||
                 b.parent_booking_id || b.client || b.paid_at || b.lane_counts);
}

TEST(BookingRecords, AnyBrokenRuleFailsTheWholeReply)
{
    // Placed ahead of a broken booking, it shows that the bookings already read are not returned
    // when a later one fails.
    const std::string good = R"({"id":"ok","start_time":"t"})";
    struct Case {
        std::string body;
        std::string names; // a part of the reader's explanation
    };
    // A missing, null or non-array `bookings` is an error rather than an empty list, so a caller
    // can't mistake a bad reply for having no bookings. Texts are not converted to numbers, and a
    // repeated key is refused in nested objects as well.
    const Case cases[] = {
        {reply_with(good + R"(,{"id":7,"start_time":"t"})"), "id"},
        {reply_with(R"({"start_time":"t"})"), "id"},
        {reply_with(R"({"id":"x"})"), "start_time"},
        {reply_with(R"({"id":"x","start_time":"t","address":{"lat":"39.1"}})"), "lat"},
        {reply_with(R"({"id":"x","start_time":"t","address":"1 Main St"})"), "address"},
        {reply_with(R"({"id":"x","start_time":"t","status":{}})"), "status"},
        {reply_with(R"({"id":"x","start_time":"t","client":{"name":3}})"), "name"},
        {reply_with(R"({"id":"x","start_time":"t","paid_at":true})"), "paid_at"},
        {reply_with(R"({"id":"x","id":"y","start_time":"t"})"), "duplicate"},
        {reply_with(R"({"id":"x","start_time":"t","address":{"city":"a","city":"b"}})"), "duplicate"},
        {reply_with(good) + " x", "parse error"},
        {R"({"bookings":null})", "bookings"},
        {R"({"bookings":{}})", "bookings"},
        {R"({})", "bookings"},
        {R"([])", "expected"},
        {reply_with("5"), "expected"},
        {"", "parse error"},
        {"<html>", "parse error"},
    };
    for (const auto& c : cases) {
        auto read = services::read_booking_response(c.body);
        ASSERT_FALSE(read) << c.body;
        EXPECT_NE(read.error().find(c.names), std::string::npos) << c.body << " -> " << read.error();
    }
}

TEST(BookingRecords, LaneCountsAreStrictWholeNumbersAndNameTheFirstMissingKey)
{
    struct Case {
        const char* lanes;
        const char* failure; // nullptr: reads
    };
    // The upper limit is the largest 64-bit unsigned number: 18446744073709551615 reads and one
    // more fails. 3.0 and 1e2 are whole by value but are refused because of how they are written.
    // Keys may come in any order, yet the missing one is named in the order aerial, interior,
    // exterior, clip, so `{"clip":1}` reports `aerial`.
    const Case cases[] = {
        {R"({"aerial":3,"interior":40,"exterior":12,"clip":2})", nullptr},
        {R"({"clip":0,"exterior":0,"interior":0,"aerial":18446744073709551615})", nullptr},
        {R"({"aerial":3.0,"interior":0,"exterior":0,"clip":0})", "aerial"},
        {R"({"aerial":3.5,"interior":0,"exterior":0,"clip":0})", "aerial"},
        {R"({"aerial":1e2,"interior":0,"exterior":0,"clip":0})", "aerial"},
        {R"({"aerial":-1,"interior":0,"exterior":0,"clip":0})", "aerial"},
        {R"({"aerial":18446744073709551616,"interior":0,"exterior":0,"clip":0})", "aerial"},
        {R"({"aerial":1,"interior":null,"exterior":0,"clip":0})", "interior"},
        {R"({"aerial":1,"interior":2,"exterior":3})", "missing field `clip`"},
        {R"({"clip":1})", "missing field `aerial`"},
        {R"({"aerial":1,"exterior":2,"clip":3})", "missing field `interior`"},
    };
    for (const auto& c : cases) {
        auto read = services::read_booking_response(
            reply_with(std::string(R"({"id":"x","start_time":"t","lane_counts":)") + c.lanes + "}"));
        if (c.failure == nullptr) {
            // The message after the check is evaluated only when it fails, so `error()` isn't
            // asked of a reply that was read.
            EXPECT_TRUE(read) << c.lanes << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << c.lanes;
            EXPECT_NE(read.error().find(c.failure), std::string::npos) << c.lanes << " -> " << read.error();
        }
    }
}

TEST(BookingRecords, LanesAreWrittenCompactInTheirOrder)
{
    // The 40 lands under `interior`, the second field. The output has the form that the strict
    // reader accepts.
    EXPECT_EQ(services::write_lanes_json(Lanes{3, 40, 12, 2}),
              R"({"aerial":3,"interior":40,"exterior":12,"clip":2})");
}

// Sets just the two fields the reader requires; a test adds what its case is about.
ApiBooking booking(std::string id, std::string start = "2024-03-15T10:00:00Z")
{
    ApiBooking b;
    b.id = std::move(id);
    b.start_time = std::move(start);
    return b;
}

TEST(BookingRecords, CandidateDefaultsForABareBooking)
{
    std::vector<ApiBooking> fetched = {booking("b")};
    BookingCandidate c = services::make_candidate(fetched[0], BookingIndex(fetched));
    std::int64_t start = util::parse_datetime("2024-03-15T10:00:00Z");
    // Without an end, the booking lasts 1,800,000 ms, so 10:00 runs to 10:30. Missing paths become
    // empty texts, while missing coordinates and a missing parent stay absent.
    EXPECT_EQ(c, (BookingCandidate{"b", "No address", "Unknown", start, start + 1'800'000, std::nullopt,
                                   std::nullopt, "", "", std::nullopt}));
}

TEST(BookingRecords, CandidateAddressClientAndEndRules)
{
    struct Case {
        const char* name;
        std::optional<services::ApiAddress> address;
        std::optional<services::ApiClient> client;
        // An end counts only if it can be read and lies after the 10:00 start. 11:00 gives
        // 3,600,000 ms; 10:00 itself, 09:00 and "soon" fall back to the default half hour.
        std::optional<std::string> end;
        std::string address_text;
        std::string client_name;
        std::int64_t length_ms;
    };
    using A = services::ApiAddress;
    // Absent address parts are left out of the joined text, but an empty one keeps its place,
    // hence ", Town". "No address" is used only when the whole address is absent; one without
    // parts gives an empty text. A client's empty name is kept in the same way, and "Unknown"
    // replaces an absent one.
    const Case cases[] = {
        {"all parts", A{"1 Main", "Town", "ST", 1.0, std::nullopt}, services::ApiClient{"Ann"},
         "2024-03-15T11:00:00Z", "1 Main, Town, ST", "Ann", 3'600'000},
        {"empty line1 counts", A{"", "Town", std::nullopt, std::nullopt, std::nullopt},
         services::ApiClient{""}, std::nullopt, ", Town", "", 1'800'000},
        {"no parts", A{}, services::ApiClient{std::nullopt}, "2024-03-15T10:00:00Z", "", "Unknown",
         1'800'000},
        {"end before start", std::nullopt, std::nullopt, "2024-03-15T09:00:00Z", "No address", "Unknown",
         1'800'000},
        {"unreadable end", std::nullopt, std::nullopt, "soon", "No address", "Unknown", 1'800'000},
    };
    for (const auto& c : cases) {
        ApiBooking b = booking("b");
        b.address = c.address;
        b.client = c.client;
        b.end_time = c.end;
        std::vector<ApiBooking> fetched = {b};
        BookingCandidate candidate = services::make_candidate(b, BookingIndex(fetched));
        EXPECT_EQ(candidate.address, c.address_text) << c.name;
        EXPECT_EQ(candidate.client_name, c.client_name) << c.name;
        EXPECT_EQ(candidate.end_ms - candidate.start_ms, c.length_ms) << c.name;
        // A latitude is passed on even when the longitude is missing, as in the first case.
        EXPECT_EQ(candidate.lat, c.address ? c.address->lat : std::nullopt) << c.name;
    }
}

TEST(BookingRecords, AReturnVisitTakesMissingPathsFromTheLastParentThatHasThem)
{
    ApiBooking parent = booking("p");
    parent.dropbox_folder_path = "/Shoots/P";
    ApiBooking again = booking("p");
    again.dropbox_source_path = "/Src/P";
    ApiBooking later = booking("p");
    later.dropbox_folder_path = "/Shoots/P later";
    ApiBooking visit = booking("v");
    visit.parent_booking_id = "p";
    ApiBooking own = booking("w");
    own.parent_booking_id = "p";
    own.dropbox_folder_path = "/Own";
    ApiBooking orphan = booking("o");
    orphan.parent_booking_id = "gone";
    // Three records share the id `p`, and their order decides. Each path is looked up separately:
    // the folder path comes from `later`, the last to have one, and the source path from `again`,
    // since `later` has none.
    std::vector<ApiBooking> fetched = {parent, again, later, visit, own, orphan};
    BookingIndex index(fetched);

    BookingCandidate v = services::make_candidate(visit, index);
    EXPECT_EQ(v.dropbox_folder_path, "/Shoots/P later");
    EXPECT_EQ(v.dropbox_source_path, "/Src/P");
    EXPECT_EQ(v.parent_booking_id, "p");
    // A booking's own path wins, and only the one it lacks is borrowed.
    BookingCandidate w = services::make_candidate(own, index);
    EXPECT_EQ(w.dropbox_folder_path, "/Own");
    EXPECT_EQ(w.dropbox_source_path, "/Src/P");
    BookingCandidate o = services::make_candidate(orphan, index);
    // A parent that isn't in the list is no error; the paths just stay empty.
    EXPECT_EQ(o.dropbox_folder_path, "");
    EXPECT_EQ(o.dropbox_source_path, "");
}

} // namespace
