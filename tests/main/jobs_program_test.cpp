// The job list, lane counts and the automation role through the real program's browser shell.
#include "support/fake_service_process.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testing_support::endpoint;
using testing_support::FakeServiceProcess;
using testing_support::k_home_data;
using testing_support::PalomexProcess;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// The canned sign-in answer for the fake service. Both tests here that call sign_in list it among
// their endpoints, because sign_in expects the program's login command to succeed. The account it
// describes has an API key and no AutoEnhance key.
util::Json login_endpoint()
{
    return endpoint("POST", "/api/desktop/login", 200, {{"apiKey", "key-1"}, {"hasAutoEnhanceKey", false}});
}

// Signs in through the program's own command, so the session is made as a user would make it. The
// HTTP status and the `success` field are checked apart, since a reply can arrive with 200 and
// still report a refusal. An ASSERT in a helper ends only the helper: after a failure here the
// calling test goes on and its later checks fail too.
void sign_in(const PalomexProcess& palomex)
{
    auto login = palomex.invoke("auth_login", {{"email", "ann@example.com"}, {"password", "pw"}});
    ASSERT_EQ(login.status, 200) << login.body;
    ASSERT_EQ(login.body["success"], true) << login.body;
}

// Reduces a job list to its ids in the order of the reply, so one vector comparison checks which
// jobs are there, how many, and how they are sorted.
std::vector<std::string> ids_of(const util::Json& list)
{
    std::vector<std::string> ids;
    for (const auto& job : list) {
        ids.push_back(job["id"].get<std::string>());
    }
    return ids;
}

TEST(JobsProgram, JobsListShowsASeededDataFolderInItsOrder)
{
    TempDir home;
    fs::path data = home.path() / k_home_data;
    // This path is used three times: the routing record is written here, the finished import names
    // it as its folder, and the expected id of the routed row ends with it.
    fs::path raw = home.path() / "Dropbox" / "12 Main St" / "RAW";
    // Both photos are interiors and interiors go to AutoEnhance, which is where the caption "2
    // interiors with AutoEnhance" checked below comes from.
    write_text(raw / ".palomex-routes.json",
               util::dump_json({{"version", 1},
                                {"collection", "12 Main St"},
                                {"routes", {{"interior", {{"kind", "autoenhance"}}}}},
                                {"categories", {{"a.CR3", "interior"}, {"b.CR3", "interior"}}}},
                               2));
    // The file order is import-bk-1, import-bk-2, sky-1, but the expected order is import-bk-2,
    // sky-1, import-bk-1. Start time alone doesn't explain it either: sky-1 began at 09:00 and
    // still precedes import-bk-1 of 10:00 the same day. The two jobs that end up failed stand
    // before the one that is done.
    write_text(data / "jobs.json", util::dump_json(util::Json::array({
                                       {{"id", "import-bk-1"},
                                        {"shoot", "12 Main St"},
                                        {"bookingId", "bk-1"},
                                        {"kind", "import"},
                                        {"status", "done"},
                                        {"startedAt", "2024-05-01T10:00:00+01:00"},
                                        {"folder", raw.string()},
                                        {"retryable", false}},
                                       {{"id", "import-bk-2"},
                                        {"shoot", "4 Oak Lane"},
                                        {"kind", "import"},
                                        {"status", "running"},
                                        {"startedAt", "2024-05-02T10:00:00+01:00"},
                                        {"retryable", false}},
                                       {{"id", "sky-1"},
                                        {"shoot", "9 Elm"},
                                        {"kind", "skies"},
                                        {"status", "failed"},
                                        {"startedAt", "2024-05-01T09:00:00+01:00"},
                                        {"retryable", false}},
                                   })));
    // This run began at 08:00+01:00, the same instant as the 07:00Z of the queue entry below, yet
    // the queued shoot is expected first and this finished run last. Its counts, 3 and 1, become
    // the summary "3 photos, 1 straightened".
    write_text(data / "qc-runs.json",
               util::dump_json(util::Json::array({{{"id", "20240501-080000000"},
                                                   {"shoot", "7 Birch"},
                                                   {"folder", "/f"},
                                                   {"dryRun", false},
                                                   {"status", "done"},
                                                   {"startedAt", "2024-05-01T08:00:00+01:00"},
                                                   {"logPath", "/l"},
                                                   {"photos", 3},
                                                   {"corrected", 1}}})));
    write_text(data / "in-house-queue.json",
               util::dump_json(util::Json::array({{{"rawFolder", "/q/RAW"},
                                                   {"collection", "Q"},
                                                   {"shoot", "Queued"},
                                                   {"queuedAt", "2024-05-01T07:00:00Z"}}})));
    // Started after all the files are written, so the program finds them as the leavings of an
    // earlier run. That is what turns the running import into a failed one.
    PalomexProcess palomex(home.path());

    auto reply = palomex.invoke("jobs_list");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The job that was running when the program last stopped is failed now.
    EXPECT_EQ(ids_of(reply.body),
              (std::vector<std::string>{"in-house-0-/q/RAW", "routed-" + raw.string(), "import-bk-2", "sky-1",
                                        "import-bk-1", "20240501-080000000"}));
    // The indexes in these checks rely on the order asserted just above. If that comparison fails,
    // these look at the wrong rows, so read the id mismatch first.
    EXPECT_EQ(reply.body[1]["caption"], "2 interiors with AutoEnhance");
    // The seeded job had no error text. The sentence is the program's own, added when it found the
    // job still marked as running.
    EXPECT_EQ(reply.body[2]["error"], "The app quit before this finished");
    EXPECT_EQ(reply.body[5]["summary"], "3 photos, 1 straightened");
    // Counts the fields of the queued row. A field added to or dropped from a job's JSON changes
    // this number, even if no other check here looks at that field.
    EXPECT_EQ(reply.body[0].size(), 16u);
}

