// A generated card scanned and imported through the real program's browser shell, against the
// fake-service program and the stand-in Dropbox client.
#include "services/import/copy_record.hpp"
#include "support/dropbox_stand_in.hpp"
#include "support/event_listener.hpp"
#include "support/eventually.hpp"
#include "support/fake_service_process.hpp"
#include "support/hanging_python.hpp"
#include "support/media_fixtures.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <fmt/core.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::CaptureTags;
using testing_support::endpoint;
using testing_support::EventListener;
using testing_support::FakeServiceProcess;
using testing_support::files_in;
using testing_support::PalomexProcess;

constexpr double k_lat1 = 40.7127764, k_lng1 = -74.0059728;
constexpr double k_lat2 = 40.7580, k_lng2 = -73.9855;
constexpr double k_lat3 = 40.6782, k_lng3 = -73.9442;
constexpr const char* k_udid = "00008030-001A2B3C";

struct GeneratedCard {
    fs::path root;
    std::size_t b1_photos = 0;
    std::size_t b2_photos = 0;

    explicit GeneratedCard(const fs::path& card) : root(card)
    {
        fs::path dcim = card / "DCIM";
        // Shoot 1 at 14:00 local (UTC on this run): twelve photos, a pair of same-named files
        // from two cameras, and two clips.
        for (int i = 1; i <= 12; ++i) {
            testing_support::make_photo(
                dcim / "100CANON" / fmt::format("IMG_{:04}.CR3", i),
                CaptureTags::dated(fmt::format("2024:05:06 14:{:02}:00", 5 + i), {}, k_lat1, k_lng1));
        }
        testing_support::make_photo(dcim / "101OTHER" / "IMG_0001.CR3",
                                    CaptureTags::dated("2024:05:06 14:30:30", {}, k_lat1 + 0.0001, k_lng1));
        b1_photos = 13;
        testing_support::make_clip(dcim / "100CANON" / "MVI_0101.MOV", "2024-05-06T14:20:00Z");
        testing_support::make_clip(dcim / "100CANON" / "MVI_0102.MOV", "2024-05-06T14:21:00Z");
        // Shoot 2 at 16:00: ten photos and a clip.
        for (int i = 21; i <= 30; ++i) {
            testing_support::make_photo(
                dcim / "100CANON" / fmt::format("IMG_{:04}.CR3", i),
                CaptureTags::dated(fmt::format("2024:05:06 16:{:02}:00", i), {}, k_lat2, k_lng2));
        }
        b2_photos = 10;
        testing_support::make_clip(dcim / "100CANON" / "MVI_0103.MOV", "2024-05-06T16:40:00Z");
        // Three days later, far away: matched to nothing.
        for (int i = 41; i <= 43; ++i) {
            testing_support::make_photo(
                dcim / "100CANON" / fmt::format("IMG_{:04}.CR3", i),
                CaptureTags::dated(fmt::format("2024:05:09 09:{:02}:00", i), {}, 34.05, -118.24));
        }
    }
};

// A clip on the stand-in iPhone, taken at noon (UTC) yesterday: the phone lists only the videos
// of the last days, and its file time stands for the capture time.
struct PhoneClip {
    fs::path phones;
    fs::path file;
    std::string day;

    explicit PhoneClip(const fs::path& folder) : phones(folder)
    {
        fs::create_directories(phones / k_udid);
        testing_support::write_text(phones / k_udid / "name", "Test iPhone\n");
        file = phones / k_udid / "DCIM/100APPLE/IMG_0500.MOV";
        testing_support::make_clip(file, std::nullopt);
        auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        long long noon = now / 86400 * 86400 - 86400 + 43200;
        testing_support::set_mtime(file, noon);
        std::time_t t = static_cast<std::time_t>(noon);
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
        day = text;
    }
};

// Whether the stand-in Dropbox client is there and going on with its work: neither stopped nor
// gone.
bool running_or_sleeping(pid_t pid)
{
    char state = testing_support::process_state(pid);
    return state == 'S' || state == 'R';
}

util::Json booking(const std::string& id, const std::string& start, const std::string& end,
                   const std::string& line, double lat, double lng, const std::string& folder)
{
    util::Json b = FakeServiceProcess::booking(id, start, end, line, lat, lng);
    b["dropbox_folder_path"] = folder;
    return b;
}

