/*
 * Checks what a scan tells the page while it runs, and the report that explains how files were
 * matched to bookings. Progress calls go through a test app whose shell records each event, and
 * the tests read those events back in order. A ScanTurn marks the thread that runs a scan; while
 * one is held, reports that would go backwards or that belong to a replaced scan are dropped. The
 * report test builds bookings, files and an outcome by hand and compares the indented JSON.
 */
#include "services/scan/scan_pipeline.hpp"
#include "services/scan/scan_progress.hpp"
#include "support/match_fixtures.hpp"
#include "support/scoped_process_state.hpp"
#include "support/test_app.hpp"
#include "util/json.hpp"

#include <cmath>
#include <cstdlib>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::local_ms;
using testing_support::photo_at;
using testing_support::TestApp;
using testing_support::visit;

TEST(ScanProgress, HelpersSendTheirPhasesAndMessages)
{
    TestApp t;
    services::scan::emit_exif_progress(*t, 200, 453);
    services::scan::emit_sorting_progress(*t, 7);
    struct Case {
        double p;
        std::uint64_t n;
    };
    // The fraction fills the part of the bar from 350 to 1000, as 350 + 650 * p: 0.5 gives 675.
    // The result is what gets limited, not the fraction: 2.0 would give 1650 and becomes 1000, and
    // -1.0 would give -300 and becomes 0.
    const Case fractions[] = {{0.0, 350}, {0.5, 675}, {1.0, 1000}, {2.0, 1000}, {-1.0, 0}};
    for (const auto& c : fractions) {
        services::scan::sorting_progress(*t, c.p);
    }
    // No ScanTurn is held in this test, so the last report, 0, is sent even though it follows
    // 1000.
    auto events = t.shell.events_named("scan:progress");
    ASSERT_EQ(events.size(), 2 + std::size(fractions));
    EXPECT_EQ(
        util::dump_json(events[0].payload),
        R"j({"phase":"reading-exif","current":200,"total":453,"message":"Reading timestamps... (200/453)"})j");
    EXPECT_EQ(
        util::dump_json(events[1].payload),
        R"j({"phase":"sorting","current":7,"total":1000,"message":"Sorting interiors from exteriors... (0%)"})j");
    for (std::size_t i = 0; i < std::size(fractions); ++i) {
        EXPECT_EQ(events[2 + i].payload["current"], fractions[i].n) << fractions[i].p;
        EXPECT_EQ(events[2 + i].payload["total"], 1000);
    }
}

// The sort's share of 1000 is said as a percentage, never as a count of photos it doesn't have.
TEST(ScanProgress, SortingWordsGiveAPercentageOfTheSort)
{
    struct Case {
        std::uint64_t n;
        const char* words;
    };
    // The percentage is rounded down, so 999 still reads 99% and only a full 1000 reads 100%.
    // Above 1000 the words stop at 100%, but current is passed on unchanged, as 4000 shows.
    const Case cases[] = {
        {0, "Sorting interiors from exteriors... (0%)"},
        {9, "Sorting interiors from exteriors... (0%)"},
        {350, "Sorting interiors from exteriors... (35%)"},
        {935, "Sorting interiors from exteriors... (93%)"},
        {999, "Sorting interiors from exteriors... (99%)"},
        {1000, "Sorting interiors from exteriors... (100%)"},
        {4000, "Sorting interiors from exteriors... (100%)"},
    };
    TestApp t;
    for (const auto& c : cases) {
        services::scan::emit_sorting_progress(*t, c.n);
    }
    auto events = t.shell.events_named("scan:progress");
    ASSERT_EQ(events.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(events[i].payload["message"], cases[i].words) << cases[i].n;
        EXPECT_EQ(events[i].payload["current"], cases[i].n);
        EXPECT_EQ(events[i].payload["total"], 1000);
    }
}

