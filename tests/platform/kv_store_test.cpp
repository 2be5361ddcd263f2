/*
 * Runs a KvStore on a file in a temporary folder and compares what lands on disk with what was
 * set. A change made with set waits in memory until the debounce runs out, flush is called or the
 * store is destroyed, while set_and_save writes within the call. An hour's delay rules out the
 * timer as the writer; the one-second delay is there to be measured. Other tests start from
 * existing files, good or broken, and check what the store makes of them.
 */
#include "platform/kv_store.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

namespace {

util::Json file_content(const fs::path& p)
{
    return util::Json::parse(testing_support::read_text(p));
}

TEST(KvStore, WritesABurstOnceAfterTheDebounce)
{
    TempDir dir;
    auto file = dir / "settings.json";
    platform::KvStore store(file, 1s);
    store.set("a", 1);
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(fs::exists(file));
    // Read before the second set, so the moved due time cannot fall earlier than one second after
    // this point.
    auto last_change = std::chrono::steady_clock::now();
    store.set("b", 2); // moves the due time
    // Only a lower bound on when the file appears can be asserted: a slow machine only delays it.
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(file); }, 30s, 10ms));
    // Written a second after the first change would be under a second after the last one.
    EXPECT_GE(std::chrono::steady_clock::now() - last_change, 1s);
    EXPECT_EQ(file_content(file), util::Json::parse(R"({"a":1,"b":2})"));
}

TEST(KvStore, FlushWritesAPendingChangeAtOnce)
{
    TempDir dir;
    auto file = dir / "settings.json";
    platform::KvStore store(file, std::chrono::hours(1));
    store.set("qcEnabled", true);
    store.flush();
    EXPECT_EQ(file_content(file), util::Json::parse(R"({"qcEnabled":true})"));
}

TEST(KvStore, DestructionWritesWhatIsPending)
{
    TempDir dir;
    auto file = dir / "settings.json";
    {
        platform::KvStore store(file, std::chrono::hours(1));
        store.set("k", "v");
    }
    EXPECT_EQ(file_content(file), util::Json::parse(R"({"k":"v"})"));
}

TEST(KvStore, ContentThatIsNotAnObjectStartsEmptyAndIsKeptAside)
{
    for (const char* content : {"[1,2]", "not json", "\"text\"", "{\"cut\":"}) {
        TempDir dir;
        auto file = dir / "settings.json";
        testing_support::write_text(file, content);
        platform::KvStore store(file, 10ms);
        EXPECT_FALSE(store.get("anything")) << content;
        store.set("x", 1);
        ASSERT_TRUE(store.flush());
        EXPECT_EQ(file_content(file), util::Json::parse(R"({"x":1})"));
        std::vector<std::string> aside;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            // Only the prefix of the set-aside name is fixed, so the folder is searched. Comparing
            // the whole list also proves that exactly one copy was kept, unchanged.
            if (entry.path().filename().string().starts_with("settings.json.bad-")) {
                aside.push_back(testing_support::read_text(entry.path()));
            }
        }
        EXPECT_EQ(aside, std::vector<std::string>{content});
    }
}

TEST(KvStore, AKeyGivenTwiceInTheFileIsReadNotMovedAside)
{
    TempDir dir;
    testing_support::write_text(dir / "settings.json", R"({"k":1,"k":2})");
    platform::KvStore store(dir / "settings.json", 10ms);
    EXPECT_EQ(store.get("k"), util::Json(2));
}

TEST(KvStore, AFailedSaveKeepsTheChangePendingAndSetAndSavePutsTheValueBack)
{
    TempDir dir;
    auto file = dir / "settings.json";
    platform::KvStore store(file, std::chrono::hours(1));
    ASSERT_TRUE(store.set_and_save("kept", true));
    // A folder in the file's place: nothing can be renamed over it.
    fs::remove(file);
    fs::create_directories(file);
    EXPECT_FALSE(store.set_and_save("refused", true));
    // A refused set_and_save takes its value back out of memory, while a plain set survives a
    // failed flush and is written by the next one.
    EXPECT_FALSE(store.get("refused"));
    store.set("pending", 1);
    EXPECT_FALSE(store.flush());
    // This throws on a folder that is not empty, so the failed saves must have left nothing inside
    // it.
    fs::remove(file);
    ASSERT_TRUE(store.flush());
    EXPECT_EQ(file_content(file), util::Json::parse(R"({"kept":true,"pending":1})"));
}

TEST(KvStore, ReadsAnExistingObject)
{
    TempDir dir;
    auto file = dir / "settings.json";
    testing_support::write_text(file, R"({"email":"a@b.c","n":null})");
    platform::KvStore store(file, 10ms);
    EXPECT_EQ(*store.get("email"), "a@b.c");
    // A stored null is a present value: get returns a filled optional holding null, not an empty
    // one.
    EXPECT_TRUE(store.get("n")->is_null());
}

} // namespace