// The counts are taken for bookings the service knows, from files in the local Dropbox folder. The
// test therefore needs a sign-in, a Dropbox root and the list of shoots before it can ask for
// lanes.
TEST(JobsProgram, ShootLanesCountsASeededShootFolder)
{
    TempDir home;
    // Built to match the booking's path: the root set below is home/Dropbox, and "/Shoots/12 Main
    // St" under it gives this folder.
    fs::path shoot = home.path() / "Dropbox" / "Shoots" / "12 Main St";
    // No photo file is made, only the record of categories, so the photo lanes must be counted
    // from the record: b and d give 2 interiors, a gives 1 exterior, c gives 1 aerial.
    write_text(
        shoot / "RAW" / ".palomex-routes.json",
        util::dump_json(
            {{"categories",
              {{"a.CR3", "exterior"}, {"b.CR3", "interior"}, {"c.DNG", "aerial"}, {"d.CR3", "interior"}}}}));
    // The clips are empty files, so their names decide. One extension is in capitals and one in
    // small letters, both count, and the text file doesn't, which gives 2 clips.
    for (const char* clip : {"x.MOV", "y.mts", "notes.txt"}) {
        write_text(shoot / "Clips" / clip, "");
    }
    // The folder of bk-2 is not created anywhere in this test. It stands for a booked shoot with
    // nothing on disk yet.
    util::Json bookings = {{"bookings", util::Json::array({
                                            {{"id", "bk-1"},
                                             {"start_time", "2024-05-01T10:00:00Z"},
                                             {"dropbox_folder_path", "/Shoots/12 Main St"}},
                                            {{"id", "bk-2"},
                                             {"start_time", "2024-05-01T12:00:00Z"},
                                             {"dropbox_folder_path", "/Shoots/Never Imported"}},
                                        })}};
    FakeServiceProcess fake(home.path(),
                            {{"endpoints", util::Json::array({
                                               login_endpoint(),
                                               endpoint("GET", "/api/external/bookings", 200, bookings),
                                           })}});
    PalomexProcess palomex(home.path(), {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()}});
    sign_in(palomex);
    // The booking paths start at the Dropbox root, so that root has to point into the temporary
    // home before folders are looked up.
    ASSERT_EQ(
        palomex.invoke("config_set", {{"key", "dropboxRoot"}, {"value", (home.path() / "Dropbox").string()}})
            .status,
        200);
    // shoot_lanes is given ids alone, while the folder paths are in the service's bookings. The
    // shoots are listed first for that reason.
    ASSERT_EQ(palomex.invoke("shoots_list").status, 200);

    auto lanes = palomex.invoke("shoot_lanes", {{"bookingIds", {"bk-1", "bk-2", "unknown"}}});
    ASSERT_EQ(lanes.status, 200) << lanes.body;
    // Comparing the dumped text also fixes the order of the lanes. A booking without a folder and
    // an id nobody knows are both left out of the answer, not listed with zeros.
    EXPECT_EQ(util::dump_json(lanes.body), R"({"bk-1":{"aerial":1,"interior":2,"exterior":1,"clip":2}})");
    // A single id must still come in an array. A bare string is refused as a bad argument, not
    // read as a list of one.
    auto refused = palomex.invoke("shoot_lanes", {{"bookingIds", "bk-1"}});
    EXPECT_EQ(refused.status, 400) << refused.body;
}

