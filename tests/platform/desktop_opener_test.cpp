#include "platform/desktop_opener.hpp"
#include "support/fake_file_manager.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testing_support::StandIns;
using testing_support::TempDir;

namespace {

// The arguments of each run of the stand-in opener, without the program and the log's extras.
std::vector<std::vector<std::string>> opened(const StandIns& programs)
{
    std::vector<std::vector<std::string>> out;
    for (auto run : programs.runs()) {
        std::vector<std::string> args;
        // Entry 0 is the program, and the first entry that begins with OUT= starts the log's
        // extras: from xdg-open, /data/a, OUT=x only /data/a is kept.
        for (std::size_t i = 1; i < run.size() && !run[i].starts_with("OUT="); ++i) {
            args.push_back(run[i]);
        }
        // A run without arguments still adds an empty list, so the result has one entry for each
        // run.
        out.push_back(std::move(args));
    }
    return out;
}

// With the service switched off, reveal uses the opener program, and its calls can be read from
// the same log.
platform::OpenerSettings without_file_manager(const std::string& xdg_open)
{
    platform::OpenerSettings settings;
    settings.xdg_open = xdg_open;
    settings.file_manager_service = false;
    return settings;
}

TEST(DesktopOpener, FilesAndAddressesGoToTheOpenerAsOneArgumentEach)
{
    StandIns programs;
    auto opener = platform::make_desktop_opener(without_file_manager(programs.make("xdg-open", "exit 0\n")));
    EXPECT_EQ(opener->open("/data/logs/run 1.log"), platform::OpenOutcome::opened);
    EXPECT_EQ(opener->open("https://example.com/page?a=1&b=2"), platform::OpenOutcome::opened);
    // Capitals, hyphens, a punycode label, a port and a fragment without a path are all accepted,
    // and the address is passed on unchanged.
    EXPECT_EQ(opener->open("https://Deliver-1.xn--bcher-kva.example:8443#top"),
              platform::OpenOutcome::opened);
    // Without a file manager the folder that holds the item opens.
    EXPECT_EQ(opener->reveal("/data/Shoots/12 Elm Road/RAW"), platform::OpenOutcome::opened);
    EXPECT_EQ(opened(programs),
              (std::vector<std::vector<std::string>>{{"/data/logs/run 1.log"},
                                                     {"https://example.com/page?a=1&b=2"},
                                                     {"https://Deliver-1.xn--bcher-kva.example:8443#top"},
                                                     {"/data/Shoots/12 Elm Road"}}));
}

TEST(DesktopOpener, WhatCouldBeReadAsAnOptionOrAnotherSchemeIsRefusedWithoutAsking)
{
    StandIns programs;
    auto opener = platform::make_desktop_opener(without_file_manager(programs.make("xdg-open", "exit 0\n")));
    // Besides the cases explained in the list, a user part or a backslash before an @ is refused,
    // since readers may disagree on which part is the host. Labels may not be empty or begin or
    // end with a hyphen. Ports 0 and 65536 lie just outside the range 1 to 65535.
    for (const char* target :
         {"--help", "relative/file.log", "file:///etc/passwd", "javascript:alert(1)", "",
          // An address opens only with a host name right after its scheme, and no control
          // character anywhere: the opener and the browser would each read them their own way.
          "https:///etc/passwd", "https://", "https://example.com/a\nb", "https://example.com/a\rb",
          "https://exa\tmple.com/", "https://example.com/\x7f", "https://example.com/\xc2\x85",
          "https://example.com/\xff", "https://user@example.com/", "https://example.com\\@evil.example/",
          "https://-bad.example/", "https://bad-.example/", "https://a..example/", "https://ex ample.com/",
          "https://example.com:0/", "https://example.com:65536/", "https://example.com:/",
          "https://[::1]/"}) {
        EXPECT_EQ(opener->open(target), platform::OpenOutcome::refused) << target;
    }
    EXPECT_EQ(opener->reveal("relative/folder"), platform::OpenOutcome::refused);
    EXPECT_TRUE(programs.runs().empty());
}

TEST(DesktopOpener, ARefusalIsToldApartFromAnOpenerThatCannotStart)
{
    StandIns programs;
    // An opener that runs and exits with 4 gives the outcome refused, whereas one that can't be
    // started gives an error and no outcome.
    auto refusing =
        platform::make_desktop_opener(without_file_manager(programs.make("xdg-open", "exit 4\n")));
    EXPECT_EQ(refusing->open("/a/file.txt"), platform::OpenOutcome::refused);
    TempDir dir;
    auto missing = platform::make_desktop_opener(without_file_manager((dir / "no-such-opener").string()));
    auto answer = missing->open("/a/file.txt");
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("No such file or directory"), std::string::npos) << answer.error();
}

TEST(DesktopOpener, AFileManagerOnTheSessionBusShowsTheItemSelected)
{
    testing_support::FakeFileManager file_manager;
    StandIns programs;
    // file_manager_service keeps its default here, so the bus is asked before the program.
    platform::OpenerSettings settings;
    settings.xdg_open = programs.make("xdg-open", "exit 0\n");
    auto opener = platform::make_desktop_opener(settings);
    EXPECT_EQ(opener->reveal("/data/Shoots/12 Elm Road, Hove/RAW"), platform::OpenOutcome::opened);
    EXPECT_EQ(opener->reveal("/data/odd \"name\" #1%/x\xc3\xa9"), platform::OpenOutcome::opened);
    // The path becomes a file address whose special bytes are percent-encoded while the slashes
    // stay: a space becomes %20, a comma %2C and the two bytes of é %C3%A9. Unencoded, # would
    // start a fragment and % an escape.
    EXPECT_EQ(file_manager.shown(),
              (std::vector<std::vector<std::string>>{{"file:///data/Shoots/12%20Elm%20Road%2C%20Hove/RAW"},
                                                     {"file:///data/odd%20%22name%22%20%231%25/x%C3%A9"}}));
    // The opener must not run as well, or the item would be shown twice.
    EXPECT_TRUE(programs.runs().empty());
}

TEST(DesktopOpener, WithoutAFileManagerOnTheBusTheFolderIsOpened)
{
    testing_support::FakeFileManager bus_without_one(false);
    StandIns programs;
    platform::OpenerSettings settings;
    settings.xdg_open = programs.make("xdg-open", "exit 0\n");
    auto opener = platform::make_desktop_opener(settings);
    EXPECT_EQ(opener->reveal("/data/a/b"), platform::OpenOutcome::opened);
    // Nobody on the bus can show the item, so /data/a/b leads to its parent /data/a.
    EXPECT_EQ(opened(programs), (std::vector<std::vector<std::string>>{{"/data/a"}}));
}

} // namespace
