/*
 * Drives a command registry through dispatch and checks what comes back: which names it knows,
 * which thread replies, and how wrong arguments are reported. registry_call turns the callback
 * reply into a blocking call and records the replying thread. one_command wraps a single argument
 * reader in a registry, and expect_decoding runs a table of JSON inputs through it, comparing
 * error prefixes. The ArgReader tests therefore see errors as a caller of dispatch would, after
 * they have passed through a handler and the reply.
 */
#include "commands/registry.hpp"
#include "support/test_app.hpp"

#include <future>
#include <gtest/gtest.h>
#include <thread>

using commands::ArgReader;
using commands::Mode;
using testing_support::TestApp;

namespace {

// Stays without a result when dispatch did not know the name. Otherwise result holds the success
// or failure and thread the id of the thread that replied.
struct Answer {
    std::optional<util::Result<util::Json>> result;
    std::thread::id thread;
};

// Dispatches one message and waits for its answer.
Answer registry_call(const commands::Registry& registry, services::App& app, std::string name,
                     util::Json args, bool* handled = nullptr)
{
    // The reply lambda holds this promise by reference, so for a known command the function must
    // stay here until the reply has come. The wait in future.get() does that, also when the
    // handler runs on another thread.
    std::promise<Answer> promise;
    auto future = promise.get_future();
    platform::CommandMessage message{std::move(name), std::move(args),
                                     platform::Reply([&promise](util::Result<util::Json> r) {
                                         // The thread id is read inside the callback, so it names
                                         // the thread that replied and not the one that
                                         // dispatched.
                                         promise.set_value({std::move(r), std::this_thread::get_id()});
                                     })};
    bool known = registry.dispatch(app, message);
    if (handled != nullptr) {
        *handled = known;
    }
    // A name that dispatch refuses returns at once. Waiting on the future would block the test if
    // no reply ever came.
    if (!known) {
        return {};
    }
    return future.get();
}

// A command that decodes one argument with the given reader and answers what it read.
template <class Read> commands::Registry one_command(const char* name, Read read)
{
    commands::Registry r;
    // The reader is captured by value because the handler outlives this function inside the
    // returned registry.
    r.add(name, Mode::spot, [read](services::App&, const ArgReader& args) -> util::Result<util::Json> {
        auto value = read(args);
        // The reader's error is passed on unchanged, so the tests can compare its exact wording.
        if (!value) {
            return util::fail(value.error());
        }
        return util::Json(*value);
    });
    return r;
}

TEST(Registry, NamesAreExactAndCaseSensitive)
{
    TestApp t;
    auto r = one_command("quit_app", [](const ArgReader&) { return util::Result<bool>(true); });
    // Starts as true so that the first check can pass only if dispatch really returned false.
    bool handled = true;
    registry_call(r, *t, "quit_App", util::Json::object(), &handled);
    EXPECT_FALSE(handled);
    registry_call(r, *t, "quit_app", util::Json::object(), &handled);
    EXPECT_TRUE(handled);
}

TEST(Registry, ANameGivenTwiceIsRefused)
{
    commands::Registry r;
    r.add("a_command", Mode::spot,
          [](services::App&, const ArgReader&) { return util::Result<util::Json>(nullptr); });
    // The second add differs in mode and has no handler at all, yet the name alone is enough for
    // std::logic_error. The first registration is made outside the macro, so a throw there would
    // fail the test.
    EXPECT_THROW(r.add("a_command", Mode::task, nullptr), std::logic_error);
}

// One row of a decoding table: the arguments as JSON text, and the start of the expected error.
struct DecodeCase {
    const char* args;
    const char* failure; // nullptr: decodes
};

// Sends each row through the command and checks either success or the start of the error. The
// ASSERT macros return from this helper only: a failed one skips the remaining rows, but the
// calling test goes on.
void expect_decoding(const char* command, const commands::Registry& r,
                     std::initializer_list<DecodeCase> cases)
{
    TestApp t;
    for (const auto& c : cases) {
        auto answer = registry_call(r, *t, command, util::Json::parse(c.args));
        ASSERT_TRUE(answer.result);
        if (c.failure == nullptr) {
            EXPECT_TRUE(*answer.result) << c.args;
        } else {
            ASSERT_FALSE(*answer.result) << c.args;
            // rfind with position 0 can match only at the very start, so this is a prefix test. A
            // row may give the whole message or just the part it cares about.
            EXPECT_EQ(answer.result->error().rfind(c.failure, 0), 0u)
                << c.args << " -> " << answer.result->error();
        }
    }
}

// 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, and must decode. 1e2 equals
// 100 but is parsed as a floating-point number, so it is refused like 1.5. An empty list and
// unknown extra keys are fine, while null does not count as an empty list.
TEST(ArgReader, IndexListsAcceptOnlyUnsignedIntegers)
{
    auto r = one_command("files_skip", [](const ArgReader& a) { return a.index_list("fileIndices"); });
    expect_decoding("files_skip", r,
                    {
                        {R"({"fileIndices":[0,18446744073709551615]})", nullptr},
                        {R"({"fileIndices":[],"extra":true})", nullptr},
                        {R"({})", "invalid args `fileIndices` for command `files_skip`: "
                                  "command files_skip missing required key fileIndices"},
                        {R"({"fileIndices":[-1]})", "invalid args `fileIndices` for command `files_skip`: "},
                        {R"({"fileIndices":[1.5]})", "invalid args `fileIndices` for command `files_skip`: "},
                        {R"({"fileIndices":[1e2]})", "invalid args `fileIndices` for command `files_skip`: "},
                        {R"({"fileIndices":null})", "invalid args `fileIndices` for command `files_skip`: "},
                        {R"({"fileIndices":"0"})", "invalid args `fileIndices` for command `files_skip`: "},
                    });
}

// Each range is tested at its edge: 255 fits a byte and 256 does not, 4294967295 (2^32 - 1) fits
// 32 bits and 4294967296 does not. JSON true is not taken as the number 1.
TEST(ArgReader, IndexBytesAndU32HaveTheirRanges)
{
    auto index = one_command("thumb_get", [](const ArgReader& a) { return a.index("index"); });
    expect_decoding("thumb_get", index,
                    {{R"({"index":7})", nullptr},
                     {R"({"index":-1})", "invalid args `index` for command `thumb_get`"},
                     {R"({"index":1.5})", "invalid args `index` for command `thumb_get`"}});
    auto byte = one_command("qc_export_shoot", [](const ArgReader& a) { return a.byte("minStars"); });
    expect_decoding("qc_export_shoot", byte,
                    {{R"({"minStars":255})", nullptr},
                     {R"({"minStars":256})", "invalid args `minStars` for command `qc_export_shoot`"},
                     {R"({"minStars":true})", "invalid args `minStars` for command `qc_export_shoot`"}});
    auto u32 = one_command("qc_deliver_shoot", [](const ArgReader& a) -> util::Result<std::uint32_t> {
        auto expected = PALOMEX_TRY(a.optional_u32("expected"));
        // An absent key and null both arrive as an empty optional. They become 0 here so that
        // one_command has a plain number to turn into JSON.
        return expected.value_or(0);
    });
    expect_decoding(
        "qc_deliver_shoot", u32,
        {{R"({"expected":4294967295})", nullptr},
         {R"({"expected":null})", nullptr},
         {R"({})", nullptr},
         {R"({"expected":4294967296})", "invalid args `expected` for command `qc_deliver_shoot`"}});
}

TEST(ArgReader, OptionalTextTreatsNullAndAbsentAlike)
{
    TestApp t;
    auto r = one_command("shoot_create", [](const ArgReader& a) -> util::Result<std::string> {
        auto city = PALOMEX_TRY(a.optional_text("city"));
        return city.value_or("<none>");
    });
    // The first star opens the optional that registry_call fills, the second opens the Result
    // inside it. The failure check further down uses one star, since there the Result itself is
    // tested.
    EXPECT_EQ(**registry_call(r, *t, "shoot_create", util::Json::object()).result, "<none>");
    EXPECT_EQ(**registry_call(r, *t, "shoot_create", util::Json::parse(R"({"city":null})")).result, "<none>");
    EXPECT_EQ(**registry_call(r, *t, "shoot_create", util::Json::parse(R"({"city":"Springfield"})")).result,
              "Springfield");
    EXPECT_FALSE(*registry_call(r, *t, "shoot_create", util::Json::parse(R"({"city":3})")).result);
}

// There is no coercion: 0 and the text "true" are errors, although many JSON readers would accept
// them.
TEST(ArgReader, BooleansAreOnlyTrueOrFalse)
{
    auto r = one_command("set_autostart", [](const ArgReader& a) { return a.boolean("enabled"); });
    expect_decoding("set_autostart", r,
                    {{R"({"enabled":false})", nullptr},
                     {R"({"enabled":0})", "invalid args `enabled` for command `set_autostart`"},
                     {R"({"enabled":"true"})", "invalid args `enabled` for command `set_autostart`"}});
}

// Both keys are bad here: fileIndices is missing and toBookingId is a number. The handler reads
// fileIndices first and PALOMEX_TRY returns at the first error, so the order of the reads decides
// which key the caller hears about.
TEST(ArgReader, TheFirstFailingKeyInTableOrderIsReported)
{
    TestApp t;
    commands::Registry r;
    bool body_ran = false;
    r.add("files_reassign", Mode::spot, [&](services::App&, const ArgReader& a) -> util::Result<util::Json> {
        auto indices = PALOMEX_TRY(a.index_list("fileIndices"));
        auto to = PALOMEX_TRY(a.text("toBookingId"));
        // Reached only when both reads succeeded, so the flag shows that a decoding error stops
        // the handler before its work.
        body_ran = true;
        return true;
    });
    auto answer = registry_call(r, *t, "files_reassign", util::Json::parse(R"({"toBookingId":5})"));
    ASSERT_FALSE(*answer.result);
    EXPECT_EQ(answer.result->error().rfind("invalid args `fileIndices`", 0), 0u);
    EXPECT_FALSE(body_ran);
}

TEST(Registry, SpotCommandsAnswerOnTheCallingThreadTasksElsewhere)
{
    TestApp t;
    commands::Registry r;
    // Both commands share one body, so a difference in the replying thread can come only from
    // their Mode.
    auto body = [](services::App&, const ArgReader&) { return util::Result<util::Json>(nullptr); };
    r.add("config_get", Mode::spot, body);
    r.add("shoots_list", Mode::task, body);
    auto here = std::this_thread::get_id();
    EXPECT_EQ(registry_call(r, *t, "config_get", util::Json::object()).thread, here);
    EXPECT_NE(registry_call(r, *t, "shoots_list", util::Json::object()).thread, here);
}

TEST(Registry, TaskDecodingFailuresAreRepliedFromTheTask)
{
    TestApp t;
    commands::Registry r;
    r.add("scan_start", Mode::task, [](services::App&, const ArgReader& a) -> util::Result<util::Json> {
        // The decoded list is dropped. Only the early return matters, which PALOMEX_TRY makes
        // because [1] holds a number where text is wanted.
        PALOMEX_TRY(a.text_list("volumes"));
        return nullptr;
    });
    auto answer = registry_call(r, *t, "scan_start", util::Json::parse(R"({"volumes":[1]})"));
    ASSERT_FALSE(*answer.result);
    EXPECT_EQ(answer.result->error().rfind("invalid args `volumes` for command `scan_start`", 0), 0u);
}

// An exception thrown by a handler must not leave dispatch. It arrives as an ordinary failure
// whose text contains the exception's message; find is used because the wording around it is left
// open.
TEST(Registry, AnEscapingExceptionBecomesAFailure)
{
    TestApp t;
    commands::Registry r;
    r.add("jobs_list", Mode::spot, [](services::App&, const ArgReader&) -> util::Result<util::Json> {
        throw std::runtime_error("boom");
    });
    auto answer = registry_call(r, *t, "jobs_list", util::Json::object());
    ASSERT_FALSE(*answer.result);
    EXPECT_NE(answer.result->error().find("boom"), std::string::npos);
}

} // namespace
