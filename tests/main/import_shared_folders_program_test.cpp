// Imports through the real program into a Dropbox folder that the whole team shares: cards that
// only look alike, card files that go away, links or FIFOs someone else put in a shoot folder, and
// temporary files that killed runs, here or on another Mac, left there.
#include "services/import/copy_record.hpp"
#include "support/child_program.hpp"
#include "support/dropbox_stand_in.hpp"
#include "support/event_listener.hpp"
#include "support/eventually.hpp"
#include "support/fake_service_process.hpp"
#include "support/media_fixtures.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"
#include "util/own_temp.hpp"

#include <algorithm>
#include <fcntl.h>
#include <fmt/core.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::CaptureTags;
using testing_support::EventListener;
using testing_support::FakeServiceProcess;
using testing_support::files_in;
using testing_support::PalomexProcess;
using testing_support::read_text;

constexpr double k_shared_lat = 40.7127764, k_shared_lng = -74.0059728;
constexpr std::size_t k_shared_photos = 4;
// Every card's files carry this one time: a FAT card keeps times to two seconds.
constexpr long long k_card_mtime = 1'714'996'800;

// A card of the shoot at 1 Main St: photos IMG_0001.CR3... taken from 14:05 on 2024-05-06 (UTC).
// Another card made with `variant` holds the same names, sizes and times but other bytes, as
// a second body numbering alike writes them.
fs::path make_shared_card(const fs::path& card, int variant)
{
    fs::path folder = card / "DCIM" / "100CANON";
    for (std::size_t i = 1; i <= k_shared_photos; ++i) {
        fs::path photo = folder / fmt::format("IMG_{:04}.CR3", i);
        testing_support::make_photo(photo, CaptureTags::dated(fmt::format("2024:05:06 14:{:02}:00", 4 + i),
                                                              {}, k_shared_lat, k_shared_lng));
        if (variant != 0) {
            std::string bytes = read_text(photo);
            bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ variant);
            testing_support::write_text(photo, bytes);
        }
        testing_support::set_mtime(photo, k_card_mtime);
    }
    return card;
}

// The real program signed in against the fake service, which books one shoot, with the
// stand-in Dropbox client running.
class SharedFolderImport {
  public:
    SharedFolderImport()
        : m_dropbox(m_home.path(), 0ms),
          m_fake(m_home.path(),
                 {{"endpoints",
                   util::Json::array({
                       testing_support::endpoint("POST", "/api/desktop/login", 200, {{"apiKey", "key-42"}}),
                       testing_support::endpoint("GET", "/api/external/bookings", 200,
                                                 {{"bookings", {booking()}}}),
                       testing_support::endpoint("POST", "/api/ve-zedovi/match", 200,
                                                 {{"assignments", util::Json::array()}}),
                       testing_support::endpoint("POST", "/api/desktop/in-house-queue", 200, {}),
                   })}}),
          m_palomex(m_home.path(), {{"PALOMEX_TEST_SERVICE_ORIGIN", m_fake.origin()}, {"TZ", "UTC"}})
    {
        EXPECT_EQ(
            m_palomex.invoke("auth_login", {{"email", "a@example.com"}, {"password", "pw"}}).body["success"],
            true);
        EXPECT_EQ(m_palomex.invoke("config_set", {{"key", "dropboxRoot"}, {"value", root().string()}}).status,
                  200);
        m_events = std::make_unique<EventListener>(m_palomex);
        EXPECT_TRUE(m_events->connected());
    }

    ~SharedFolderImport()
    {
        m_events.reset();
        EXPECT_EQ(m_palomex.invoke("quit_app").status, 200);
        EXPECT_EQ(m_palomex.wait_exit(10s), 0);
    }

    const testing_support::TempDir& home() const { return m_home; }
    fs::path root() const { return m_home / "Dropbox"; }
    fs::path shoot() const { return root() / "Shoots/1 Main St"; }
    pid_t dropbox_pid() const { return m_dropbox.pid(); }

    // Scans the card, whole; the scan must place all its photos in the shoot.
    void scan(const fs::path& card)
    {
        std::size_t before = count("scan:complete");
        ASSERT_EQ(m_palomex.invoke("scan_start", {{"volumes", {card.string()}}, {"fullScan", true}}).status,
                  200);
        auto ended = wait_past(before, {"scan:complete", "scan:error"}, 120s);
        ASSERT_EQ(ended["event"], "scan:complete") << ended;
    }

    // Imports the shoot; answers the event that ended it ("import:settled" or "scan:error").
    util::Json import()
    {
        std::size_t before = count("import:settled") + count("scan:error");
        util::Json args = {{"selectedIds", {"b1"}},
                           {"routes", util::Json::object()},
                           {"miscClusterIds", nullptr},
                           {"sourceVolumes", nullptr},
                           {"editFirst", false}};
        auto reply = m_palomex.invoke("import_start", args);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return wait_past(before, {"import:settled", "scan:error"}, 30s);
    }

