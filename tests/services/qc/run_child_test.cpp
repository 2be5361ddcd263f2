// A run's output readers: lines as they arrive, bytes that are not UTF-8, endless lines, and the
// channel that slows a fast script down.
#include "services/qc/run_child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace qc = services::photo_qc;

namespace {

// Everything the reader sends for the bytes written into its pipe.
std::vector<std::string> lines_read(const std::string& bytes)
{
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    qc::LineChannel channel(1);
    std::thread reader([&] { qc::output_line_reader(util::UniqueFd(fds[0]), channel); });
    std::thread writer([&] {
        std::size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
            if (n <= 0) {
                break;
            }
            at += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    std::vector<std::string> lines;
    std::string line;
    while (channel.receive(line, std::nullopt) == qc::LineChannel::Got::line) {
        lines.push_back(line);
    }
    writer.join();
    reader.join();
    return lines;
}

TEST(RunOutputReader, SplitsLinesAndDropsTheirEnds)
{
    EXPECT_EQ(lines_read("one\ntwo\r\n\nlast without end"),
              (std::vector<std::string>{"one", "two", "", "last without end"}));
    EXPECT_TRUE(lines_read("").empty());
}

TEST(RunOutputReader, ReadsOnPastBytesThatAreNotUtf8)
{
    // A Latin-1 file name in the middle of the output.
    auto lines = lines_read("[qc] Caf\xe9.jpg: level\n[qc] 1 of 2 need correction\n");
    EXPECT_EQ(lines,
              (std::vector<std::string>{"[qc] Caf\xEF\xBF\xBD.jpg: level", "[qc] 1 of 2 need correction"}));
}

TEST(RunOutputReader, AnEndlessLineComesInPiecesThatKeepCharactersWhole)
{
    // "é" straddles the cut: the first piece stops before it.
    std::string text = std::string(qc::k_max_line_bytes - 1, 'a') + "é" + std::string(10, 'b') + "\nnext\n";
    auto lines = lines_read(text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0] == std::string(qc::k_max_line_bytes - 1, 'a')) << lines[0].size() << " bytes";
    EXPECT_EQ(lines[1], "é" + std::string(10, 'b'));
    EXPECT_EQ(lines[2], "next");
}

TEST(LineChannel, ASenderWaitsWhileItIsFullAndStopsOnceItIsClosed)
{
    qc::LineChannel channel(1);
    std::string big(qc::k_channel_bytes, 'x');
    // An empty channel always takes a line, so one line larger than it still passes.
    ASSERT_TRUE(channel.send(big));
    std::atomic<int> sent = 0;
    std::thread sender([&] {
        while (channel.send("more")) {
            ++sent;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sent.load(), 0);
    std::string line;
    ASSERT_EQ(channel.receive(line, std::nullopt), qc::LineChannel::Got::line);
    EXPECT_EQ(line.size(), big.size());
    // Room again: the sender goes on until the receiver leaves.
    ASSERT_EQ(channel.receive(line, std::nullopt), qc::LineChannel::Got::line);
    EXPECT_EQ(line, "more");
    channel.close();
    sender.join();
    EXPECT_GE(sent.load(), 1);
    channel.writer_done();
    auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (channel.receive(line, soon) == qc::LineChannel::Got::line) {
    }
    EXPECT_EQ(channel.receive(line, soon), qc::LineChannel::Got::ended);
}

} // namespace
