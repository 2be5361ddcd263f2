/*
 * Checks how this computer gains, keeps and loses the automation role, by calling the role
 * functions against a fake service and reading back what was sent, stored and shown. RoleFixture
 * puts the service in a chosen state, signs the app in and collects notices; the role tests then
 * drive checks, enables and disables through it. The answer to a check is cached, so a later check
 * reaches the service only once the fake clock has moved far enough or the cache was dropped. The
 * identity tests need no app and read files in a temporary folder.
 */
#include "platform/notifications.hpp"
#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/jobs/qc_runs.hpp"
#include "services/lightroom/automation_device.hpp"
#include "support/fake_service.hpp"
#include "support/test_app.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

// posix_spawn takes the child's environment as an argument; passing this hands on the environment
// of the test process.
extern char** environ;

namespace fs = std::filesystem;
namespace automation = services::automation_device;
using automation::AutomationHolder;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::read_text;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

// Used both to pick out recorded requests and to install fixed replies, so it has to match the
// path the role functions call.
constexpr const char* k_path = "/api/desktop/automation-device";

// An App signed in against a fake service that keeps the role's record in the given state.
struct RoleFixture {
    // Declared before the app, which is built from its origin; members are destroyed in reverse
    // order, so the service also outlives the app.
    FakeService fake;
    TestApp t{fake.origin()};
    std::vector<std::pair<std::string, std::string>> notices;

    explicit RoleFixture(const util::Json& state)
    {
        fake.keep_automation_device(state);
        services::config_store::set_api_key(*t, "key-1");
        // The sink holds a pointer to this fixture, so the fixture must stay where it was built
        // for as long as the sink is set.
        platform::set_notification_sink(
            [this](std::string_view a, std::string_view b) { notices.emplace_back(a, b); });
    }
    // The sink is set without naming an app and would outlast the fixture; left in place, a later
    // notice would be written into a destroyed vector.
    ~RoleFixture() { platform::set_notification_sink({}); }

    std::size_t calls() const { return fake.requests().size(); }
    bool qc_enabled() { return services::config_store::qc_enabled(*t); }
};

util::Json mode(const char* name)
{
    return {{"mode", name}};
}

// A null name leaves the key out of the holder altogether, which is how a test gets an owner that
// has an id but no name.
util::Json held_by(const char* name)
{
    util::Json holder = {{"device_id", "other-mac"}};
    if (name != nullptr) {
        holder["name"] = name;
    }
    return {{"mode", "normal"}, {"holder", holder}};
}

TEST(AutomationRole, AServiceWithoutTheRecordLeavesThisMacWorking)
{
    RoleFixture f(mode("missing"));
    EXPECT_TRUE(automation::holds_automation(*f.t));
    EXPECT_EQ(f.calls(), 1u);
    EXPECT_TRUE(automation::holds_automation(*f.t));
    EXPECT_EQ(f.calls(), 1u);
    // 59 seconds after the first answer the cache still serves; one more second makes 60, and the
    // service is asked again.
    f.t.clock.advance(std::chrono::seconds(59));
    automation::holds_automation(*f.t);
    EXPECT_EQ(f.calls(), 1u);
    f.t.clock.advance(std::chrono::seconds(1));
    automation::holds_automation(*f.t);
    EXPECT_EQ(f.calls(), 2u);

    // A missing record is no error here: the holder is a successful null, and enabling succeeds
    // and stores the setting.
    EXPECT_EQ(automation::automation_holder(*f.t).value(), nullptr);
    EXPECT_EQ(util::dump_json(automation::automation_enable(*f.t, false).value()),
              R"({"on":true,"heldBy":null})");
    EXPECT_TRUE(f.qc_enabled());
}

TEST(AutomationRole, NobodyHoldingTheRoleIsAnsweredByClaimingIt)
{
    RoleFixture f(mode("normal"));
    EXPECT_TRUE(automation::holds_automation(*f.t));
    // The single check sent two requests: the GET found no holder, then the POST claimed the role
    // with takeover false, so it does not ask to displace anyone.
    auto get = f.fake.requests_to("GET", k_path);
    auto post = f.fake.requests_to("POST", k_path);
    ASSERT_EQ(get.size(), 1u);
    ASSERT_EQ(post.size(), 1u);
    std::string id = automation::device_id(*f.t);
    EXPECT_EQ(get[0].query_pairs, (testing_support::TextPairs{{"device_id", id}}));
    EXPECT_EQ(post[0].body_keys(), (std::vector<std::string>{"device_id", "device_name", "takeover"}));
    EXPECT_EQ(post[0].json()["takeover"], false);
    EXPECT_EQ(post[0].json()["device_id"], id);
    EXPECT_EQ(post[0].header("x-api-key"), "key-1");
    EXPECT_TRUE(automation::holds_automation(*f.t));
    EXPECT_EQ(f.calls(), 2u);
    // The holder is this Mac: no name to show.
    EXPECT_EQ(automation::automation_holder(*f.t).value(), nullptr);
}

