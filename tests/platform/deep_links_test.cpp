/*
 * Checks how links are handed to a running listener through a Unix socket. DeepLinkListener takes
 * a socket path and a callback, and hand_over_links sends a list of links to that path and fails
 * when nobody listens there. Received supplies the callback and lets a test wait for reports that
 * arrive on another thread. Some tests use plain socket calls to leave a dead socket file behind
 * or to send text that is no list.
 */
#include "platform/deep_links.hpp"
#include "support/temp_dir.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// Collects what a listener delivers.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<util::Json> reports;

    // The returned function keeps a pointer to this object, so a Received has to outlive its
    // listener. The tests declare it first, as locals are destroyed in reverse order.
    platform::DeepLinkListener::Deliver sink()
    {
        return [this](util::Json urls) {
            std::lock_guard lock(mutex);
            reports.push_back(std::move(urls));
            changed.notify_all();
        };
    }
    // Tells whether at least n reports came within 5 seconds. The condition is checked before the
    // first wait, so reports that came earlier count too.
    bool wait_for(std::size_t n)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return reports.size() >= n; });
    }
};

sockaddr_un address_of(const fs::path& socket)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    return address;
}

TEST(DeepLinks, AHandedOverReportReachesTheListener)
{
    TempDir dir;
    fs::path socket = dir / "data" / "deep-links.sock";
    Received received;
    auto listener = platform::DeepLinkListener::start(socket, received.sink());
    ASSERT_TRUE(listener) << listener.error();
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask leaves the permission bits: only the owner may read from or write to the socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::vector<std::string> urls = {"palomexhq://signin?code=a&state=b", "palomexhq://other"};
    ASSERT_TRUE(platform::hand_over_links(socket, urls));
    ASSERT_TRUE(received.wait_for(1));
    // Both links arrive as one report, in the order given.
    EXPECT_EQ(received.reports[0], util::Json(urls));
}

TEST(DeepLinks, OnlyOneListenerAtATimeAndAStaleSocketIsReplaced)
{
    TempDir dir;
    fs::path socket = dir / "deep-links.sock";
    Received received;
    {
        auto first = platform::DeepLinkListener::start(socket, received.sink());
        ASSERT_TRUE(first);
        auto second = platform::DeepLinkListener::start(socket, received.sink());
        ASSERT_FALSE(second);
        EXPECT_NE(second.error().find("already"), std::string::npos) << second.error();
    }
    // A socket file left behind by a process that ended.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = address_of(socket);
    // bind fails when the path exists, so this also shows that the first listener removed its
    // socket file when the scope ended. Closing the descriptor doesn't remove the new file, which
    // is then the stale socket.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // The file is there but no one listens on it, so the hand-over fails; start then takes over
    // the path.
    EXPECT_FALSE(platform::hand_over_links(socket, {"palomexhq://x"}));
    auto again = platform::DeepLinkListener::start(socket, received.sink());
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(platform::hand_over_links(socket, {"palomexhq://x"}));
    EXPECT_TRUE(received.wait_for(1));
}

TEST(DeepLinks, AFileInTheWayIsNotRemoved)
{
    TempDir dir;
    fs::path socket = dir / "deep-links.sock";
    testing_support::write_text(socket, "mine");
    Received received;
    // Only a dead socket may be replaced. Any other file makes start fail and keeps its content.
    EXPECT_FALSE(platform::DeepLinkListener::start(socket, received.sink()));
    EXPECT_EQ(testing_support::read_text(socket), "mine");
}

TEST(DeepLinks, WithoutAListenerTheHandOverFails)
{
    TempDir dir;
    auto handed = platform::hand_over_links(dir / "nobody.sock", {"palomexhq://signin"});
    ASSERT_FALSE(handed);
    EXPECT_NE(handed.error().find("no running Palomex"), std::string::npos) << handed.error();
}

TEST(DeepLinks, TextThatIsNoListOfLinksIsNotDelivered)
{
    TempDir dir;
    fs::path socket = dir / "deep-links.sock";
    Received received;
    auto listener = platform::DeepLinkListener::start(socket, received.sink());
    ASSERT_TRUE(listener);
    // Valid JSON that is no array, text that is no JSON, and nothing at all.
    for (std::string junk : {"{\"a\":1}", "not json", ""}) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = address_of(socket);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
        ::shutdown(fd, SHUT_WR);
        char answer[8];
        // Shutting down the write side marks the end of the text. A read of 0 bytes means the
        // listener closed the connection without an answer.
        EXPECT_EQ(::read(fd, answer, sizeof answer), 0) << junk;
        ::close(fd);
    }
    ASSERT_TRUE(platform::hand_over_links(socket, {"palomexhq://after"}));
    ASSERT_TRUE(received.wait_for(1));
    // The good link was sent last, so a single report shows that none of the texts before it got
    // through.
    EXPECT_EQ(received.reports.size(), 1u);
    EXPECT_EQ(received.reports[0], util::Json::array({"palomexhq://after"}));
}

TEST(DeepLinks, OnlyLinksOfTheAppsSchemeAreTakenFromTheCommandLine)
{
    EXPECT_TRUE(platform::is_app_link("palomexhq://signin?code=a"));
    // The scheme is compared without regard to case, and its colon is enough without slashes.
    EXPECT_TRUE(platform::is_app_link("PalomexHQ:signin"));
    EXPECT_FALSE(platform::is_app_link("--open"));
    EXPECT_FALSE(platform::is_app_link("https://example.com"));
    EXPECT_FALSE(platform::is_app_link("/tmp/palomexhq://x"));
}

} // namespace
