/*
 * Checks the round trip between local matching and an outside matching service: photos and
 * bookings become a question, the service's reply is parsed, and its assignments are applied to an
 * outcome. build_question sorts photos into clusters and bookings into projects, and gives both
 * the short ids a reply refers to. read_match_reply checks the reply's form, while apply_reply
 * resolves the ids and places by time overlap what the reply left open. Tests that convert local
 * times run in a fixture that sets the time zone first, because both the instants and the expected
 * labels depend on it.
 */
#include "services/llm_review.hpp"
#include "support/match_fixtures.hpp"
#include "util/json.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace lr = services::llm_review;
using services::GeoPoint;
using services::MatchBooking;
using services::ScannedPhoto;
using testing_support::local_ms;
using testing_support::names_of;
using testing_support::Offset;
using testing_support::photo_at;
using testing_support::visit;
using Table = std::map<std::string, std::vector<std::string>>;

// Base fixture for tests that turn local times into instants or labels; both directions must read
// the same zone.
class ServiceMatch : public ::testing::Test {
  protected:
    // The last argument overwrites a TZ already in the environment, so the expected texts do not
    // depend on the machine's own zone.
    void SetUp() override { ::setenv("TZ", "America/New_York", 1); }
};

TEST_F(ServiceMatch, LabelsTimesInLocalTime)
{
    struct Case {
        std::int64_t ms;
        const char* label;
    };
    // The rows cover the edges of the 12-hour clock. 00:00:59 gives 12:00 AM, so seconds are
    // dropped and not rounded, and midnight is written as 12 rather than 0. Minutes are padded to
    // two digits (9:07) but days and hours are not. An instant too large for a calendar date gives
    // a word instead of failing.
    const Case cases[] = {
        {local_ms("2025-03-04T14:05:00"), "Tue, Mar 4 2:05 PM"},
        {local_ms("2025-03-04T00:00:59"), "Tue, Mar 4 12:00 AM"},
        {local_ms("2025-03-04T12:30:00"), "Tue, Mar 4 12:30 PM"},
        {local_ms("2024-11-30T09:07:00"), "Sat, Nov 30 9:07 AM"},
        {local_ms("2024-12-01T23:59:00"), "Sun, Dec 1 11:59 PM"},
        {9'000'000'000'000'000'000, "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lr::time_label(c.ms), c.label) << c.ms;
    }
}

// Photos are put in time order first, then cut where the pause between neighbours reaches 5
// minutes. In the second row the sorted pauses are 4:00 and 4:59, so the three photos stay
// together; in the third they are 4:00 and 5:00, which gives clusters of 2 and 1.
TEST_F(ServiceMatch, CutsClustersAtFiveMinutePauses)
{
    struct Case {
        const char* what;
        std::vector<const char*> times;
        // Expected number of photos in each cluster, earliest cluster first.
        std::vector<std::size_t> counts;
    };
    const Case cases[] = {
        {"one photo is one cluster", {"2024-05-06T10:00:00"}, {1}},
        {"a pause just under 5 minutes keeps one cluster",
         {"2024-05-06T10:08:59", "2024-05-06T10:00:00", "2024-05-06T10:04:00"},
         {3}},
        {"a pause of exactly 5 minutes starts another",
         {"2024-05-06T10:00:00", "2024-05-06T10:04:00", "2024-05-06T10:09:00"},
         {2, 1}},
    };
    for (const auto& c : cases) {
        std::vector<ScannedPhoto> photos;
        for (const char* t : c.times) {
            photos.push_back(photo_at(t, local_ms(t)));
        }
        auto q = lr::build_question(photos, {});
        std::vector<std::size_t> counts;
        for (std::size_t i = 0; i < q.clusters.size(); ++i) {
            // Ids follow the clusters' time order; a reply names clusters by these ids, so they
            // must match their index.
            EXPECT_EQ(q.clusters[i].id, "c" + std::to_string(i)) << c.what;
            counts.push_back(q.clusters[i].photos.size());
            // The count sent to the service must agree with the cluster kept in memory, since the
            // reply is applied to the latter.
            EXPECT_EQ(q.body["clusters"][i]["count"], q.clusters[i].photos.size()) << c.what;
        }
        EXPECT_EQ(counts, c.counts) << c.what;
    }
}

TEST_F(ServiceMatch, AsksAboutClustersAndProjectsInTheServicesShape)
{
    // R is a return visit to S but is listed first. The expected order S, R in visit_ids and in
    // timeBlocks therefore shows that a project's visits do not simply follow the input.
    std::vector<MatchBooking> bookings = {
        visit("R", local_ms("2025-03-06T09:00:00"), local_ms("2025-03-06T10:30:00"), std::nullopt, "S"),
        visit("S", local_ms("2025-03-04T14:05:00"), local_ms("2025-03-04T15:05:00")),
    };
    bookings[1].address = "12 Oak St, Springfield";
    // The quotes in the name check that the body escapes text taken from a booking.
    bookings[1].client_name = "Jo \"JJ\" Smith";
    // Listed late before early, and 110 minutes apart, so they must be reordered and form two
    // clusters.
    std::vector<ScannedPhoto> photos = {
        photo_at("late", local_ms("2025-03-04T16:00:00")),
        photo_at("early", local_ms("2025-03-04T14:10:00")),
    };
    auto q = lr::build_question(photos, bookings);
    EXPECT_EQ(names_of(q.photos), (std::vector<std::string>{"early", "late"}));
    ASSERT_EQ(q.projects.size(), 1u);
    EXPECT_EQ(q.projects[0].visit_ids, (std::vector<std::string>{"S", "R"}));
    // Compares the whole text, so key order and spacing count too. The dash stands in ordinary
    // literals because a raw string would keep the escape as plain characters, and the body is
    // expected to hold the dash itself.
    EXPECT_EQ(
        util::dump_json(q.body),
        R"({"clusters":[{"id":"c0","count":1,"firstTime":"Tue, Mar 4 2:10 PM","lastTime":"Tue, Mar 4 2:10 PM"},)"
        R"({"id":"c1","count":1,"firstTime":"Tue, Mar 4 4:00 PM","lastTime":"Tue, Mar 4 4:00 PM"}],)"
        R"("projects":[{"id":"p0","address":"12 Oak St, Springfield","clientName":"Jo \"JJ\" Smith",)"
        R"("timeBlocks":["Tue, Mar 4 2:05 PM)"
        "\u2013"
        R"(Tue, Mar 4 3:05 PM","Thu, Mar 6 9:00 AM)"
        "\u2013"
        R"(Thu, Mar 6 10:30 AM"]}]})");
}

