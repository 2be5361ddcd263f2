// One real program per user and data folder: every later launch hands over what it was given
// (or asks the first to show itself) and ends, whatever became of it.
#include "support/palomex_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_support::k_home_data;
using testing_support::PalomexProcess;
using testing_support::read_text;
using testing_support::TempDir;

namespace {

// A listener at the link socket that takes connections and never answers.
class SilentListener {
  public:
    explicit SilentListener(const fs::path& path) : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // bind fails on a path that already exists, so whatever stands there is removed first. A
        // socket another process listens on stays open but can no longer be reached by this path.
        fs::remove(path);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The kernel completes connections into the backlog without an accept, so a client gets
        // through and then waits for an answer.
        EXPECT_EQ(::listen(m_fd, 8), 0);
    }
    ~SilentListener() { ::close(m_fd); }

  private:
    int m_fd;
};

struct SecondLaunch {
    const char* what;
    std::vector<std::string> args;
    bool hold_the_link_socket = false;
};

TEST(SingleInstance, ASecondLaunchOnTheSameDataFolderEndsAndTheFirstKeepsItsSettings)
{
    const SecondLaunch cases[] = {
        {"a plain second launch", {}},
        {"an argument that is no link", {"--show"}},
        {"a link the first one refuses, it is so long",
         {"palomexhq://signin?code=" + std::string(80'000, 'c')}},
        {"a link, with something else holding the link socket", {"palomexhq://signin?code=c&state=s"}, true},
    };
    TempDir home;
    PalomexProcess first(home.path());
    ASSERT_EQ(first.invoke("config_set", {{"key", "qcEnabled"}, {"value", true}}).status, 200);
    fs::path settings = home / k_home_data.string() / "palomex-ingest.json";
    // The whole text is kept, so that any rewrite of the settings by a later launch shows up, not
    // just a change to this one key.
    const std::string before = read_text(settings);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The listener lives for one round of the loop. What it removed from the path is not put
        // back, so the case that uses it has to stay last in the table.
        std::optional<SilentListener> holder;
        if (c.hold_the_link_socket) {
            holder.emplace(home / k_home_data.string() / "deep-links.sock");
        }
        // A launch that does not end by itself is reported through timed_out after 30 seconds.
        auto second = PalomexProcess::run_once(home.path(), {}, c.args, std::chrono::seconds(30));
        ASSERT_TRUE(second) << second.error();
        EXPECT_FALSE(second->timed_out) << "the second launch ran on";
        EXPECT_EQ(second->out.find("running at"), std::string::npos) << second->out;

        EXPECT_EQ(first.invoke("config_get").body["qcEnabled"], true);
        EXPECT_EQ(read_text(settings), before);
    }
}

TEST(SingleInstance, AnotherDataFolderIsAnotherInstance)
{
    TempDir one;
    TempDir other;
    // Both programs run at the same time, so each has to answer while the other is still up.
    PalomexProcess first(one.path());
    PalomexProcess second(other.path());
    EXPECT_EQ(first.invoke("config_get").status, 200);
    EXPECT_EQ(second.invoke("config_get").status, 200);
}

} // namespace