// Shoot 3, yesterday around noon: where the phone's clip belongs.
util::Json phone_shoot(const PhoneClip& phone)
{
    return booking("b3", phone.day + "T11:00:00Z", phone.day + "T13:00:00Z", "3 Elm St", k_lat3, k_lng3,
                   "/Shoots/3 Elm St");
}

// What the fake service answers in every run, before anything a test adds: the sign-in, the
// bookings and the match.
util::Json sign_in_and_bookings(const util::Json& bookings, bool auto_enhance_key)
{
    return util::Json::array({
        endpoint("POST", "/api/desktop/login", 200,
                 {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", auto_enhance_key}}),
        endpoint("GET", "/api/external/bookings", 200, {{"bookings", bookings}}),
        endpoint("POST", "/api/ve-zedovi/match", 200, {{"assignments", util::Json::array()}}),
    });
}

TEST(ImportProgram, AScannedCardIsImportedIntoShootFoldersWithDropboxPausedAndSettles)
{
    testing_support::TempDir home;
    GeneratedCard card(home / "card");
    PhoneClip phone(home / "phones");
    testing_support::DropboxStandIn dropbox(home.path(), 200ms);
    util::Json b1 = booking("b1", "2024-05-06T14:00:00Z", "2024-05-06T15:00:00Z", "1 Main St", k_lat1, k_lng1,
                            "/Shoots/1 Main St");
    util::Json b2 = booking("b2", "2024-05-06T16:00:00Z", "2024-05-06T17:00:00Z", "2 Oak Ave", k_lat2, k_lng2,
                            "/Shoots/2 Oak Ave");
    // Shoot 3: only the iPhone's clip.
    util::Json endpoints = sign_in_and_bookings(util::Json::array({b1, b2, phone_shoot(phone)}), true);
    for (const char* call : {"/api/bookings/b1/autoenhance/reserve", "/api/bookings/b1/autoenhance",
                             "/api/desktop/in-house-queue", "/api/desktop/routes"}) {
        endpoints.push_back(endpoint("POST", call, 200, {}));
    }
    FakeServiceProcess fake(home.path(), {{"endpoints", endpoints}});
    PalomexProcess palomex(home.path(), {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                         {"TZ", "UTC"},
                                         {"PALOMEX_QC_PYTHON", "/usr/bin/python3"},
                                         {"PALOMEX_IPHONE_STAND_IN", phone.phones.string()}});
    ASSERT_EQ(palomex.invoke("auth_login", {{"email", "a@example.com"}, {"password", "pw"}}).body["success"],
              true);
    fs::path root = home / "Dropbox";
    ASSERT_EQ(palomex.invoke("config_set", {{"key", "dropboxRoot"}, {"value", root.string()}}).status, 200);

    EventListener events(palomex);
    ASSERT_TRUE(events.connected());
    ASSERT_EQ(palomex
                  .invoke("scan_start", {{"volumes", {card.root.string(), fmt::format("iphone:{}", k_udid)}},
                                         {"fullScan", false}})
                  .status,
              200);
    auto completions = testing_support::scan_completions(events, 120s);
    ASSERT_EQ(completions.size(), 1u);
    const auto& scan = completions[0];
    ASSERT_EQ(scan["unmatchedClusters"].size(), 1u) << scan["unmatchedClusters"];
    std::string misc_group = scan["unmatchedClusters"][0]["id"];

    // Photos the scene sort could not place are interiors: those of shoot 1 go to auto-enhancement.
    util::Json routes = {{"b1",
                          {{"aerial", {{"kind", "here"}}},
                           {"interior", {{"kind", "autoenhance"}}},
                           {"exterior", {{"kind", "here"}}}}}};
    util::Json args = {{"selectedIds", {"b1", "b2", "b3"}},
                       {"routes", routes},
                       {"miscClusterIds", {misc_group}},
                       {"sourceVolumes", nullptr},
                       {"editFirst", false}};
    // Samples the client while the import runs, and asks once to cancel it: the import cannot
    // be cancelled, so the answer must say so rather than look like a cancel.
    std::atomic<bool> done{false};
    std::vector<std::pair<std::size_t, char>> samples;
    std::optional<testing_support::InvokeReply> cancel;
    std::thread monitor([&] {
        while (!done) {
            char state = testing_support::process_state(dropbox.pid());
            std::size_t progress = 0;
            bool complete = false;
            for (const auto& e : events.wait_for("import:complete", "", 0ms)) {
                progress += e["event"] == "import:progress" ? 1 : 0;
                complete = complete || e["event"] == "import:complete";
            }
            if (progress > 0 && !complete) {
                samples.emplace_back(progress, state);
                if (!cancel) {
                    cancel = palomex.invoke("import_cancel");
                }
            }
            std::this_thread::sleep_for(500us);
        }
    });
    auto reply = palomex.invoke("import_start", args);
    done = true;
    monitor.join();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, nullptr);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, 400);
    EXPECT_EQ(cancel->body, "Cancelling an import isn't supported yet.");

    // Events: progress for every file, then complete, then settled (the answer came after it).
    std::vector<std::string> order;
    util::Json settled;
    std::size_t progress_events = 0;
    for (const auto& e : events.wait_for("import:settled", "", 10s)) {
        std::string name = e["event"];
        EXPECT_NE(name, "scan:error") << e;
        if (!name.starts_with("import:") || name == "import:thumb") {
            continue;
        }
        progress_events += name == "import:progress" ? 1 : 0;
        if (order.empty() || order.back() != name) {
            order.push_back(name);
        }
        if (name == "import:settled") {
            settled = e["payload"];
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"import:progress", "import:complete", "import:settled"}));
    EXPECT_EQ(settled["totalCopied"], 27);
    EXPECT_EQ(settled["totalMiscCopied"], 3);
    EXPECT_EQ(settled["uploadConfirmed"], true);
    EXPECT_EQ(progress_events, 30u);

    // Stopped while the files were copied, running again afterwards.
    std::size_t stopped = 0;
    for (const auto& [progress, state] : samples) {
        stopped += state == 'T' ? 1 : 0;
        if (progress < 27) {
            EXPECT_EQ(state, 'T') << "after " << progress << " files";
        }
    }
    EXPECT_GT(stopped, 0u);
    EXPECT_TRUE(running_or_sleeping(dropbox.pid()))
        << "state " << testing_support::process_state(dropbox.pid());

    // The folders and the bytes.
    fs::path shoot1 = root / "Shoots/1 Main St";
    fs::path shoot2 = root / "Shoots/2 Oak Ave";
    auto raw1 = files_in(shoot1 / "RAW");
    EXPECT_EQ(raw1.size(), 15u); // 13 photos, the routing record and the record of the copies
    EXPECT_NE(std::find(raw1.begin(), raw1.end(), services::import::copies_record_name()), raw1.end());
    EXPECT_NE(std::find(raw1.begin(), raw1.end(), "IMG_0001 (2).CR3"), raw1.end());
    EXPECT_EQ(files_in(shoot1 / "Clips"), (std::vector<std::string>{"MVI_0101.MOV", "MVI_0102.MOV"}));
    EXPECT_EQ(files_in(shoot2 / "RAW").size(), 12u);
    EXPECT_EQ(files_in(shoot2 / "Clips"), std::vector<std::string>{"MVI_0103.MOV"});
    EXPECT_EQ(files_in(root / "Misc/2024-05-09").size(), 3u);
    // The phone's clip, pulled into its shoot's Clips folder under the phone's name.
    fs::path shoot3 = root / "Shoots/3 Elm St";
    EXPECT_EQ(files_in(shoot3 / "Clips"), std::vector<std::string>{"IMG_0500.MOV"});
    EXPECT_EQ(testing_support::read_text(shoot3 / "Clips/IMG_0500.MOV"),
              testing_support::read_text(phone.file));
    EXPECT_EQ(files_in(shoot3 / "RAW"),
              (std::vector<std::string>{services::import::copies_record_name(), ".palomex-routes.json"}));
    for (const char* name : {"IMG_0002.CR3", "IMG_0012.CR3"}) {
        EXPECT_EQ(testing_support::read_text(shoot1 / "RAW" / name),
                  testing_support::read_text(card.root / "DCIM/100CANON" / name));
    }
    std::string first = testing_support::read_text(shoot1 / "RAW/IMG_0001.CR3");
    std::string second = testing_support::read_text(shoot1 / "RAW/IMG_0001 (2).CR3");
    EXPECT_NE(first, second);
    auto record = util::parse_json_strict(testing_support::read_text(shoot1 / "RAW/.palomex-routes.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["booking_id"], "b1");
    EXPECT_EQ((*record)["categories"].size(), 13u);
    EXPECT_TRUE((*record)["categories"].contains("IMG_0001 (2).CR3"));

    // The service heard of it in order.
    std::vector<std::string> asked;
    for (const auto& r : fake.requests()) {
        std::string path = r["path"];
        bool import_call = path.starts_with("/api/bookings/") || path == "/api/desktop/in-house-queue" ||
                           path == "/api/desktop/routes";
        if (r["method"] == "POST" && import_call) {
            asked.push_back(path);
        }
    }
    EXPECT_EQ(asked,
              (std::vector<std::string>{"/api/bookings/b1/autoenhance/reserve", "/api/desktop/in-house-queue",
                                        "/api/bookings/b1/autoenhance", "/api/desktop/routes"}));
    auto report =
        util::Json::parse(fake.requests_to("POST", "/api/desktop/routes")[0]["body"].get<std::string>());
    EXPECT_EQ(report["counts"]["b1"]["clip"], 2);
    EXPECT_EQ(report["routes"]["b1"]["interior"]["kind"], "autoenhance");
    auto trigger = util::Json::parse(
        fake.requests_to("POST", "/api/bookings/b1/autoenhance")[0]["body"].get<std::string>());
    EXPECT_EQ(trigger["files"].size(), 13u);

    // The jobs: one per shoot, done.
    auto jobs = palomex.invoke("jobs_list").body;
    std::map<std::string, std::string> summaries;
    for (const auto& j : jobs) {
        if (j["kind"] == "import") {
            EXPECT_EQ(j["status"], "done") << j;
            summaries[j["id"]] = j["summary"];
        }
    }
    EXPECT_EQ(summaries, (std::map<std::string, std::string>{{"import-b1", "13 photos, 2 clips"},
                                                             {"import-b2", "10 photos, 1 clip"},
                                                             {"import-b3", "0 photos, 1 clip"}}));

    // Imported again: everything is found in place.
    ASSERT_EQ(palomex.invoke("import_start", args).status, 200);
    // The first import's "import:settled" is still among the events; the answer may come
    // before the event stream has brought the second one.
    auto settled_count = [](const std::vector<util::Json>& list) {
        return std::count_if(list.begin(), list.end(),
                             [](const util::Json& e) { return e["event"] == "import:settled"; });
    };
    auto again = events.wait_for("import:settled", "", 10s);
    testing_support::eventually(
        [&] {
            again = events.wait_for("import:settled", "", 0ms);
            return settled_count(again) >= 2;
        },
        10s, 20ms);
    util::Json last;
    for (const auto& e : again) {
        if (e["event"] == "import:settled") {
            last = e["payload"];
        }
    }
    EXPECT_EQ(last["totalCopied"], 0);
    EXPECT_EQ(last["totalSkipped"], 27);
    EXPECT_EQ(files_in(shoot1 / "RAW").size(), 15u);
    EXPECT_EQ(files_in(shoot3 / "Clips"), std::vector<std::string>{"IMG_0500.MOV"});

    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(10s), 0);
}

