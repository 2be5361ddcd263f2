// The self-updater against a loopback feed: passes, hold-back while work runs, the schedule
// and the restart.
#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/tools/qc_worker.hpp"
#include "services/updates/updater.hpp"
#include "support/editing_tools_fixtures.hpp"
#include "support/fake_service.hpp"
#include "support/test_app.hpp"
#include "support/update_feed.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using services::updater::UpdateStatus;
using testing_support::FakeAnswer;
using testing_support::FakeService;
using testing_support::PackageEntry;
using testing_support::Release;
using testing_support::ReleaseSigner;
using testing_support::TestApp;

namespace {

// Runs the updater against a loopback feed with a fake clock. A test publishes a signed release,
// calls pass(), and then compares the log, the status, the events sent to the shell and the
// current link in the install root. The hooks read config, work_until and waits_allowed from the
// fixture, so a test sets these before it starts a pass or the loop. The last two tests need no
// feed and check the process replacement and the feed address rule directly.
struct UpdaterTest : ::testing::Test {
    FakeService service;
    // Members are built in the order they are declared: the app needs the service's origin, so
    // service has to stand above it.
    TestApp t{service.origin()};
    ReleaseSigner signer;
    // configured() reads both t and signer, so this has to stay below them.
    services::updater::FacilityConfig config = configured();
    // Work runs until the fake clock passes this point.
    std::optional<std::chrono::steady_clock::time_point> work_until;
    // The length of each wait the updater asked for, in order.
    std::vector<std::chrono::seconds> waits;
    // The wait hook returns false once this many waits have been recorded, which ends update_loop.
    // The high default only stops a test that would otherwise wait forever.
    std::size_t waits_allowed = 1000;

    // Returns a fresh configuration each time, so a test that changed config can go back to the
    // starting values by assigning it again.
    services::updater::FacilityConfig configured()
    {
        auto c = services::updater::facility_config(*t);
        c.public_key = signer.public_key();
        c.keep.reset();
        return c;
    }

    services::updater::PassHooks hooks()
    {
        services::updater::PassHooks h;
        // Reads config when the updater is built, not when the hooks are made, so a changed limit
        // or key applies to the next build.
        h.build_updater = [this] {
            return services::updater::Facility::build(config, services::updater::version_differs);
        };
        // Without work_until nothing is running. The comparison is strict, so work counts as
        // finished at exactly that moment.
        h.work_running = [this] { return work_until && t.clock.steady_now() < *work_until; };
        // Moves the fake clock on instead of sleeping. Since work_running reads the same clock,
        // these waits are also what brings the work to its end.
        h.wait = [this](std::chrono::seconds d) {
            waits.push_back(d);
            t.clock.advance(d);
            return waits.size() < waits_allowed;
        };
        return h;
    }

    fs::path install_root() const { return config.install_root; }

    // Gives the link's target as it is stored, which is relative, such as versions/9.0.0. A
    // missing link gives nullopt rather than an exception.
    std::optional<fs::path> current_target() const
    {
        std::error_code ec;
        auto target = fs::read_symlink(install_root() / "current", ec);
        return ec ? std::nullopt : std::optional<fs::path>(target);
    }

    UpdateStatus initial() const
    {
        return {services::updater::running_version(), std::nullopt, std::nullopt};
    }

    void publish(const std::string& version)
    {
        testing_support::publish_release(service, signer,
                                         Release(version, testing_support::program_package(version)));
    }

    struct Logged {
        std::string out;
        std::string err;
    };
    // Runs one pass and returns what it printed. GoogleTest allows one capture per stream at a
    // time, so a test must not start its own around this call.
    Logged pass()
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        services::updater::run_pass(*t, hooks());
        Logged logged;
        logged.out = ::testing::internal::GetCapturedStdout();
        logged.err = ::testing::internal::GetCapturedStderr();
        return logged;
    }

    // Payloads in the order they were sent, from the start of the test or the last clear_events.
    std::vector<util::Json> status_events() const
    {
        std::vector<util::Json> payloads;
        for (const auto& e : t.shell.events_named("update:status")) {
            payloads.push_back(e.payload);
        }
        return payloads;
    }
};