// Walks one role through its states: held by another device, refused, taken over, given up. Each
// step starts from what the step before left at the fake service, so the order matters.
TEST(JobsProgram, TheAutomationRoleIsClaimedAndNamedAgainstTheFakeService)
{
    TempDir home;
    FakeServiceProcess fake(
        home.path(),
        {{"endpoints", util::Json::array({login_endpoint()})},
         {"automation_device",
          {{"mode", "normal"}, {"holder", {{"device_id", "studio"}, {"name", "Studio iMac"}}}}}});
    PalomexProcess palomex(home.path(), {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()}});
    sign_in(palomex);

    EXPECT_EQ(palomex.invoke("automation_holder").body, "Studio iMac");
    // Being refused the role is an ordinary answer with status 200. The caller has to read `on`
    // and `heldBy` to learn that nothing was switched on.
    auto refused = palomex.invoke("automation_enable", {{"takeover", false}});
    ASSERT_EQ(refused.status, 200) << refused.body;
    EXPECT_EQ(util::dump_json(refused.body), R"({"on":false,"heldBy":"Studio iMac"})");
    // The local setting must follow the outcome of the claim: still off after the refusal, on
    // after the takeover, off again after the role is given up.
    EXPECT_EQ(palomex.invoke("config_get").body["qcEnabled"], false);

    auto taken = palomex.invoke("automation_enable", {{"takeover", true}});
    EXPECT_EQ(util::dump_json(taken.body), R"({"on":true,"heldBy":null})");
    EXPECT_EQ(palomex.invoke("config_get").body["qcEnabled"], true);
    EXPECT_EQ(palomex.invoke("automation_holder").body, nullptr);
    // Both enable calls reached the service, the refused one as well, so there are two claims and
    // index 1 is the takeover. The fake keeps a request body as text, hence the second parse.
    auto claims = fake.requests_to("POST", "/api/desktop/automation-device");
    ASSERT_EQ(claims.size(), 2u);
    util::Json claim = util::Json::parse(claims[1]["body"].get<std::string>());
    EXPECT_EQ(claim["takeover"], true);
    EXPECT_FALSE(claim["device_name"].get<std::string>().empty());

    // Disabling sends one DELETE and clears the holder. The device that had the role before the
    // takeover doesn't get it back.
    EXPECT_EQ(palomex.invoke("automation_disable").body, nullptr);
    EXPECT_EQ(palomex.invoke("config_get").body["qcEnabled"], false);
    EXPECT_EQ(fake.requests_to("DELETE", "/api/desktop/automation-device").size(), 1u);
    EXPECT_EQ(palomex.invoke("automation_holder").body, nullptr);
    // `takeover` has no default: leaving it out is a bad argument, not a plain claim.
    EXPECT_EQ(palomex.invoke("automation_enable").status, 400);
}

} // namespace
