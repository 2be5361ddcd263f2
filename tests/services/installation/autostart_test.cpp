// The login item's start-up registration and its two commands, against a login item whose
// answers a test chooses.
#include "services/app/config_store.hpp"
#include "services/installation/autostart.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testing_support::TestApp;

namespace {

// Keeps the login item as one flag in memory. Each of the three questions can be made to fail by
// giving it an error text, and a failing call leaves the flag as it was.
struct FakeLoginItem final : platform::LoginItem {
    bool on = false;
    std::optional<std::string> enable_fails;
    std::optional<std::string> disable_fails;
    std::optional<std::string> question_fails;
    // Counts the attempts, including those that fail.
    int enables = 0;

    util::Status enable() override
    {
        ++enables;
        if (enable_fails) {
            return util::fail(*enable_fails);
        }
        on = true;
        return {};
    }
    util::Status disable() override
    {
        if (disable_fails) {
            return util::fail(*disable_fails);
        }
        on = false;
        return {};
    }
    util::Result<bool> is_enabled() override
    {
        if (question_fails) {
            return util::fail(*question_fails);
        }
        return on;
    }
};

// GoogleTest builds a new fixture for each test, so each starts with its own configuration and a
// login item that is off.
struct Autostart : ::testing::Test {
    TestApp t;
    FakeLoginItem item;
    // Lies under the test's own home, so a replacement never touches a real entry.
    fs::path old_entry = t.home / ".config/autostart/Palomex VE Zedovi.desktop";

    // Plays one start of the program and returns what it wrote to stderr. An empty answer means
    // nothing was logged.
    std::string start_up(bool should_move = false)
    {
        ::testing::internal::CaptureStderr();
        services::autostart::register_at_startup(*t, item, should_move, old_entry);
        return ::testing::internal::GetCapturedStderr();
    }
    // Opens the store anew on each call, so it sees what was saved and not a copy held by the
    // test. Empty means the key isn't there.
    std::optional<util::Json> decided_value()
    {
        return services::config_store::open_store(*t).get("autostartDecided");
    }
};

TEST_F(Autostart, TheFirstStartSwitchesItOnOnceAndLaterStartsOnlyRefreshIt)
{
    EXPECT_EQ(start_up(), "");
    EXPECT_TRUE(item.on);
    EXPECT_EQ(decided_value(), util::Json(true));
    EXPECT_EQ(start_up(), "");
    // The first start switched the item on and the second refreshed it by enabling it again.
    EXPECT_EQ(item.enables, 2);
}

// The stored decision is what separates this item from one that was never set up: it is off, but
// decided, so later starts don't enable it.
TEST_F(Autostart, ALoginItemTheUserSwitchedOffStaysOff)
{
    start_up();
    auto answer = services::autostart::set_autostart(*t, item, false);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    // The count is taken after the first start, so any further attempt shows up.
    int enables = item.enables;
    start_up();
    start_up();
    EXPECT_FALSE(item.on);
    EXPECT_EQ(item.enables, enables);
    // A refresh question that fails leaves it as it is too.
    item.question_fails = "no answer";
    EXPECT_EQ(start_up(), "");
    EXPECT_EQ(item.enables, enables);
}

TEST_F(Autostart, AFailedFirstRegistrationIsLoggedOnceAndTriedAgainNextStart)
{
    item.enable_fails = "the folder is read-only";
    EXPECT_EQ(start_up(), "[autostart] could not register the login item: the folder is read-only\n");
    // A failure stores no decision, and that is what makes the next start try again.
    EXPECT_FALSE(decided_value());
    item.enable_fails.reset();
    EXPECT_EQ(start_up(), "");
    // One failed attempt and one that worked.
    EXPECT_EQ(item.enables, 2);
    EXPECT_EQ(decided_value(), util::Json(true));
}

// While the program is due to be moved, the call returns with no registration, no stored decision
// and the old entry still in place.
TEST_F(Autostart, NothingHappensWhileTheProgramShouldBeMoved)
{
    testing_support::write_text(old_entry, "[Desktop Entry]\n");
    EXPECT_EQ(start_up(true), "");
    EXPECT_EQ(item.enables, 0);
    EXPECT_TRUE(fs::exists(old_entry));
    EXPECT_FALSE(decided_value());
}

TEST_F(Autostart, TheOldEntryIsReplacedEvenWhenTheUserHadSwitchedTheItemOff)
{
    // Decided while the item is off is the state a user leaves by switching it off. The old entry
    // overrides it.
    services::config_store::set_value(*t, "autostartDecided", true);
    testing_support::write_text(old_entry, "[Desktop Entry]\n");
    EXPECT_EQ(start_up(), "[autostart] replaced the old Palomex VE Zedovi login item\n");
    EXPECT_FALSE(fs::exists(old_entry));
    EXPECT_TRUE(item.on);
    // The decision then finds it on and refreshes it once more.
    EXPECT_EQ(item.enables, 2);
    // Only the first start finds the old entry.
    EXPECT_EQ(start_up(), "");
}

TEST_F(Autostart, AFailedReplacementIsLoggedAndTheDecisionStillRuns)
{
    testing_support::write_text(old_entry, "[Desktop Entry]\n");
    item.enable_fails = "denied";
    // The line comes twice because the replacement and the decision each try to enable the item.
    // No line about a replacement appears.
    EXPECT_EQ(start_up(), "[autostart] could not register the login item: denied\n"
                          "[autostart] could not register the login item: denied\n");
    // The old entry goes even though its successor couldn't be registered.
    EXPECT_FALSE(fs::exists(old_entry));
}

// The text "true" and the number 1 count as undecided, just like false and null, so each of them
// leads to a first registration that stores the real boolean.
TEST_F(Autostart, UndecidedMeansAnythingButTheBooleanTrue)
{
    for (util::Json stored : {util::Json("true"), util::Json(1), util::Json(false), util::Json(nullptr)}) {
        // A new item for each value, since one left on by the round before would prove nothing.
        FakeLoginItem fresh;
        services::config_store::set_value(*t, "autostartDecided", stored);
        services::autostart::register_at_startup(*t, fresh, false, std::nullopt);
        EXPECT_TRUE(fresh.on) << stored;
        EXPECT_EQ(decided_value(), util::Json(true));
    }
}

// The answer is asked of the item after the change, and a successful change also stores the
// decision.
TEST_F(Autostart, SetAutostartAnswersTheStateAfterTheChange)
{
    auto on = services::autostart::set_autostart(*t, item, true);
    ASSERT_TRUE(on);
    EXPECT_TRUE(*on);
    EXPECT_EQ(decided_value(), util::Json(true));
    // Already off and switched off: still a success.
    item.on = false;
    auto off = services::autostart::set_autostart(*t, item, false);
    ASSERT_TRUE(off);
    EXPECT_FALSE(*off);
    // When the question fails, the requested state is the answer.
    item.question_fails = "no answer";
    EXPECT_EQ(services::autostart::set_autostart(*t, item, true), util::Result<bool>(true));
    // The same failing question gives false here, because a plain query has no requested state to
    // fall back on.
    EXPECT_FALSE(services::autostart::autostart_enabled(item));
}

TEST_F(Autostart, AFailedChangePassesTheFacilitysTextAndDecidesNothing)
{
    item.disable_fails = "Couldn't remove the login item: Permission denied";
    auto failed = services::autostart::set_autostart(*t, item, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Couldn't remove the login item: Permission denied");
    // With nothing decided, the next start still treats the item as never set up.
    EXPECT_FALSE(decided_value());
}

} // namespace
