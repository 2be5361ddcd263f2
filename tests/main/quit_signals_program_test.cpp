// The real program asked to end by a signal: logging out, shutting down and `kill` send SIGTERM,
// Ctrl-C SIGINT, a closed terminal SIGHUP. Each is a quit: the last setting change is written,
// the program ends with status 0, and no child of it (here an iPhone helper that hangs, and the
// child it started) is left running.
#include "support/fake_service_process.hpp"
#include "support/hanging_python.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeServiceProcess;
using testing_support::PalomexProcess;
using testing_support::TempDir;

namespace {

TEST(QuitSignals, EachQuitsSavingTheSettingsAndEndingEveryChild)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::sigabbrev_np(signal));
        TempDir home;
        FakeServiceProcess fake(home.path(),
                                {{"endpoints", util::Json::array({testing_support::endpoint(
                                                   "POST", "/api/desktop/login", 200,
                                                   {{"apiKey", "key-42"}, {"hasAutoEnhanceKey", false}})})}});
        // The volume watcher asks the iPhone helper for phones as soon as it starts.
        testing_support::HangingPython python(home.path());
        PalomexProcess palomex(home.path(), {{"PALOMEX_TEST_SERVICE_ORIGIN", fake.origin()},
                                             {"PALOMEX_QC_PYTHON", python.program().string()}});
        ASSERT_TRUE(python.wait_for_hung(2, 30s)) << palomex.stderr_text();
        // Saved a moment after the change, which the signal comes before.
        ASSERT_EQ(
            palomex.invoke("auth_login", {{"email", "late@example.com"}, {"password", "pw"}}).body["success"],
            true);

        ASSERT_EQ(::kill(palomex.pid(), signal), 0);
        EXPECT_EQ(palomex.wait_exit(20s), 0) << palomex.stderr_text();
        auto settings = util::parse_json_strict(
            testing_support::read_text(home / ".local/share/io.palomexhq.vezedovi/palomex-ingest.json"));
        ASSERT_TRUE(settings);
        EXPECT_EQ((*settings)["email"], "late@example.com");
        EXPECT_TRUE(testing_support::all_end_within(python.hung(), 10s));
    }
}

} // namespace
