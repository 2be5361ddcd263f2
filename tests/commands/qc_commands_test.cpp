// The QC commands: their arguments, defaults and answers.
#include "commands/qc.hpp"
#include "commands/registry.hpp"
#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/jobs/qc_runs.hpp"
#include "services/qc/qc_run.hpp"
#include "support/command_call.hpp"
#include "support/desktop_stand_ins.hpp"
#include "support/fake_service.hpp"
#include "support/lightroom_fixtures.hpp"
#include "support/qc_run_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/time.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

using testing_support::FakeAnswer;

class QcCommands : public testing::Test {
  protected:
    QcCommands() { commands::register_qc_commands(registry); }

    void SetUp() override
    {
        // A stand-in export script that says how it was asked.
        testing_support::write_text(scripts.path() / "export-shoot.py",
                                    "import sys\nprint('[export] ' + ' '.join(sys.argv[1:]))\n");
        ::setenv("PALOMEX_QC_SCRIPTS", scripts.path().c_str(), 1);
        ::setenv("PALOMEX_QC_PYTHON", "/usr/bin/python3", 1);
        testing_support::beat(t);
        services::config_store::set_api_key(*t, "key-1");
        fake.answer("POST", "/api/desktop/bookings/b1/deliver",
                    FakeAnswer::json(200, {{"delivered", true}, {"photos", 45}}));
    }
    void TearDown() override
    {
        ::unsetenv("PALOMEX_QC_SCRIPTS");
        ::unsetenv("PALOMEX_QC_PYTHON");
    }

    util::Result<util::Json> call(const std::string& name, util::Json args)
    {
        return testing_support::call_command(registry, *t, name, std::move(args));
    }

    // Gives the body of the latest delivery as raw text, or an empty string when none was sent, so
    // a missing request fails the comparison instead of reading the end of an empty list.
    std::string last_delivery_body() const
    {
        auto sent = fake.requests_to("POST", "/api/desktop/bookings/b1/deliver");
        return sent.empty() ? std::string() : sent.back().body;
    }

    testing_support::TempDir scripts;
    testing_support::FakeService fake;
    testing_support::TestApp t{fake.origin()};
    testing_support::DesktopStandIns desktop{t};
    commands::Registry registry;
};

TEST_F(QcCommands, AnExportTakesTwoStarsUnlessToldAndAnswersItsRecord)
{
    struct Case {
        util::Json args;
        std::string message;
    };
    // The script echoes its arguments, so the message shows the command line it was given. A null
    // counts as left out and gives the default of 2, but 0 is a real value and must reach the
    // script as 0. The echo joins arguments with spaces, which is why the collection appears
    // without quotes.
    const Case cases[] = {
        {{{"dryRun", true}}, "--min-stars 2 --dry-run"},
        {{{"dryRun", false}, {"minStars", nullptr}, {"collection", nullptr}}, "--min-stars 2"},
        {{{"dryRun", false}, {"minStars", 0}, {"collection", "12 Oak St"}},
         "--min-stars 0 --collection 12 Oak St"},
    };
    for (const auto& c : cases) {
        auto answer = call("qc_export_shoot", c.args);
        ASSERT_TRUE(answer) << answer.error();
        // The script prints none of the figures, so those fields are null but still present; the
        // message is its printed line without the "[export]" mark.
        EXPECT_EQ(*answer, (util::Json{{"collection", nullptr},
                                       {"eligible", nullptr},
                                       {"total", nullptr},
                                       {"destination", nullptr},
                                       {"exported", nullptr},
                                       {"message", c.message}}));
    }
}

TEST_F(QcCommands, ADeliveryRequiresPaymentUnlessToldAndPassesOnlyWhatItIsGiven)
{
    struct Case {
        util::Json args;
        std::string body;
    };
    // Payment is required unless the argument is an explicit false; null means the same as leaving
    // it out. A missing count is sent as null and not dropped, and the folder is accepted but
    // never appears in the body.
    const Case cases[] = {
        {{{"bookingId", "b1"}}, R"({"expected":null,"requirePayment":true})"},
        {{{"bookingId", "b1"}, {"requirePayment", nullptr}, {"expected", 45}},
         R"({"expected":45,"requirePayment":true})"},
        {{{"bookingId", "b1"}, {"requirePayment", false}, {"folder", "/srv/Export"}},
         R"({"expected":null,"requirePayment":false})"},
    };
    for (const auto& c : cases) {
        auto answer = call("qc_deliver_shoot", c.args);
        ASSERT_TRUE(answer) << answer.error();
        // The service sent only "delivered" and "photos"; the other fields are filled with false
        // or null. Comparing the dumped text also fixes their order.
        EXPECT_EQ(answer->dump(),
                  R"({"delivered":true,"aryeo":false,"photos":45,"warning":null,"waiting":null})");
        EXPECT_EQ(last_delivery_body(), c.body);
    }
}

