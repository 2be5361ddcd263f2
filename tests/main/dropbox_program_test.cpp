// The Dropbox client that an import froze is let go by the real program at start-up.
#include "platform/system_paths.hpp"
#include "services/dropbox/dropbox.hpp"
#include "support/dropbox_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"
#include "util/json.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DropboxProgram, StartUpLetsGoTheClientAnInterruptedImportLeftFrozen)
{
    testing_support::TempDir home;
    testing_support::DropboxStandIn client(home.path(), 100ms);
    ::kill(client.pid(), SIGSTOP);
    fs::path record =
        home / ".local" / "share" / platform::k_bundle_id / services::dropbox::k_pause_record_name;
    util::Json pids = {{"pids", {{{"pid", client.pid()}, {"exe", client.program().string()}}}}};
    ASSERT_TRUE(util::write_record_atomic(record, pids.dump()));
    for (int i = 0; i < 100 && testing_support::process_state(client.pid()) != 'T'; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(testing_support::process_state(client.pid()), 'T');

    testing_support::PalomexProcess palomex(home.path());
    // The client is let go first and its record removed after it, so wait for both; a
    // sanitizer build on a busy machine may take a while to get there.
    auto let_go = [&] {
        char state = testing_support::process_state(client.pid());
        return (state == 'S' || state == 'R') && !fs::exists(record);
    };
    testing_support::eventually(let_go, 60s, 10ms);
    EXPECT_NE(testing_support::process_state(client.pid()), 'T');
    EXPECT_TRUE(let_go());
    ASSERT_EQ(palomex.invoke("quit_app").status, 200);
    EXPECT_EQ(palomex.wait_exit(10s), 0);
}

} // namespace