  private:
    testing_support::TempDir m_home;
    testing_support::DropboxStandIn m_dropbox;
    FakeServiceProcess m_fake;
    PalomexProcess m_palomex;
    std::unique_ptr<EventListener> m_events;

    static util::Json booking()
    {
        util::Json b = FakeServiceProcess::booking("b1", "2024-05-06T14:00:00Z", "2024-05-06T15:00:00Z",
                                                   "1 Main St", k_shared_lat, k_shared_lng);
        b["dropbox_folder_path"] = "/Shoots/1 Main St";
        return b;
    }

    std::vector<util::Json> events_so_far() { return m_events->wait_for("never sent", "", 0ms); }

    std::size_t count(std::string_view name)
    {
        auto events = events_so_far();
        return static_cast<std::size_t>(std::count_if(
            events.begin(), events.end(), [&](const util::Json& e) { return e["event"] == name; }));
    }

    // The first event named one of `names` after the first `skip` such events.
    util::Json wait_past(std::size_t skip, const std::vector<std::string>& names,
                         std::chrono::seconds timeout)
    {
        util::Json found;
        auto arrived = [&] {
            std::size_t seen = 0;
            for (const auto& e : events_so_far()) {
                if (std::find(names.begin(), names.end(), e["event"]) != names.end() && seen++ == skip) {
                    found = e;
                    return true;
                }
            }
            return false;
        };
        if (!testing_support::eventually(arrived, timeout, 20ms)) {
            ADD_FAILURE() << "no " << names.front() << " within " << timeout.count() << " s";
        }
        return found;
    }
};

std::vector<std::string> shared_photo_names(const fs::path& folder)
{
    auto names = files_in(folder);
    names.erase(
        std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with('.'); }),
        names.end());
    return names;
}

TEST(SharedFolderImportProgram, TwoCardsOfAlikeNamesSizesAndTimesBothArriveByteForByte)
{
    SharedFolderImport run;
    fs::path first = make_shared_card(run.home() / "card1", 0);
    fs::path second = make_shared_card(run.home() / "card2", 0x5a);
    fs::path raw = run.shoot() / "RAW";

    run.scan(first);
    auto one = run.import();
    ASSERT_EQ(one["event"], "import:settled") << one;
    EXPECT_EQ(one["payload"]["totalCopied"], k_shared_photos);

    run.scan(second);
    auto two = run.import();
    ASSERT_EQ(two["event"], "import:settled") << two;
    EXPECT_EQ(two["payload"]["totalCopied"], k_shared_photos);
    EXPECT_EQ(two["payload"]["totalSkipped"], 0);
    for (std::size_t i = 1; i <= k_shared_photos; ++i) {
        std::string name = fmt::format("IMG_{:04}", i);
        fs::path card_file = fs::path("DCIM/100CANON") / (name + ".CR3");
        EXPECT_EQ(fs::file_size(first / card_file), fs::file_size(second / card_file));
        EXPECT_EQ(read_text(raw / (name + ".CR3")), read_text(first / card_file)) << name;
        EXPECT_EQ(read_text(raw / (name + " (2).CR3")), read_text(second / card_file)) << name;
    }

    // Each card imported again is found in place, and nothing is copied twice.
    for (const auto& card : {second, first}) {
        run.scan(card);
        auto again = run.import();
        ASSERT_EQ(again["event"], "import:settled") << again;
        EXPECT_EQ(again["payload"]["totalCopied"], 0) << card;
        EXPECT_EQ(again["payload"]["totalSkipped"], k_shared_photos) << card;
    }
    EXPECT_EQ(shared_photo_names(raw).size(), 2 * k_shared_photos);
}

TEST(SharedFolderImportProgram, ACardFileGoneBeforeItsCopyIsNamedWithItsShoot)
{
    SharedFolderImport run;
    fs::path card = make_shared_card(run.home() / "card", 0);
    run.scan(card);
    fs::path gone = card / "DCIM/100CANON/IMG_0003.CR3";
    fs::remove(gone);
    auto ended = run.import();
    ASSERT_EQ(ended["event"], "scan:error") << ended;
    EXPECT_EQ(ended["payload"]["message"],
              fmt::format("Copy failed: {} into 1 Main St: No such file or directory", gone.string()));
    // The Dropbox client let go again, and still there.
    char dropbox = testing_support::process_state(run.dropbox_pid());
    EXPECT_TRUE(dropbox == 'S' || dropbox == 'R') << "state " << dropbox;
}