TEST_F(QcCommands, AnExportThatRanStaysOnRecordAndADeliveryThatWentThroughIsWrittenOnIt)
{
    // Finds the record by its id, "export-" followed by the booking id. Each call takes a new
    // snapshot and returns a copy, so results from before and after a command can be compared.
    auto job = [this]() -> std::optional<services::Job> {
        for (auto& one : t->jobs_state().stored.snapshot()) {
            if (one.id == "export-b1") {
                return one;
            }
        }
        return std::nullopt;
    };
    // A dry run is only a count: nothing on record.
    ASSERT_TRUE(call("qc_export_shoot", {{"dryRun", true}, {"bookingId", "b1"}}));
    // The dry run named a booking, so it is the dry run itself, not a missing id, that keeps it
    // off the record.
    EXPECT_FALSE(job());

    ASSERT_TRUE(
        call("qc_export_shoot", {{"dryRun", false}, {"collection", "12 Oak St"}, {"bookingId", "b1"}}));
    auto exported = job();
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->kind, services::JobKind::publishing);
    EXPECT_EQ(exported->status, services::JobStatus::done);
    EXPECT_EQ(exported->booking_id, "b1");
    EXPECT_EQ(exported->collection, "12 Oak St");
    // The summary is the script's own message, which the delivery steps below either leave alone
    // or replace.
    EXPECT_EQ(exported->summary, "--min-stars 2 --collection 12 Oak St");

    // A delivery the service only queued leaves the export as it was.
    fake.answer("POST", "/api/desktop/bookings/b1/deliver",
                FakeAnswer::json(202, {{"waiting", true}, {"error", "Payment is due first"}}));
    // A queued delivery still answers with success, so the record can't be updated on success
    // alone; it has to depend on whether the photos were delivered.
    ASSERT_TRUE(call("qc_deliver_shoot", {{"bookingId", "b1"}}));
    EXPECT_EQ(job()->summary, exported->summary);

    fake.answer("POST", "/api/desktop/bookings/b1/deliver",
                FakeAnswer::json(200, {{"delivered", true}, {"photos", 45}}));
    ASSERT_TRUE(call("qc_deliver_shoot", {{"bookingId", "b1"}}));
    EXPECT_EQ(job()->status, services::JobStatus::done);
    // The 45 is the count the service reported. It takes the place of the export's message, while
    // the status stays done.
    EXPECT_EQ(job()->summary, "45 photos delivered to the client");

    // An export that fails says so on its record.
    testing_support::write_text(scripts.path() / "export-shoot.py",
                                "import sys\nprint('No picks to export')\nsys.exit(1)\n");
    // The booking is the same, so this run lands on the same record and turns it from done to
    // failed. The script's exit code of 1 is what makes the export fail.
    EXPECT_FALSE(call("qc_export_shoot", {{"dryRun", false}, {"bookingId", "b1"}}));
    EXPECT_EQ(job()->status, services::JobStatus::failed);
    EXPECT_TRUE(job()->error.has_value());
}