// Logging out or shutting down while the copy runs (here held up by an iPhone that never hands
// over its clip): the program quits as if asked to, letting the Dropbox client go and writing the
// last setting change, and leaves no child behind.
TEST(ImportProgram, ASigtermMidImportQuitsWithDropboxRunningAgain)
{
    testing_support::TempDir home;
    GeneratedCard card(home / "card");
    PhoneClip phone(home / "phones");
    testing_support::DropboxStandIn dropbox(home.path(), 200ms);
    testing_support::HangingPython python(home.path(), {"pull"});
    util::Json b1 = booking("b1", "2024-05-06T14:00:00Z", "2024-05-06T15:00:00Z", "1 Main St", k_lat1, k_lng1,
                            "/Shoots/1 Main St");
    FakeServiceProcess fake(
        home.path(),
        {{"endpoints", sign_in_and_bookings(util::Json::array({b1, phone_shoot(phone)}), false)}});
    PalomexProcess palomex(home.path(), {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                         {"TZ", "UTC"},
                                         {"PALOMEX_QC_PYTHON", python.program().string()},
                                         {"PALOMEX_IPHONE_STAND_IN", phone.phones.string()}});
    ASSERT_EQ(palomex.invoke("auth_login", {{"email", "a@example.com"}, {"password", "pw"}}).body["success"],
              true);
    fs::path root = home / "Dropbox";
    ASSERT_EQ(palomex.invoke("config_set", {{"key", "dropboxRoot"}, {"value", root.string()}}).status, 200);
    EventListener events(palomex);
    ASSERT_EQ(palomex
                  .invoke("scan_start", {{"volumes", {card.root.string(), fmt::format("iphone:{}", k_udid)}},
                                         {"fullScan", false}})
                  .status,
              200);
    ASSERT_EQ(testing_support::scan_completions(events, 120s).size(), 1u);

    util::Json args = {{"selectedIds", {"b1", "b3"}},
                       {"routes", util::Json::object()},
                       {"miscClusterIds", util::Json::array()},
                       {"sourceVolumes", nullptr},
                       {"editFirst", false}};
    std::thread import([&] { palomex.invoke("import_start", args); });
    bool pulling = python.wait_for_hung(2, 60s);
    char while_copying = testing_support::process_state(dropbox.pid());
    bool signed_in_again =
        palomex.invoke("auth_login", {{"email", "late@example.com"}, {"password", "pw"}}).body["success"] ==
        true;
    ::kill(palomex.pid(), SIGTERM);
    auto status = palomex.wait_exit(20s);
    import.join();

    ASSERT_TRUE(pulling) << palomex.stderr_text();
    EXPECT_EQ(while_copying, 'T');
    EXPECT_TRUE(signed_in_again);
    EXPECT_EQ(status, 0) << palomex.stderr_text();
    EXPECT_TRUE(running_or_sleeping(dropbox.pid()))
        << "state " << testing_support::process_state(dropbox.pid());
    auto settings = util::parse_json_strict(
        testing_support::read_text(home / ".local/share/io.palomexhq.vezedovi/palomex-ingest.json"));
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["email"], "late@example.com");
    EXPECT_TRUE(testing_support::all_end_within(python.hung(), 10s));
}