// Goes through to_json, so comparisons made with it are about the values; the exact text is pinned
// once, in the test of the status right after launch.
util::Json status_json(const std::string& current, std::optional<std::string> ready,
                       std::optional<std::string> waiting)
{
    return services::updater::to_json({current, std::move(ready), std::move(waiting)});
}

TEST_F(UpdaterTest, RightAfterLaunchTheStatusIsTheRunningVersionAlone)
{
    EXPECT_EQ(services::updater::status(*t), initial());
    EXPECT_EQ(util::dump_json(services::updater::to_json(initial())),
              "{\"current\":\"" + services::updater::running_version() +
                  "\",\"ready\":null,\"waiting\":null}");
}

TEST_F(UpdaterTest, InstallsASignedReleaseAndReportsItReady)
{
    publish("9.0.0");
    auto logged = pass();
    // The package is far below a million bytes, so its size is logged as 0 MB.
    EXPECT_EQ(logged.out, "[update] 9.0.0 available, downloading\n"
                          "[update] 9.0.0 downloaded and verified (0 MB)\n"
                          "[update] 9.0.0 installed, takes over at the next launch\n");
    EXPECT_EQ(logged.err, "");
    auto running = services::updater::running_version();
    EXPECT_EQ(status_events(), std::vector<util::Json>{status_json(running, "9.0.0", std::nullopt)});
    EXPECT_EQ(services::updater::status(*t), (UpdateStatus{running, "9.0.0", std::nullopt}));
    EXPECT_EQ(current_target(), fs::path("versions/9.0.0"));
    // Reading through current shows that the link leads to the unpacked files and not just that it
    // has the right text.
    EXPECT_EQ(testing_support::read_text(install_root() / "current/bin/palomex"), "#!/bin/sh\necho 9.0.0\n");
    EXPECT_TRUE(waits.empty());
}

TEST_F(UpdaterTest, TheRunningVersionOnTheFeedIsNoUpdate)
{
    publish(services::updater::running_version());
    auto logged = pass();
    EXPECT_EQ(logged.out, "");
    EXPECT_EQ(logged.err, "");
    // The version in the manifest settles the matter, so the package itself must not be requested.
    EXPECT_TRUE(
        service.requests_to("GET", testing_support::package_path(services::updater::running_version()))
            .empty());
    EXPECT_TRUE(status_events().empty());
    EXPECT_FALSE(current_target());
}

// The updater is built with version_differs, so what counts is that the version is another one,
// not that it is higher. A feed set back to an older release is followed.
TEST_F(UpdaterTest, ALowerVersionIsInstalledAsAnUpdate)
{
    publish("0.0.1");
    pass();
    EXPECT_EQ(services::updater::status(*t).ready, "0.0.1");
    EXPECT_EQ(current_target(), fs::path("versions/0.0.1"));
}

TEST_F(UpdaterTest, AVersionAlreadyReadyIsNotFetchedAgainButANewerOneReplacesIt)
{
    publish("9.0.0");
    pass();
    auto second = pass();
    EXPECT_EQ(second.out, "");
    // The count covers both passes: one request and one event mean that the second pass stopped
    // before downloading and did not announce the same version again.
    EXPECT_EQ(service.requests_to("GET", testing_support::package_path("9.0.0")).size(), 1U);
    EXPECT_EQ(status_events().size(), 1U);

    publish("9.1.0");
    pass();
    EXPECT_EQ(services::updater::status(*t).ready, "9.1.0");
    EXPECT_EQ(current_target(), fs::path("versions/9.1.0"));
    // The version it replaced is cleared away.
    EXPECT_FALSE(fs::exists(install_root() / "versions/9.0.0"));
}

