#include "platform/secret_store.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

void exercise(platform::SecretStore& store)
{
    EXPECT_FALSE(store.get("api-key")->has_value());
    ASSERT_TRUE(store.set("api-key", "k-1"));
    EXPECT_EQ(store.get("api-key")->value_or(""), "k-1");
    ASSERT_TRUE(store.set("api-key", "k-2"));
    EXPECT_EQ(store.get("api-key")->value_or(""), "k-2");
    ASSERT_TRUE(store.erase("api-key"));
    EXPECT_FALSE(store.get("api-key")->has_value());
    EXPECT_TRUE(store.erase("api-key"));
}

TEST(SecretStore, MemoryStoreKeepsOneSecretPerAccount)
{
    auto store = platform::make_memory_secret_store();
    exercise(*store);
}

// Runs against a real Secret Service on a private session bus (see tests/run-with-keyring.sh);
// without one it checks the fallback instead.
TEST(SecretStore, SystemStoreRoundTrips)
{
    auto store = platform::make_system_secret_store();
    exercise(*store);
}

} // namespace

namespace {

// Only under tests/run-with-keyring.sh, which starts a real, unlocked Secret Service.
TEST(SecretService, KeepsTheSecretBeyondOneStore)
{
    if (std::getenv("PALOMEX_SECRET_SERVICE_TEST") == nullptr) {
        GTEST_SKIP() << "needs a Secret Service (run through tests/run-with-keyring.sh)";
    }
    {
        auto first = platform::make_system_secret_store();
        ASSERT_TRUE(first->set("api-key", "from-the-first-store"));
    }
    auto second = platform::make_system_secret_store();
    EXPECT_EQ(second->get("api-key")->value_or(""), "from-the-first-store");
    ASSERT_TRUE(second->erase("api-key"));
    auto third = platform::make_system_secret_store();
    EXPECT_FALSE(third->get("api-key")->has_value());
}

} // namespace