TEST_F(QcCommands, ArgumentsOfTheWrongKindAreRefusedBeforeAnythingRuns)
{
    // Both a missing required key and a value of the wrong type are refused. The numbers 256 and
    // -1 have the right type but are out of range, and "folder" is checked even though a delivery
    // doesn't send it.
    const std::pair<const char*, util::Json> cases[] = {
        {"qc_export_shoot", util::Json::object()},
        {"qc_export_shoot", {{"dryRun", "yes"}}},
        {"qc_export_shoot", {{"dryRun", true}, {"minStars", 256}}},
        {"qc_export_shoot", {{"dryRun", true}, {"collection", 3}}},
        {"qc_deliver_shoot", util::Json::object()},
        {"qc_deliver_shoot", {{"bookingId", "b1"}, {"expected", -1}}},
        {"qc_deliver_shoot", {{"bookingId", "b1"}, {"requirePayment", "no"}}},
        {"qc_deliver_shoot", {{"bookingId", "b1"}, {"folder", false}}},
    };
    for (const auto& [name, args] : cases) {
        auto answer = call(name, args);
        ASSERT_FALSE(answer) << name << " " << args;
        EXPECT_TRUE(answer.error().starts_with("invalid args `")) << answer.error();
    }
    // The delivery cases would have reached the fake service if a check came after the request, so
    // the empty log shows the order.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(QcCommands, TheServicesRefusalIsTheAnswerUnchanged)
{
    // Takes the place of the accepting answer from SetUp. The "error" text in the service's answer
    // becomes the command's failure word for word, with no status or prefix added.
    fake.answer("POST", "/api/desktop/bookings/b1/deliver",
                FakeAnswer::json(402, {{"error", "Payment is due first"}}));
    auto answer = call("qc_deliver_shoot", {{"bookingId", "b1"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Payment is due first");
}

// Adds the QC command table to the shared run fixture, which brings the application, the shoot
// folder and the helpers that script a run and wait for its end.
class QcRunCommands : public testing::Test, protected testing_support::QcRunFixture {
  protected:
    QcRunCommands() { commands::register_qc_commands(registry); }

    util::Result<util::Json> call(const std::string& name, util::Json args = util::Json::object())
    {
        return testing_support::call_command(registry, *t, name, std::move(args));
    }

    // Lists the keys in the order the object yields them, so comparing with a vector checks which
    // fields there are and their order at once.
    static std::vector<std::string> keys(const util::Json& object)
    {
        std::vector<std::string> out;
        for (const auto& item : object.items()) {
            out.push_back(item.key());
        }
        return out;
    }

    commands::Registry registry;
};

TEST_F(QcRunCommands, TheStatusReportsEverythingInItsOrderAlsoWithEditingOff)
{
    // Where Lightroom is found it is ready while its plug-in answers.
    testing_support::install_lightroom_folder(t);
    auto status = call("qc_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(keys(*status), (std::vector<std::string>{"enabled", "python", "scriptsFound", "lightroomReady",
                                                       "queueAvailable", "queueRetryAt", "recent"}));
    EXPECT_EQ((*status)["enabled"], false);
    EXPECT_EQ(keys((*status)["python"]),
              (std::vector<std::string>{"path", "ok", "missing", "setup", "setupMb", "install", "problem",
                                        "tools"}));
    EXPECT_EQ((*status)["python"]["ok"], true);
    EXPECT_EQ((*status)["python"]["setup"], nullptr);
    EXPECT_EQ((*status)["scriptsFound"], true);
    EXPECT_EQ((*status)["lightroomReady"], true);
    // Before the service's QC queue has answered.
    EXPECT_EQ((*status)["queueAvailable"], nullptr);
    EXPECT_EQ((*status)["queueRetryAt"], nullptr);
    EXPECT_EQ((*status)["recent"], util::Json::array());

    // A queue read that failed is tried again at the time given; an answer clears it.
    t.clock.set_now_ms(1'700'000'000'000);
    // The retry time is 600'000 ms, or ten minutes, after the clock set above. It is stored as a
    // number but answered as UTC text.
    services::photo_qc::set_queue_retry(*t, 1'700'000'600'000);
    status = call("qc_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["queueRetryAt"], util::format_rfc3339_utc_ms(1'700'000'600'000));

    auto run = testing_support::record_run(t, services::QcRunStatus::failed);
    services::photo_qc::set_queue_available(*t, false);
    // Nothing renews the plug-in's sign of life while the clock moves on ten minutes, so Lightroom
    // no longer counts as ready although its folder is still there.
    t.clock.advance(std::chrono::minutes(10));
    status = call("qc_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["queueAvailable"], false);
    EXPECT_EQ((*status)["queueRetryAt"], nullptr);
    EXPECT_EQ((*status)["lightroomReady"], false);
    ASSERT_EQ((*status)["recent"].size(), 1u);
    // The list must use the same JSON form for a run as the rest of the QC code, so the expected
    // value comes from that function and is not written out here.
    EXPECT_EQ((*status)["recent"][0], services::photo_qc::qc_run_json(run));
}

TEST_F(QcRunCommands, ARunOnAFolderNeedsBothArgumentsAndAnswersItsId)
{
    // The first two cases each leave out one argument, the last two give one the wrong type. Each
    // is spelled out as util::Json because the loop needs a list of a single type.
    for (const auto& args : {util::Json{{"folder", shoot.string()}}, util::Json{{"dryRun", true}},
                             util::Json{{"folder", shoot.string()}, {"dryRun", "yes"}},
                             util::Json{{"folder", 7}, {"dryRun", true}}}) {
        auto refused = call("qc_run_folder", args);
        ASSERT_FALSE(refused) << args;
        EXPECT_TRUE(refused.error().starts_with("invalid args `")) << refused.error();
    }
    // A refused call must leave no run behind, which would otherwise also block the valid call
    // below.
    EXPECT_TRUE(services::photo_qc::qc_runs_snapshot(*t).empty());

    fs::path go = t.root / "go";
    // The scripted run waits until the "go" file exists. That holds it open long enough to look at
    // its record and to try a second one, without relying on timing.
    script({{"wait_for", go.string()}});
    auto id = call("qc_run_folder", {{"folder", shoot.string()}, {"dryRun", true}});
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(id->is_string());
    auto runs = services::photo_qc::qc_runs_snapshot(*t);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].id, id->get<std::string>());
    EXPECT_TRUE(runs[0].dry_run);
    // A run started on a folder belongs to no booking, so the field stays empty.
    EXPECT_FALSE(runs[0].booking_id);
    // Only one run may be going at a time. The second is refused although it asks for a real run
    // and the first is a dry one.
    auto second = call("qc_run_folder", {{"folder", shoot.string()}, {"dryRun", false}});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), services::photo_qc::k_run_going);
    // Creating the file lets the run go on. This has to come before finished(), since the run
    // can't end while it is still waiting.
    testing_support::write_text(go, "");
    EXPECT_EQ(finished(id->get<std::string>()).status, services::QcRunStatus::done);
}

} // namespace
