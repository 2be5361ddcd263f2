// What the real program's scan takes from the sources it is given: every file once, under its
// own name whatever bytes that is made of, and its diagnostics where only this user can look.
#include "support/event_listener.hpp"
#include "support/fake_service_process.hpp"
#include "support/media_fixtures.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using testing_support::CaptureTags;
using testing_support::EventListener;
using testing_support::FakeServiceProcess;
using testing_support::k_home_data;
using testing_support::PalomexProcess;
using testing_support::TempDir;

namespace {

// The program, signed in to a fake service that has no bookings, so every file is unmatched.
struct ScanningProgram {
    // The order of these members matters: the service needs the home folder, and the program needs
    // both the folder and the service's origin. Destruction runs the other way, so the program
    // goes first and the folder last.
    TempDir home;
    FakeServiceProcess fake{home.path(),
                            {{"bookings", util::Json::array()},
                             {"endpoints", util::Json::array({testing_support::endpoint(
                                               "POST", "/api/desktop/login", 200,
                                               {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", false}})})}}};
    // With the time zone set to UTC, the expected times can end in +00:00 whatever zone the
    // machine is in.
    PalomexProcess palomex{home.path(), {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()}, {"TZ", "UTC"}}};

    // Signs in before any test body runs. A constructor can't use ASSERT, so a failed sign-in is
    // recorded and the test still goes on.
    ScanningProgram()
    {
        EXPECT_EQ(
            palomex.invoke("auth_login", {{"email", "a@example.com"}, {"password", "pw"}}).body["success"],
            true);
    }

    // The scan's one "scan:complete" or "scan:error" event.
    util::Json scan(const std::vector<std::string>& volumes)
    {
        // Listening starts before the scan does, so that a scan that ends at once can't send its
        // last event unheard.
        EventListener events(palomex);
        EXPECT_EQ(palomex.invoke("scan_start", {{"volumes", volumes}, {"fullScan", true}}).status, 200);
        // The wait names only "scan:complete", so it is cut into rounds of 200 ms, and each
        // round's events are searched for either ending. 150 rounds of 200 ms make about 30
        // seconds at most.
        for (int i = 0; i < 150; ++i) {
            for (const auto& e : events.wait_for("scan:complete", "", std::chrono::milliseconds(200))) {
                if (e["event"] == "scan:complete" || e["event"] == "scan:error") {
                    return e;
                }
            }
        }
        // Null stands for a scan that reported no ending in time; it has no event name, so the
        // callers' checks on "event" fail.
        return nullptr;
    }
};

std::vector<std::pair<std::string, std::string>> names_and_times(const util::Json& complete)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : complete["payload"]["unmatched"]["files"]) {
        out.emplace_back(f["fileName"], f["timestamp"]);
    }
    // Sorted by name, then time, so the tests don't depend on the order of the scan. Duplicates
    // stay in, so a file taken twice shows as an extra pair.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CardSources, AFileWhoseNameIsNoUtf8IsScannedUnderItsOwnBytesAndShownWithAReplacement)
{
    ScanningProgram p;
    fs::path dcim = p.home / "card" / "DCIM";
    testing_support::make_photo(dcim / "IMG_0001.CR3", CaptureTags::dated("2024:05:09 18:00:00"));
    // The byte 0xFF never occurs in UTF-8. The literal is split because a hex escape would
    // otherwise take in the digits that follow it.
    testing_support::make_photo(dcim / "IMG\xff"
                                       "0004.CR3",
                                CaptureTags::dated("2024:05:09 18:01:00"));
    auto done = p.scan({(p.home / "card").string()});
    ASSERT_EQ(done["event"], "scan:complete") << done;
    using Seen = std::vector<std::pair<std::string, std::string>>;
    // EF BF BD is U+FFFD, the replacement character, here once for the one bad byte. It sorts
    // after the underscore (5F), so this file comes second.
    EXPECT_EQ(names_and_times(done), (Seen{{"IMG_0001.CR3", "2024-05-09T18:00:00+00:00"},
                                           {"IMG\xEF\xBF\xBD"
                                            "0004.CR3",
                                            "2024-05-09T18:01:00+00:00"}}));
}

TEST(CardSources, ASourceGivenTwiceGivesItsFilesOnceAndANulInASourceIsRefused)
{
    ScanningProgram p;
    const std::string card = (p.home / "card").string();
    testing_support::make_photo(p.home / "card" / "DCIM" / "IMG_0001.CR3",
                                CaptureTags::dated("2024:05:09 18:00:00"));

    fs::create_directory_symlink(p.home / "card", p.home / "card-link");
    // However a source is written, it is the folder it leads to that counts.
    const std::vector<std::string> cases[] = {
        {card, card, card + "/"},
        {card, card + "/DCIM/.."},
        {card + "/DCIM/../DCIM", card},
        {card, (p.home / "card-link").string()},
    };
    for (const auto& sources : cases) {
        SCOPED_TRACE(sources.back());
        auto twice = p.scan(sources);
        ASSERT_EQ(twice["event"], "scan:complete") << twice;
        // The total and the list are checked separately: a file could be counted twice yet listed
        // once, or the reverse.
        EXPECT_EQ(twice["payload"]["totalFilesOnCard"], 1);
        EXPECT_EQ(names_and_times(twice).size(), 1u);
    }

    // The NUL is added as a one-character string, since a plain literal would end there. The card
    // does hold a photo, so a path cut short at the NUL would find it and complete instead of
    // failing.
    auto nul = p.scan({card + std::string(1, '\0') + "/x"});
    EXPECT_EQ(nul["event"], "scan:error");
    EXPECT_EQ(nul["payload"]["message"], "No media files found.");
}

TEST(CardSources, DiagnosticsGoToAFolderOnlyThisUserCanEnter)
{
    ScanningProgram p;
    testing_support::make_photo(p.home / "card" / "DCIM" / "IMG_0001.CR3",
                                CaptureTags::dated("2024:05:09 18:00:00"));
    ASSERT_EQ(p.scan({(p.home / "card").string()})["event"], "scan:complete");

    fs::path folder = p.home / k_home_data.string() / "diagnostics";
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << "no private diagnostics folder";
    // The mask drops the file type bits and leaves the permissions: 0700 lets only the owner
    // enter, and 0600 below lets only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* name :
         {"ve-zedovi-match-debug.json", "ve-zedovi-bookings.json", "ve-zedovi-query.txt"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(::stat((folder / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

} // namespace