TEST_F(UpdaterTest, AFailedPassLeavesTheStatusAndTheCurrentVersion)
{
    // A version installed earlier stays ready and current through every failure below.
    publish("8.0.0");
    pass();
    // Drops the event of the 8.0.0 installation, so that each case below can demand that no event
    // was sent.
    t.shell.clear_events();
    const UpdateStatus before = services::updater::status(*t);

    // Offers the genuine package on another origin. If the redirect were followed, the download
    // would succeed and the case would fail, and the request list checked at the end would not be
    // empty.
    FakeService elsewhere;
    elsewhere.answer("GET", testing_support::package_path("9.0.0"),
                     FakeAnswer::text(200, testing_support::program_package("9.0.0"), "application/gzip"));
    // Answers on the feed stay in place from one case to the next, so a case sets up the ones it
    // depends on. Those that break the download publish first and then replace the package's
    // answer.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* reason;
    };
    // A proper package, so the signature cases can fail only because of the signature. There it
    // covers other bytes, comes from another key, or was made for 7.0.0 while the feed offers
    // 9.0.0.
    std::string good = testing_support::program_package("9.0.0");
    const Case cases[] = {
        {"bad signature",
         [&] {
             Release release("9.0.0", good);
             release.signature = signer.sign_release("9.0.0", "other");
             testing_support::publish_release(service, signer, release);
         },
         "the signature of update 9.0.0 does not match its package"},
        {"signed by another key",
         [&] {
             ReleaseSigner stranger;
             testing_support::publish_release(service, stranger, Release("9.0.0", good));
         },
         "the signature of update 9.0.0 does not match its package"},
        {"relabelled package",
         [&] {
             Release release("9.0.0", good);
             release.signed_version = "7.0.0";
             testing_support::publish_release(service, signer, release);
         },
         "the signature of update 9.0.0 does not match its package"},
        {"download not found",
         [&] {
             publish("9.0.0");
             service.answer("GET", testing_support::package_path("9.0.0"), FakeAnswer::text(404, "gone"));
         },
         "Download request failed with status: 404"},
        {"redirect to another host",
         [&] {
             publish("9.0.0");
             service.answer(
                 "GET", testing_support::package_path("9.0.0"),
                 FakeAnswer::redirect(302, elsewhere.origin() + testing_support::package_path("9.0.0")));
         },
         "Download request failed with status: 302"},
        {"package with ../",
         [&] {
             auto evil =
                 testing_support::make_package({PackageEntry::file("bin/palomex", "#!/bin/sh\n", 0755),
                                                PackageEntry::file("../../escaped", "x")});
             testing_support::publish_release(service, signer, Release("9.0.0", evil));
         },
         "the update package holds an unsafe entry (path with ..): ../../escaped"},
        {"package too large",
         [&] {
             config.max_package_bytes = 1000;
             testing_support::publish_release(service, signer, Release("9.0.0", std::string(5000, 'x')));
         },
         "larger than 1000 bytes"},
        {"feed answers 500",
         [&] { service.answer("GET", "/downloads/latest.json", FakeAnswer::text(500, "down")); },
         "Update feed request failed with status: 500"},
        {"manifest is no JSON",
         [&] { service.answer("GET", "/downloads/latest.json", FakeAnswer::text(200, "<html>")); },
         "the update feed's manifest is not a JSON object"},
        {"manifest without a signature",
         [&] {
             service.answer("GET", "/downloads/latest.json",
                            FakeAnswer::json(200, {{"version", "9.0.0"}, {"url", service.origin() + "/x"}}));
         },
         "signature"},
        {"version that is no version",
         [&] {
             service.answer(
                 "GET", "/downloads/latest.json",
                 FakeAnswer::json(
                     200, {{"version", "../9"}, {"url", service.origin() + "/x"}, {"signature", "AA=="}}));
         },
         "not a semantic version: ../9"},
        {"no signing key built in", [&] { config.public_key.clear(); },
         "this copy was built without an update-signing key"},
    };
    for (const auto& c : cases) {
        // Undoes what the previous case changed, such as the limit of 1000 bytes, which would
        // otherwise stop later packages too.
        config = configured();
        c.arrange();
        auto logged = pass();
        EXPECT_TRUE(logged.err.starts_with("[update] check failed: ")) << c.name << ": " << logged.err;
        EXPECT_NE(logged.err.find(c.reason), std::string::npos) << c.name << ": " << logged.err;
        // A failure goes to the error log only; the status still names 8.0.0 as ready.
        EXPECT_EQ(services::updater::status(*t), before) << c.name;
        EXPECT_TRUE(status_events().empty()) << c.name;
        EXPECT_EQ(current_target(), fs::path("versions/8.0.0")) << c.name;
        EXPECT_FALSE(fs::exists(install_root() / "versions/9.0.0")) << c.name;
    }
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_FALSE(fs::exists(install_root().parent_path() / "escaped"));
}