// A phone's clip for shoot 3, and a Python whose pull writes the start of the clip where it is
// told to and then hangs until it is killed (every other run is the helper's own): an import of
// the shoot stops with the clip half pulled into its Clips folder.
struct HalfPulledClip {
    testing_support::TempDir home;
    PhoneClip phone{home / "phones"};
    fs::path root = home / "Dropbox";
    FakeServiceProcess fake{
        home.path(), {{"endpoints", sign_in_and_bookings(util::Json::array({phone_shoot(phone)}), false)}}};
    fs::path python = home / "python3";
    fs::path hung = home / "hung.txt";
    fs::path clips = root / "Shoots/3 Elm St/Clips";
    util::Json args = {{"selectedIds", {"b3"}},
                       {"routes", util::Json::object()},
                       {"miscClusterIds", util::Json::array()},
                       {"sourceVolumes", nullptr},
                       {"editFirst", false}};

    HalfPulledClip()
    {
        fs::create_directories(root);
        testing_support::write_text(python, fmt::format("#!/bin/sh\n"
                                                        // After -E -s -B and the helper.
                                                        "if [ \"$5\" = pull ]; then\n"
                                                        "  printf 'the first bytes' > \"$8\"\n"
                                                        "  echo $$ > '{}'\n"
                                                        "  exec sleep 600\n"
                                                        "fi\n"
                                                        "exec /usr/bin/python3 \"$@\"\n",
                                                        hung.string()));
        fs::permissions(python, fs::perms::owner_all);
    }