TEST(SharedFolderImportProgram, OnlyThisMachinesLeftoversOfEndedRunsAreRemovedFromTheShoot)
{
    SharedFolderImport run;
    fs::path card = make_shared_card(run.home() / "card", 0);
    fs::path raw = run.shoot() / "RAW";
    run.scan(card);

    pid_t gone = testing_support::ended_process_id();
    std::string host = util::host_tag();
    const std::vector<std::string> leftovers = {fmt::format(".palomex-{}-{}-0.part", host, gone),
                                                fmt::format(".palomex-routes.json.{}-{}-1.tmp", host, gone)};
    // Another Mac's, synced in with the same process id, and one of a process here that still runs.
    const std::vector<std::string> others = {fmt::format(".palomex-othermac-{}-0.part", gone),
                                             fmt::format(".palomex-{}-{}-2.part", host, ::getpid())};
    for (const auto& name : leftovers) {
        testing_support::write_text(raw / name, "left by a killed import");
    }
    std::map<std::string, struct stat> before;
    for (const auto& name : others) {
        testing_support::write_text(raw / name, "still someone's: " + name);
        ASSERT_EQ(::lstat((raw / name).c_str(), &before[name]), 0);
    }

    auto settled = run.import();
    ASSERT_EQ(settled["event"], "import:settled") << settled;
    EXPECT_EQ(settled["payload"]["totalCopied"], k_shared_photos);
    std::vector<std::string> expected = others;
    for (std::size_t i = 1; i <= k_shared_photos; ++i) {
        expected.push_back(fmt::format("IMG_{:04}.CR3", i));
    }
    expected.push_back(".palomex-routes.json");
    expected.push_back(services::import::copies_record_name());
    std::sort(expected.begin(), expected.end());
    auto now = files_in(raw);
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, expected);
    for (const auto& name : others) {
        struct stat after {};
        ASSERT_EQ(::lstat((raw / name).c_str(), &after), 0) << name;
        EXPECT_EQ(read_text(raw / name), "still someone's: " + name);
        EXPECT_EQ(after.st_ino, before[name].st_ino) << name;
        EXPECT_EQ(after.st_mtim.tv_sec, before[name].st_mtim.tv_sec) << name;
        EXPECT_EQ(after.st_mtim.tv_nsec, before[name].st_mtim.tv_nsec) << name;
    }
}

TEST(SharedFolderImportProgram, LinksAndAFifoPlantedInTheShootLeaveTheirTargetsUntouched)
{
    SharedFolderImport run;
    fs::path card = make_shared_card(run.home() / "card", 0);
    fs::path raw = run.shoot() / "RAW";
    fs::path outside = run.home() / "outside";
    fs::create_directories(outside);
    run.scan(card);

    // A RAW folder that is a link out of the Dropbox folder: refused before anything is copied.
    fs::create_directories(run.shoot());
    fs::create_directory_symlink(outside, raw);
    auto refused = run.import();
    ASSERT_EQ(refused["event"], "scan:error") << refused;
    EXPECT_EQ(refused["payload"]["message"], fmt::format("Cannot import '1 Main St' — {} leads outside {}.",
                                                         raw.string(), run.root().string()));
    EXPECT_TRUE(files_in(outside).empty());
    fs::remove(raw);

    // The record's old temporary name as a link to a file outside, and a FIFO as the record.
    fs::create_directories(raw);
    fs::path victim = outside / "victim.json";
    testing_support::write_text(victim, "someone else's");
    fs::create_symlink(victim, raw / ".palomex-routes.json.tmp");
    ASSERT_EQ(::mkfifo((raw / ".palomex-routes.json").c_str(), 0644), 0);
    auto importing = std::async(std::launch::async, [&] { return run.import(); });
    if (importing.wait_for(60s) != std::future_status::ready) {
        // Let a reader that waits on the FIFO go, so that the test can end.
        int writer = ::open((raw / ".palomex-routes.json").c_str(), O_WRONLY | O_NONBLOCK);
        ADD_FAILURE() << "the import waited on the FIFO";
        if (writer >= 0) {
            ::close(writer);
        }
    }
    auto settled = importing.get();
    ASSERT_EQ(settled["event"], "import:settled") << settled;
    EXPECT_EQ(read_text(victim), "someone else's");
    EXPECT_EQ(files_in(outside), std::vector<std::string>{"victim.json"});
    auto record = util::parse_json_strict(read_text(raw / ".palomex-routes.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["categories"].size(), k_shared_photos);
    EXPECT_EQ(shared_photo_names(raw).size(), k_shared_photos);
    // The FIFO is kept aside, as an unreadable record is.
    auto names = files_in(raw);
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.starts_with(".palomex-routes.json.bad-"); }),
              1);
}

} // namespace