TEST_F(UpdaterTest, ThePackageSizeIsLoggedInWholeMegabytes)
{
    // Not an archive, so the installation fails after the download has been verified and logged.
    testing_support::publish_release(service, signer, Release("9.0.0", std::string(23'999'999, 'x')));
    auto logged = pass();
    // The size is divided by 1,000,000 and cut off: 23,999,999 bytes give 23. Rounding would give
    // 24, and units of 1,048,576 bytes would give 22.
    EXPECT_NE(logged.out.find("[update] 9.0.0 downloaded and verified (23 MB)\n"), std::string::npos)
        << logged.out;
    EXPECT_NE(logged.err.find("[update] check failed: the update package cannot be unpacked"),
              std::string::npos)
        << logged.err;
    EXPECT_EQ(services::updater::status(*t), initial());
}

TEST_F(UpdaterTest, HoldsTheInstallationBackWhileWorkRunsAndInstallsWithinThirtySecondsOfItsEnd)
{
    publish("9.0.0");
    auto start = t.clock.steady_now();
    // With waits of 30 seconds the updater finds work running at 0, 30, 60 and 90 seconds and none
    // at 120, so it installs 20 seconds after the work ends.
    work_until = start + 100s;
    auto logged = pass();
    auto running = services::updater::running_version();
    // The version is first announced as waiting, then as ready with waiting empty again.
    EXPECT_EQ(status_events(), (std::vector<util::Json>{status_json(running, std::nullopt, "9.0.0"),
                                                        status_json(running, "9.0.0", std::nullopt)}));
    std::string waiting_line = "[update] waiting for the running work to finish before installing 9.0.0\n";
    auto first = logged.out.find(waiting_line);
    ASSERT_NE(first, std::string::npos) << logged.out;
    // The work is looked at several times, but the line may appear only at the start of the
    // hold-back.
    EXPECT_EQ(logged.out.find(waiting_line, first + 1), std::string::npos) << "logged twice";
    EXPECT_LT(first, logged.out.find("[update] 9.0.0 installed, takes over at the next launch"));
    for (auto w : waits) {
        EXPECT_EQ(w, 30s);
    }
    auto installed_at = t.clock.steady_now();
    EXPECT_GE(installed_at, *work_until);
    EXPECT_LE(installed_at - *work_until, 30s);
    EXPECT_EQ(current_target(), fs::path("versions/9.0.0"));
}

TEST_F(UpdaterTest, TheLoopLooksAMinuteAfterLaunchThenEveryFourHours)
{
    publish(services::updater::running_version());
    // The loop waits, looks, waits, looks and waits; the third wait returns false and ends it,
    // which leaves two looks at the feed.
    waits_allowed = 3;
    services::updater::update_loop(*t, hooks());
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{60s, 14'400s, 14'400s}));
    EXPECT_EQ(service.requests_to("GET", "/downloads/latest.json").size(), 2U);
}

TEST_F(UpdaterTest, RestartNeedsAReadyUpdateAndNoRunningWork)
{
    std::vector<fs::path> started;
    // Takes the place of the real process replacement and records the program. Unlike a real one
    // it returns after success, so the test can go on.
    auto start = [&](const fs::path& program) {
        started.push_back(program);
        return util::Status();
    };
    bool work = false;
    auto working = [&] { return work; };

    auto none = services::updater::restart(*t, working, start);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No update is ready.");

    publish("9.0.0");
    pass();
    // working captures this flag by reference, so changing it here changes what the next restart
    // sees.
    work = true;
    auto busy = services::updater::restart(*t, working, start);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Palomex will restart once the running work finishes.");
    EXPECT_TRUE(started.empty());

    work = false;
    services::config_store::set_value(*t, "ejectAfterImport", false);
    ASSERT_TRUE(services::updater::restart(*t, working, start));
    ASSERT_EQ(started.size(), 1U);
    // The program is named by its version folder, not through the current link.
    EXPECT_EQ(started[0], install_root() / "versions/9.0.0/bin/palomex");
    // Settings changed just before are on disk before the process is replaced.
    auto settings = util::Json::parse(testing_support::read_text(install_root() / "palomex-ingest.json"));
    EXPECT_EQ(settings["ejectAfterImport"], false);
}