    ~HalfPulledClip()
    {
        std::ifstream in(hung);
        if (pid_t pid = 0; in >> pid && !testing_support::has_ended(pid)) {
            ::kill(pid, SIGKILL);
        }
    }

    std::unique_ptr<PalomexProcess> start(const fs::path& program, bool scan = true)
    {
        auto palomex = std::make_unique<PalomexProcess>(
            home.path(),
            std::map<std::string, std::string>{{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                               {"TZ", "UTC"},
                                               {"PALOMEX_QC_PYTHON", program.string()},
                                               {"PALOMEX_IPHONE_STAND_IN", phone.phones.string()}});
        EXPECT_EQ(
            palomex->invoke("auth_login", {{"email", "a@example.com"}, {"password", "pw"}}).body["success"],
            true);
        EXPECT_EQ(palomex->invoke("config_set", {{"key", "dropboxRoot"}, {"value", root.string()}}).status,
                  200);
        if (scan) {
            EventListener events(*palomex);
            EXPECT_EQ(palomex
                          ->invoke("scan_start",
                                   {{"volumes", {fmt::format("iphone:{}", k_udid)}}, {"fullScan", false}})
                          .status,
                      200);
            EXPECT_EQ(testing_support::scan_completions(events, 120s).size(), 1u);
        }
        return palomex;
    }

    // Starts the import and waits until the clip is half pulled.
    bool pull_half(PalomexProcess& palomex, std::thread& import)
    {
        import = std::thread([&] { palomex.invoke("import_start", args);
    });
    return testing_support::eventually([&] { return fs::exists(hung); }, 60s, 20ms);
}
}; // namespace

// Killed while a phone's clip is being pulled: what the helper wrote of it so far stays hidden in
// the shoot's Clips folder, since nothing of the killed process runs to remove it; the next start
// (at the latest the next import into that folder) removes it, its writer being gone.
TEST(ImportProgram, APullCutShortByAKillLeavesAPartTheNextImportRemoves)
{
    HalfPulledClip half;
    auto killed = half.start(half.python);
    std::thread import;
    bool pulling = half.pull_half(*killed, import);
    ::kill(killed->pid(), SIGKILL);
    auto status = killed->wait_exit(20s);
    import.join();
    ASSERT_TRUE(pulling) << killed->stderr_text();
    EXPECT_EQ(status, 128 + SIGKILL);
    auto left = files_in(half.clips);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with('.')) << left[0];
    EXPECT_EQ(testing_support::read_text(half.clips / left[0]), "the first bytes");