TEST(AutomationRole, AnotherMacTakingOverTurnsEditingOffHere)
{
    RoleFixture f(held_by("Studio iMac"));
    services::config_store::set_value(*f.t, "qcEnabled", true);
    // A real child process takes the place of a QC run, so its exit status can show the signal.
    // Sleeping for 60 seconds keeps it from ending by itself during the check.
    pid_t pid = -1;
    char program[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {program, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
    services::photo_qc::set_running_child(*f.t, "run-1", pid);

    EXPECT_FALSE(automation::holds_automation(*f.t));
    EXPECT_FALSE(f.qc_enabled());
    // Waiting reaps the child and tells how it ended: by SIGTERM, not by the normal exit of sleep.
    auto status = services::photo_qc::wait_for_run_child(*f.t, pid);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    auto moved = f.t.shell.events_named("automation:moved");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(util::dump_json(moved[0].payload), R"({"deviceName":"Studio iMac"})");
    EXPECT_EQ(f.notices,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Palomex moved", "It's on for Studio iMac now, so it's off on this computer."}}));
    EXPECT_EQ(automation::cached_other_holder(*f.t), "Studio iMac");

    // With editing already off only the answer and the cache change.
    f.t.clock.advance(std::chrono::seconds(61));
    // 61 seconds is past the cache's 60, so the service is asked again. The first check already
    // turned qcEnabled off, hence no second event or notice.
    EXPECT_FALSE(automation::holds_automation(*f.t));
    EXPECT_EQ(f.t.shell.events_named("automation:moved").size(), 1u);
    EXPECT_EQ(f.notices.size(), 1u);
    EXPECT_EQ(automation::automation_holder(*f.t).value(), "Studio iMac");
}

TEST(AutomationRole, AnOwnerWithoutANameIsAnotherMac)
{
    RoleFixture f(held_by(nullptr));
    services::config_store::set_value(*f.t, "qcEnabled", true);
    EXPECT_FALSE(automation::holds_automation(*f.t));
    EXPECT_EQ(f.t.shell.events_named("automation:moved")[0].payload["deviceName"], "another computer");
    // The wording "another computer" goes into the event and the enable answer, while the holder
    // query reports the missing name as null.
    EXPECT_EQ(automation::automation_holder(*f.t).value(), nullptr);
    EXPECT_EQ(util::dump_json(automation::automation_enable(*f.t, false).value()),
              R"({"on":false,"heldBy":"another computer"})");
}

TEST(AutomationRole, EnablingAgainstAnotherHolderAnswersItsNameUnlessTakingOver)
{
    RoleFixture f(held_by("Studio iMac"));
    // The service refuses with 409 and names the holder; that reply reads like any other.
    EXPECT_EQ(util::dump_json(automation::automation_enable(*f.t, false).value()),
              R"({"on":false,"heldBy":"Studio iMac"})");
    EXPECT_FALSE(f.qc_enabled());
    // A refused enable does not fill the cache of the other holder, although its reply named one.
    EXPECT_FALSE(automation::cached_other_holder(*f.t));

    // With takeover true the same call wins the role from the current holder.
    EXPECT_EQ(util::dump_json(automation::automation_enable(*f.t, true).value()),
              R"({"on":true,"heldBy":null})");
    EXPECT_TRUE(f.qc_enabled());
    EXPECT_EQ(f.fake.requests_to("POST", k_path).back().json()["takeover"], true);
    // The role just won is cached: with the clock unmoved, the next check adds no request.
    std::size_t calls = f.calls();
    EXPECT_TRUE(automation::holds_automation(*f.t));
    EXPECT_EQ(f.calls(), calls);
}

TEST(AutomationRole, DisablingTurnsEditingOffFirstAndForgetsTheHolder)
{
    RoleFixture f(mode("normal"));
    ASSERT_TRUE(automation::automation_enable(*f.t, false));
    // Null means there was no running shoot to name; the second disable below, with a child
    // running, answers the shoot instead.
    EXPECT_EQ(automation::automation_disable(*f.t), nullptr);
    EXPECT_FALSE(f.qc_enabled());
    auto deleted = f.fake.requests_to("DELETE", k_path);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].json()["takeover"], false);
    // The clock has not moved, so a new request proves that disabling dropped the cached answer.
    // The count is compared with greater-than because one check may send both a GET and a claim.
    std::size_t calls = f.calls();
    automation::holds_automation(*f.t);
    EXPECT_GT(f.calls(), calls);

    services::QcRun run;
    run.id = "r";
    run.shoot = "12 Elm Road";
    // The run is recorded under the same id as the child below, which ties the process to the
    // shoot that disabling answers.
    services::photo_qc::record_qc_run(*f.t, run);
    pid_t pid = -1;
    char program[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {program, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
    services::photo_qc::set_running_child(*f.t, "r", pid);
    EXPECT_EQ(automation::automation_disable(*f.t), "12 Elm Road");
    // Reaps the child, which would otherwise stay behind as a zombie; the wait returns early only
    // if disabling ended the sleep.
    EXPECT_TRUE(services::photo_qc::wait_for_run_child(*f.t, pid));
}

TEST(AutomationRole, AFailingServiceKeepsThisMacWorkingButFailsTheCommands)
{
    RoleFixture f(mode("broken"));
    // A check treats a 500 as no reason to stop work, whereas enabling must report it and leave
    // the setting off.
    EXPECT_TRUE(automation::holds_automation(*f.t));
    EXPECT_EQ(automation::automation_enable(*f.t, false).error(),
              "Couldn't reach Palomex to turn this on: automation device returned 500 Internal Server Error");
    EXPECT_FALSE(f.qc_enabled());
    EXPECT_EQ(automation::automation_holder(*f.t).error(),
              "automation device returned 500 Internal Server Error");
    // Disabling still succeeds when the service cannot be told, so the user can turn editing off
    // during an outage.
    EXPECT_EQ(automation::automation_disable(*f.t), nullptr);

    // Status 200 is not enough: this reply lacks is_this_device, and the next one has it but gives
    // owner twice. Both are errors, not "no holder".
    f.fake.answer("GET", k_path, FakeAnswer::text(200, R"({"owner":null})", "application/json"));
    EXPECT_FALSE(automation::automation_holder(*f.t));
    f.fake.answer(
        "GET", k_path,
        FakeAnswer::text(200, R"({"owner":null,"is_this_device":false,"owner":null})", "application/json"));
    EXPECT_FALSE(automation::automation_holder(*f.t));
}

TEST(AutomationRole, WithoutAKeyNothingIsSent)
{
    RoleFixture f(mode("normal"));
    services::config_store::set_api_key(*f.t, "");
    // Without a key the check answers true from this computer alone, while the two commands report
    // the missing sign-in; the request count at the end covers all three.
    EXPECT_TRUE(automation::holds_automation(*f.t));
    EXPECT_EQ(automation::automation_enable(*f.t, false).error(),
              "Couldn't reach Palomex to turn this on: Not signed in");
    EXPECT_EQ(automation::automation_holder(*f.t).error(), "Not signed in");
    EXPECT_EQ(f.calls(), 0u);
}

TEST(DeviceIdentity, TheIdIsDerivedFromTheMachineIdElseKeptInItsFile)
{
    testing_support::TempDir dir;
    automation::DeviceSources sources;
    sources.machine_id = dir / "machine-id";
    sources.machine_info = dir / "machine-info";
    sources.device_id_file = dir / "data" / "device-id";

    write_text(sources.machine_id, "0123456789abcdef0123456789abcdef\n");
    std::string derived = automation::device_id(sources);
    EXPECT_EQ(derived.size(), 36u);
    // The raw machine id must not show in the derived one, which is sent to the service.
    EXPECT_EQ(derived.find("0123456789"), std::string::npos);
    EXPECT_EQ(derived, automation::device_id(sources));
    write_text(sources.machine_id, "fedcba9876543210fedcba9876543210\n");
    EXPECT_NE(automation::device_id(sources), derived);
    // A derived id can be worked out again at any time, so it is not written to the file.
    EXPECT_FALSE(fs::exists(*sources.device_id_file));

    // Text that is no machine id leads to a generated id. That one cannot be worked out again, so
    // it is saved, in a folder that did not exist before, and the next call has to return the
    // same.
    write_text(sources.machine_id, "not an id");
    std::string generated = automation::device_id(sources);
    EXPECT_TRUE(generated.starts_with("gen-")) << generated;
    EXPECT_GT(generated.size(), 4u);
    EXPECT_EQ(read_text(*sources.device_id_file), generated);
    EXPECT_EQ(automation::device_id(sources), generated);
    // The file is now the source: its content is taken without the surrounding blanks, and needs
    // no "gen-" prefix.
    write_text(*sources.device_id_file, "  kept-id \n");
    EXPECT_EQ(automation::device_id(sources), "kept-id");
}

TEST(DeviceIdentity, TheNameIsThePrettyHostnameElseTheHostName)
{
    testing_support::TempDir dir;
    automation::DeviceSources sources;
    sources.machine_info = dir / "machine-info";
    // The wanted key is on the second line and its value is quoted with escaped quotes inside, so
    // the reader must skip other keys and undo both the quoting and the escapes.
    write_text(sources.machine_info, "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ann's \\\"Studio\\\" Mac\"\n");
    EXPECT_EQ(automation::device_name(sources), "Ann's \"Studio\" Mac");
    write_text(sources.machine_info, "PRETTY_HOSTNAME=Plain\n");
    EXPECT_EQ(automation::device_name(sources), "Plain");
    // An empty value counts as no name, so the host name is next in line.
    write_text(sources.machine_info, "PRETTY_HOSTNAME=\n");
    // Zero-filled and passed one byte short, so the text stays terminated even if gethostname cuts
    // a long name.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(automation::device_name(sources), std::string(host).empty() ? "A computer" : std::string(host));
}

} // namespace