// The fake worker writes a file when it receives SIGTERM. The start callback reads that file at
// the moment the new version would start, which proves the order and not just that the worker was
// stopped at some time.
TEST_F(UpdaterTest, RestartStopsTheWarmWorkerBeforeTheNewVersionStarts)
{
    testing_support::TempDir scripts;
    fs::path stopped = scripts / "stopped.txt";
    // The scripts and the environment variable have to be in place before the thread below starts,
    // since it runs alongside the test from then on.
    testing_support::put_fake_script(
        scripts.path(), "qc_worker.py",
        {{"listen", true}, {"sleep_ms", -1}, {"sigterm_record", stopped.string()}});
    ::setenv("PALOMEX_QC_SCRIPTS", scripts.path().c_str(), 1);
    testing_support::install_ready_python(*t);
    t->start_thread([this] {
        // The hook ignores the requested length and sleeps 20 ms, so the helper's waits do not
        // slow the test.
        services::qc_worker::warm_helper_thread(
            *t, {[this](services::qc_worker::Wait, std::chrono::seconds) { return t->sleep_for(20ms); }});
    });
    fs::path socket = *t->paths().app_data / "qc-worker.sock";
    // The worker runs in real time, not on the fake clock, so this polls for its socket for up to
    // 2000 times 10 ms, about 20 seconds.
    for (int i = 0; i < 2000 && !fs::exists(socket); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Without a running worker the restart would have nothing to stop and the check at the end
    // would mean nothing.
    ASSERT_TRUE(fs::exists(socket));
    publish("9.0.0");
    pass();
    std::string stopped_at_start;
    auto start = [&](const fs::path&) {
        // An empty text here means that the worker had not yet recorded its signal when the new
        // version was started.
        stopped_at_start = fs::exists(stopped) ? testing_support::read_text(stopped) : "";
        return util::Status();
    };
    ASSERT_TRUE(services::updater::restart(
        *t, [] { return false; }, start));
    EXPECT_EQ(stopped_at_start, "SIGTERM\n");
    ::unsetenv("PALOMEX_QC_SCRIPTS");
}

TEST(UpdaterExec, ReplacesTheProcessWithoutHandingOnItsDescriptors)
{
    // The threadsafe style runs the test binary anew for the child, which repeats the lines up to
    // EXPECT_EXIT and so opens its own folder and descriptor.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing_support::TempDir dir;
    // Opened without O_CLOEXEC, so an ordinary exec would pass it on to the new program.
    int fd = ::open((dir / "lock").c_str(), O_CREAT | O_WRONLY, 0600);
    // Numbers 0 to 2 are the standard streams, which a shell has open anyway.
    ASSERT_GE(fd, 3);
    auto program = dir / "palomex";
    // The script exits with 8 if it finds this descriptor in its own /proc entry and with 7 if
    // not, so 7 shows both that it ran and that nothing was handed on.
    testing_support::write_text(program, "#!/bin/sh\n[ -e /proc/$$/fd/" + std::to_string(fd) +
                                             " ] && exit 8\nexit 7\n");
    fs::permissions(program, fs::perms::owner_all);
    EXPECT_EXIT((void)services::updater::exec_program(program), ::testing::ExitedWithCode(7), "");
    // Replacing the process fails for a missing file, so the call returns and can be made in the
    // test process itself.
    auto missing = services::updater::exec_program(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("Palomex couldn't start the new version"), std::string::npos);
    ::close(fd);
}

TEST(UpdaterFacility, ReleaseBuildsTakeOnlyHttpsFeeds)
{
    ReleaseSigner signer;
    services::updater::FacilityConfig config;
    config.public_key = signer.public_key();
    config.install_root = "/nonexistent";
    // A loopback address gets no exception once https_only is set.
    config.feed_url = "http://127.0.0.1:9/downloads/latest.json";
    config.https_only = true;
    auto refused = services::updater::Facility::build(config, services::updater::version_differs);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("not an https address"), std::string::npos);
    // Only the address changes, so the key and the install root cannot have been the reason for
    // the refusal.
    config.feed_url = "https://app.example.com/downloads/latest.json";
    EXPECT_TRUE(services::updater::Facility::build(config, services::updater::version_differs));
}

} // namespace