    auto again = half.start("/usr/bin/python3");
    auto reply = again->invoke("import_start", half.args);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(files_in(half.clips), std::vector<std::string>{"IMG_0500.MOV"});
    EXPECT_EQ(testing_support::read_text(half.clips / "IMG_0500.MOV"),
              testing_support::read_text(half.phone.file));
    EXPECT_EQ(again->invoke("quit_app").status, 200);
    EXPECT_EQ(again->wait_exit(10s), 0);
}

// The clip half pulled into the shoot when the program ends mid-import: a quit from the menu or
// by a signal removes it before the program ends, and after a kill the next start removes it
// before any import, so that no half-copied file syncs to the team.
TEST(ImportProgram, AHalfPulledClipIsRemovedByAQuitOrAfterAKillByTheNextStart)
{
    struct Case {
        const char* name;
        std::function<void(PalomexProcess&)> end;
        int status;
    };
    const Case cases[] = {
        {"quit", [](PalomexProcess& p) { (void)p.invoke("quit_app"); }, 0},
        {"SIGTERM", [](PalomexProcess& p) { ::kill(p.pid(), SIGTERM); }, 0},
        {"SIGKILL", [](PalomexProcess& p) { ::kill(p.pid(), SIGKILL); }, 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HalfPulledClip half;
        auto palomex = half.start(half.python);
        std::thread import;
        bool pulling = half.pull_half(*palomex, import);
        bool half_there = files_in(half.clips).size() == 1;
        c.end(*palomex);
        auto status = palomex->wait_exit(20s);
        import.join();
        ASSERT_TRUE(pulling) << palomex->stderr_text();
        EXPECT_TRUE(half_there);
        EXPECT_EQ(status, c.status) << palomex->stderr_text();
        if (c.status == 128 + SIGKILL) {
            ASSERT_EQ(files_in(half.clips).size(), 1u);
            auto next = half.start("/usr/bin/python3", false);
            EXPECT_TRUE(testing_support::eventually([&] { return files_in(half.clips).empty(); }, 20s, 50ms))
                << testing::PrintToString(files_in(half.clips));
            EXPECT_EQ(next->invoke("quit_app").status, 200);
            EXPECT_EQ(next->wait_exit(10s), 0);
        }
        EXPECT_TRUE(files_in(half.clips).empty()) << testing::PrintToString(files_in(half.clips));
    }
}

} // namespace