TEST(MatchReply, ReadsOnlyWellFormedReplies)
{
    struct Case {
        const char* body;
        bool ok;
        // Compared only for replies that are accepted.
        std::size_t assignments;
    };
    // A reply needs an assignments array whose entries each have a string projectId and an array
    // of string clusterIds; an empty array will do. Unknown keys are ignored and unassigned may be
    // absent, null or an array. A repeated key is refused at both levels, as is text after the
    // closing brace, while surrounding spaces are accepted.
    const Case cases[] = {
        {R"({"assignments":[]})", true, 0},
        {R"({"assignments":[{"projectId":"p0","clusterIds":["c0","c1"]}],"unassigned":null})", true, 1},
        {R"({"assignments":[{"projectId":"p0","clusterIds":[],"why":"x"}],"unassigned":["c2"],"extra":1})",
         true, 1},
        {R"( {"assignments":[]} )", true, 0},
        {R"({"unassigned":[]})", false, 0},
        {R"({"assignments":[],"assignments":[]})", false, 0},
        {R"({"assignments":[{"projectId":"p0","projectId":"p1","clusterIds":[]}]})", false, 0},
        {R"({"assignments":[{"clusterIds":[]}]})", false, 0},
        {R"({"assignments":[{"projectId":"p0"}]})", false, 0},
        {R"({"assignments":[{"projectId":3,"clusterIds":[]}]})", false, 0},
        {R"({"assignments":[{"projectId":"p0","clusterIds":"c0"}]})", false, 0},
        {R"({"assignments":[{"projectId":"p0","clusterIds":[0]}]})", false, 0},
        {R"({"assignments":{}})", false, 0},
        {R"({"assignments":[],"unassigned":"c0"})", false, 0},
        {R"({"assignments":[]} trailing)", false, 0},
        {R"([])", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        auto reply = lr::read_match_reply(c.body);
        // Must stop the test on a mismatch, because the branches below read either the value or
        // the error.
        ASSERT_EQ(reply.has_value(), c.ok) << c.body;
        if (reply) {
            EXPECT_EQ(reply->size(), c.assignments) << c.body;
        } else {
            EXPECT_FALSE(reply.error().empty()) << c.body;
        }
    }
    // The error has to name the missing key, so that a log shows what the reply lacked.
    auto missing = lr::read_match_reply(R"({"unassigned":[]})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("assignments"), std::string::npos) << missing.error();
}

// Three clusters: c0 at 14:00-14:30, c1 at 17:00, c2 at 20:00; shoots S (with return visit R)
// and T.
class ApplyReply : public ServiceMatch {
  protected:
    std::vector<MatchBooking> bookings;
    lr::ServiceQuestion question;

    void SetUp() override
    {
        // The base must set the zone before local_ms converts the texts below.
        ServiceMatch::SetUp();
        bookings = {
            visit("T", local_ms("2024-05-06T14:15:00"), local_ms("2024-05-06T16:00:00")),
            visit("S", local_ms("2024-05-06T13:00:00"), local_ms("2024-05-06T14:00:00")),
            visit("R", local_ms("2024-05-07T09:00:00"), local_ms("2024-05-07T10:00:00"), std::nullopt, "S"),
        };
        // The nine c0 photos are at most 4 minutes apart, so a half-hour stretch stays one cluster
        // under the 5-minute rule. c2 is listed first but gets the last id, because ids follow
        // time.
        question = lr::build_question(
            {
                photo_at("c2", local_ms("2024-05-06T20:00:00")),
                photo_at("c0a", local_ms("2024-05-06T14:00:00")),
                photo_at("c0b", local_ms("2024-05-06T14:04:00")),
                photo_at("c0c", local_ms("2024-05-06T14:08:00")),
                photo_at("c0d", local_ms("2024-05-06T14:12:00")),
                photo_at("c0e", local_ms("2024-05-06T14:16:00")),
                photo_at("c0f", local_ms("2024-05-06T14:20:00")),
                photo_at("c0g", local_ms("2024-05-06T14:24:00")),
                photo_at("c0h", local_ms("2024-05-06T14:28:00")),
                photo_at("c0i", local_ms("2024-05-06T14:30:00")),
                photo_at("c1", local_ms("2024-05-06T17:00:00")),
            },
            bookings);
    }

    // Finds the project by a visit it holds, so the cases do not depend on how projects are
    // numbered.
    std::string project_of(const std::string& visit_id) const
    {
        for (const auto& p : question.projects) {
            for (const auto& v : p.visit_ids) {
                if (v == visit_id) {
                    return p.id;
                }
            }
        }
        // Records the failure and carries on; the fatal assertions cannot be used in a function
        // that returns a value.
        ADD_FAILURE() << "no project holds " << visit_id;
        return "";
    }

    services::MatchOutcome apply(const std::vector<lr::MatchAssignment>& assignments) const
    {
        services::MatchOutcome outcome;
        for (const auto& b : bookings) {
            // Indexing creates an empty list for each visit, which is why R appears in the
            // expected tables with no photos.
            outcome.assigned[b.id];
        }
        lr::apply_reply(question, assignments, bookings, outcome);
        return outcome;
    }
};

TEST_F(ApplyReply, PlacesByTheReplyThenByTimeOverlap)
{
    ASSERT_EQ(question.clusters.size(), 3u);
    const std::vector<std::string> c0 = {"c0a", "c0b", "c0c", "c0d", "c0e", "c0f", "c0g", "c0h", "c0i"};
    // R's list stays empty in every case because a project's photos go under its earliest visit,
    // here S.
    auto with = [&](std::vector<std::string> s, std::vector<std::string> t) {
        return Table{{"R", {}}, {"S", std::move(s)}, {"T", std::move(t)}};
    };
    struct Case {
        const char* what;
        std::vector<lr::MatchAssignment> assignments;
        Table assigned;
        std::vector<std::string> unmatched;
    };
    const Case cases[] = {
        // c0 overlaps S's visit by 1 ms (touching at 14:00) and T's by 900,001 ms.
        {"no assignments: the largest overlap wins; what overlaps nothing stays unmatched",
         {},
         with({}, c0),
         {"c1", "c2"}},
        {"an assignment goes under the project's earliest visit",
         {{project_of("R"), {"c1", "c2"}}},
         with({"c1", "c2"}, c0),
         {}},
        {"an unknown project is skipped whole, its clusters placed by overlap",
         {{"p9", {"c0", "c1"}}},
         with({}, c0),
         {"c1", "c2"}},
        {"an unknown cluster id is skipped", {{project_of("S"), {"c7", "c2"}}}, with({"c2"}, c0), {"c1"}},
        {"a cluster named twice is placed once, where it was named first",
         {{project_of("S"), {"c1", "c1"}}, {project_of("T"), {"c1", "c2"}}},
         // T takes c2 from the reply first, then c0 by overlap.
         with({"c1"},
              [&] {
                  std::vector<std::string> t = {"c2"};
                  t.insert(t.end(), c0.begin(), c0.end());
                  return t;
              }()),
         {}},
    };
    for (const auto& c : cases) {
        auto outcome = apply(c.assignments);
        EXPECT_EQ(names_of(outcome.assigned), c.assigned) << c.what;
        EXPECT_EQ(names_of(outcome.unmatched), c.unmatched) << c.what;
    }
}

TEST_F(ServiceMatch, LocalPassesPlaceWhatTheyCanAndLeaveTheRest)
{
    const GeoPoint home = testing_support::offset_point(testing_support::k_base_point, Offset{});
    std::vector<MatchBooking> bookings = {
        visit("A", local_ms("2024-05-06T10:00:00"), local_ms("2024-05-06T11:00:00"), home),
        visit("A2", local_ms("2024-05-09T10:00:00"), local_ms("2024-05-09T11:00:00"), std::nullopt, "A"),
        visit("B", local_ms("2024-05-07T10:00:00"), local_ms("2024-05-07T11:00:00")),
    };
    // The day pass can place only the first photo. The third is six hours after the second, so it
    // is not carried along with that photo's position.
    std::vector<ScannedPhoto> photos = {
        photo_at("day", local_ms("2024-05-06T10:30:00")),
        // No visit that day, but taken at A's address: attached.
        photo_at("near", local_ms("2024-05-08T12:00:00"), home),
        // No visit that day and no position: left for the service.
        photo_at("lost", local_ms("2024-05-08T18:00:00")),
    };
    auto local = lr::match_locally(photos, bookings);
    EXPECT_EQ(names_of(local.assigned), (Table{{"A", {"day", "near"}}, {"A2", {}}, {"B", {}}}));
    EXPECT_EQ(names_of(local.remaining), (std::vector<std::string>{"lost"}));

    // Without photos each visit still gets an entry, so callers can rely on finding its id in the
    // table.
    auto none = lr::match_locally({}, bookings);
    EXPECT_EQ(names_of(none.assigned), (Table{{"A", {}}, {"A2", {}}, {"B", {}}}));
    EXPECT_TRUE(none.remaining.empty());
}

} // namespace