// Counts that come late from the scan's threads, and a scan replaced by a newer one, never pull
// the page's bar back.
TEST(ScanProgress, AScanNeverSaysLessThanItHasSaidAndAReplacedScanSaysNothing)
{
    using services::scan::emit_scan_progress;
    TestApp t;
    // Gives every progress event so far as "phase current/total", so each check below sees the
    // whole history and a dropped report shows as a missing entry.
    auto phases = [&t] {
        std::vector<std::string> out;
        for (const auto& e : t.shell.events_named("scan:progress")) {
            out.push_back(fmt::format("{} {}/{}", e.payload["phase"].get<std::string>(),
                                      e.payload["current"].get<std::uint64_t>(),
                                      e.payload["total"].get<std::uint64_t>()));
        }
        return out;
    };
    std::uint64_t older_turn = 0;
    {
        services::scan::ScanTurn older(*t);
        // The turn is kept per thread, so its number is saved here for use on the other thread,
        // where of_this_thread would give the newer scan's turn.
        older_turn = services::scan::ScanTurn::of_this_thread();
        emit_scan_progress(*t, {"reading-exif", 400, 800, ""});
        // Dropped, because 400 was already said for this phase. The later 437 is dropped after 687
        // in the same way.
        emit_scan_progress(*t, {"reading-exif", 200, 800, ""});
        services::scan::emit_sorting_progress(*t, 687);
        services::scan::emit_sorting_progress(*t, 437);
        // This report is dropped as well once sorting has begun. The second 687 does go out: a
        // repeat of the same count is not a step back.
        emit_scan_progress(*t, {"matching", 0, 0, ""});
        services::scan::emit_sorting_progress(*t, 687);
        EXPECT_EQ(phases(),
                  (std::vector<std::string>{"reading-exif 400/800", "sorting 687/1000", "sorting 687/1000"}));

        // The card is put back: a newer scan begins on another thread and starts from nothing.
        std::thread([&t, older_turn] {
            // Starting this turn silences the older one and clears what was said before, so 0/0 is
            // sent although the older scan had reached 687. Without a turn argument,
            // scan_may_speak asks about the calling thread's own turn.
            services::scan::ScanTurn newer(*t);
            emit_scan_progress(*t, {"scanning", 0, 0, ""});
            EXPECT_FALSE(services::scan::scan_may_speak(*t, older_turn));
            EXPECT_TRUE(services::scan::scan_may_speak(*t));
        }).join();
        // The newer scan has already ended here, since join waited for its thread, but the older
        // one stays silent. Naming the older turn outright, as a worker thread could, doesn't get
        // through either.
        services::scan::emit_sorting_progress(*t, 900);
        services::scan::emit_exif_progress(*t, 800, 800, older_turn);
        EXPECT_FALSE(services::scan::scan_may_speak(*t));
    }
    EXPECT_EQ(phases().back(), "scanning 0/0");
    EXPECT_EQ(phases().size(), 4u);
    // Outside any scan nothing is held back.
    emit_scan_progress(*t, {"reading-exif", 1, 2, ""});
    EXPECT_EQ(phases().size(), 5u);
}

TEST(MatchDiagnostics, ListsBookingsAndFilesWithSortedKeys)
{
    // The zone is fixed so that ts_ms is the same on every machine: 10:05 in New York in May is
    // 14:05 UTC, which is 1715004300000.
    testing_support::ScopedTimeZone time_zone("America/New_York");
    auto a = visit("A", local_ms("2024-05-06T10:00:00"), local_ms("2024-05-06T11:30:00"),
                   services::GeoPoint{40.7127764, -74.0059728});
    a.address = "1 Main St";
    // The end time fits in 64 bits but lies far beyond any date that can be written, so it comes
    // out as empty text.
    auto r = visit("R", local_ms("2024-05-08T09:00:00"), 9'000'000'000'000'000'000, std::nullopt, "A");
    r.address = "1 Main St";
    // JSON has no way to write NaN, so the latitude becomes null, just like the longitude that was
    // never set.
    r.lat = std::numeric_limits<double>::quiet_NaN();
    auto in_a =
        photo_at("IMG_1.CR3", local_ms("2024-05-06T10:05:00"), services::GeoPoint{40.7127764, -74.0059728});
    auto both = photo_at("IMG_2.CR3", local_ms("2024-05-06T10:06:00"));
    auto clip = photo_at("CLIP.MOV", local_ms("2024-05-06T10:07:00"));
    clip.is_video = true;
    services::MatchOutcome outcome;
    outcome.assigned["A"] = {in_a, both};
    // The same photo sits under both bookings, but assigned_to holds a single id. R, the later
    // booking, is the one reported.
    outcome.assigned["R"] = {both};
    outcome.unmatched = {clip};

    // A file's position is text rounded to six decimals, so -74.0059728 becomes -74.005973, while
    // a booking keeps its full numbers.
    auto json = services::scan::match_diagnostics({a, r}, {in_a, both, clip}, outcome);
    const char* expected = R"({
  "bookings": [
    {
      "address": "1 Main St",
      "end": "2024-05-06 11:30:00",
      "id": "A",
      "lat": 40.7127764,
      "lng": -74.0059728,
      "parent": null,
      "start": "2024-05-06 10:00:00"
    },
    {
      "address": "1 Main St",
      "end": "",
      "id": "R",
      "lat": null,
      "lng": null,
      "parent": "A",
      "start": "2024-05-08 09:00:00"
    }
  ],
  "files": [
    {
      "assigned_to": "A",
      "gps": "40.712776,-74.005973",
      "is_video": false,
      "name": "IMG_1.CR3",
      "ts": "2024-05-06 10:05:00",
      "ts_ms": 1715004300000
    },
    {
      "assigned_to": "R",
      "gps": null,
      "is_video": false,
      "name": "IMG_2.CR3",
      "ts": "2024-05-06 10:06:00",
      "ts_ms": 1715004360000
    },
    {
      "assigned_to": "UNMATCHED",
      "gps": null,
      "is_video": true,
      "name": "CLIP.MOV",
      "ts": "2024-05-06 10:07:00",
      "ts_ms": 1715004420000
    }
  ],
  "unmatched_count": 1
})";
    EXPECT_EQ(util::dump_json(json, 2), expected);
}

} // namespace
