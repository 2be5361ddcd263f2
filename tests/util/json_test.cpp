/*
 * Pins down how JSON text is read, taken apart and written. Text goes through a parser that
 * refuses repeated keys, or lets the last one win when asked, and limits nesting. The field
 * readers then take typed members out of the parsed record and return either a value or an
 * explanation, whose exact wording is tested. Dumping to compact text serves both as a subject of
 * its own and as the way to compare parsed values, key order included.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

namespace {

struct StrictCase {
    const char* text;
    bool ok;
};

// Holds no state of its own; it ties the table of documents below to the one test body, which runs
// once for each.
class StrictParse : public ::testing::TestWithParam<StrictCase> {};

TEST_P(StrictParse, AcceptsOnlyOneCleanDocument)
{
    auto parsed = util::parse_json_strict(GetParam().text);
    EXPECT_EQ(parsed.has_value(), GetParam().ok) << GetParam().text;
}

// Keys must be unique within one object, not across the document. Two list elements may both have
// "a", and so may an outer and an inner object. In the nested case the second outer "a" comes
// after the inner object closes, so the outer keys must still be remembered then. White space may
// follow the document, but other text or a second document may not, and empty text is no document.
INSTANTIATE_TEST_SUITE_P(Documents, StrictParse,
                         ::testing::Values(StrictCase{R"({"a":1})", true}, StrictCase{"[1,2]  \n\t ", true},
                                           StrictCase{R"({"a":1,"a":2})", false},
                                           StrictCase{R"({"x":{"a":1,"b":{"a":1},"a":3}})", false},
                                           StrictCase{R"([{"a":1},{"a":2}])", true},
                                           StrictCase{R"({"a":1} x)", false},
                                           StrictCase{R"({"a":1}{"b":2})", false}, StrictCase{"", false}));

TEST(StrictParse, KeepsKeyOrder)
{
    auto parsed = util::parse_json_strict(R"({"z":1,"a":2,"m":3})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(util::dump_json(*parsed), R"({"z":1,"a":2,"m":3})");
}

TEST(FieldReaders, TellIntegersFromFractionsAndNullFromWrongType)
{
    auto record = *util::parse_json_strict(R"({"n":3,"f":3.0,"neg":-1,"s":"x","null":null})");
    EXPECT_EQ(*util::get_int(record, "n"), 3);
    // How the number is written decides: 3.0 is refused as an integer although it is whole, while
    // the integer 3 can be read as a number.
    EXPECT_FALSE(util::get_int(record, "f"));
    EXPECT_FALSE(util::get_unsigned(record, "neg"));
    EXPECT_EQ(*util::get_number(record, "n"), 3.0);
    EXPECT_FALSE(util::get_string(record, "n"));
    EXPECT_FALSE(util::get_string(record, "missing"));
    // There are two layers here. The outer result says whether the read succeeded and the inner
    // optional whether there was a value. Null and absent succeed with no value; a wrong type
    // fails the outer layer.
    EXPECT_FALSE(util::get_optional_string(record, "null")->has_value());
    EXPECT_FALSE(util::get_optional_string(record, "missing")->has_value());
    EXPECT_FALSE(util::get_optional_string(record, "n"));
    EXPECT_NE(util::get_optional_bool(record, "s").error().find("`s`"), std::string::npos);
}

// Every strict reader explains a failure in the same words, naming the member where there is one.
TEST(FieldReaders, ExplainEveryFailureInTheOneForm)
{
    auto record = *util::parse_json_strict(
        R"({"o":{},"n":null,"s":"x","i":3,"l":["a","b"],"bad":["a",1],"m":{"a":"x","b":2},"big":256,)"
        R"("neg":-1,"huge":18446744073709551615,"f":1.5})");
    // The readers return results of different types; reducing them to text lets one table hold
    // them. "(read)" marks an unexpected success and equals none of the explanations.
    auto error_of = [](const auto& result) { return result ? std::string("(read)") : result.error(); };
    struct Case {
        std::string read;
        std::string explanation;
    };
    const Case cases[] = {
        {error_of(util::expect_object(record["s"], "a place")), "invalid type: a string, expected a place"},
        {error_of(util::get_object(record, "absent")), "missing field `absent`"},
        {error_of(util::get_object(record, "n")), "invalid type for `n`: null, expected an object"},
        {error_of(util::get_optional_object(record, "s", "a map")),
         "invalid type for `s`: a string, expected a map"},
        {error_of(util::get_array(record, "o")), "invalid type for `o`: an object, expected a sequence"},
        {error_of(util::get_text_list(record, "bad")), "bad: invalid type: an integer, expected a string"},
        {error_of(util::as_text_list(record["s"])), "invalid type: a string, expected a sequence"},
        {error_of(util::get_optional_text_map(record, "m")),
         "invalid type for `m.b`: an integer, expected a string"},
        {error_of(util::get_optional_unsigned_up_to(record, "big", 255, "u8")),
         "invalid value for `big`: integer `256`, expected u8"},
        {error_of(util::get_optional_unsigned_up_to(record, "neg", 255, "u8")),
         "invalid value for `neg`: integer `-1`, expected u8"},
        {error_of(util::get_optional_unsigned_up_to(record, "f", 255, "u8")),
         "invalid type for `f`: a floating-point number, expected u8"},
        {error_of(util::as_unsigned_up_to(record["huge"], 4294967295, "u32")),
         "invalid value: integer `18446744073709551615`, expected u32"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.read, c.explanation);
    }
}

TEST(FieldReaders, AbsentAndNullAreNoneOnlyWhereTheMemberIsOptional)
{
    auto record = *util::parse_json_strict(R"({"o":{"k":1},"n":null,"l":["a","b"],"m":{"a":"x"},"u":255})");
    // The object readers give a pointer into the record, or nullptr for no value, rather than a
    // copy. Comparing addresses below proves it, and it means that the record must outlive what
    // was read from it.
    EXPECT_EQ(*util::get_optional_object(record, "n"), nullptr);
    EXPECT_EQ(*util::get_optional_object(record, "absent"), nullptr);
    EXPECT_EQ(*util::get_optional_object(record, "o"), &record["o"]);
    EXPECT_EQ(*util::get_object(record, "o"), &record["o"]);
    EXPECT_EQ(*util::get_text_list(record, "l"), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(util::get_text_list(record, "n"));
    EXPECT_EQ(*util::get_optional_text_map(record, "m"), (std::map<std::string, std::string>{{"a", "x"}}));
    EXPECT_TRUE(util::get_optional_text_map(record, "n")->empty());
    EXPECT_EQ(*util::get_optional_unsigned_up_to(record, "u", 255, "u8"), std::optional<std::uint64_t>(255));
    EXPECT_EQ(*util::get_optional_unsigned_up_to(record, "n", 255, "u8"), std::nullopt);
}

TEST(Dump, ReplacesInvalidUtf8InsteadOfThrowing)
{
    // The literal is split because b is a hex digit: written together, \xffb would be read as a
    // single escape.
    util::Json value = std::string("a\xff"
                                   "b");
    // The invalid byte becomes the three UTF-8 bytes of U+FFFD, and the letters around it are
    // kept.
    EXPECT_EQ(util::dump_json(value), "\"a\xEF\xBF\xBD"
                                      "b\"");
}

} // namespace

namespace {

TEST(StrictParse, RefusesNestingPastTheDepthLimitWithoutGoingDownIt)
{
    // Depth 2 with square brackets gives [[]], so the depth is exactly the number of open brackets
    // at the innermost point.
    auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_TRUE(util::parse_json_strict(nested(util::k_max_json_depth, '[', ']')));
    // One level past the limit checks the boundary. The depth of 100,000 checks that the refusal
    // comes early, as a reader that called itself for each level could run out of stack.
    for (std::size_t depth : {util::k_max_json_depth + 1, std::size_t{100'000}}) {
        auto refused = util::parse_json_strict(nested(depth, '[', ']'));
        ASSERT_FALSE(refused) << depth;
        EXPECT_EQ(refused.error(), "nested too deeply: more than 128 levels");
    }
    std::string objects;
    // Builds {"a":{"a":...1}} with 100,000 levels, so that objects are held to the limit as lists
    // are, in the strict reading and in the one that accepts repeated keys.
    for (int i = 0; i < 100'000; ++i) {
        objects += R"({"a":)";
    }
    objects += "1" + std::string(100'000, '}');
    EXPECT_FALSE(util::parse_json_strict(objects));
    EXPECT_FALSE(util::parse_json(objects, util::DuplicateKeys::last_wins));
}

TEST(Parse, LetsTheLastOfTwoKeysCountWhereAskedTo)
{
    auto parsed = util::parse_json(R"({"a":1,"a":2})", util::DuplicateKeys::last_wins);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ((*parsed)["a"], 2);
}

TEST(Dump, WritesBytesAsTheListOfTheirValues)
{
    EXPECT_EQ(util::dump_json(util::bytes_value({0, 7, 255})), "[0,7,255]");
}

TEST(StrictParse, ABoundedReadKeepsTheFirstElementsOfEachListAndCountsTheRest)
{
    struct Case {
        const char* text;
        const char* kept;
        std::size_t left_out;
    };
    // With a bound of 2, the second text loses the 3 from "a", the 7 from "x" and the third
    // element of "b", which makes 3. In the third text, [5] is dropped whole and counts once, and
    // the inner 3 makes 2. The bound applies to lists alone: an object keeps its three members and
    // nothing is counted.
    const Case cases[] = {
        {R"([1, 2, 3, 4])", "[1,2]", 2},
        {R"({"a": [1, 2, 3], "b": [{"x": [5, 6, 7]}, {}, {"y": 1}]})", R"({"a":[1,2],"b":[{"x":[5,6]},{}]})",
         3},
        {R"({"a": [], "b": [[1, 2, 3], [4], [5]], "c": 7})", R"({"a":[],"b":[[1,2],[4]],"c":7})", 2},
        {R"({"k": 1, "l": 2, "m": 3})", R"({"k":1,"l":2,"m":3})", 0},
        {R"("text")", R"("text")", 0},
    };
    for (const auto& c : cases) {
        auto read = util::parse_json_strict_bounded(c.text, 2);
        ASSERT_TRUE(read) << c.text << ": " << read.error();
        EXPECT_EQ(util::dump_json(read->value), c.kept) << c.text;
        EXPECT_EQ(read->left_out, c.left_out) << c.text;
    }
    // What is dropped is still read as strictly as the rest.
    for (const char* bad : {R"([1, 2, {"a": 1, "a": 2}])", R"([1, 2, 3] x)", R"([1, 2, [)"}) {
        // In the first text the repeated key sits in the third element, past the bound. The other
        // two fail after the kept elements as well, so a reader that stopped at the bound would
        // wrongly accept them.
        EXPECT_FALSE(util::parse_json_strict_bounded(bad, 2)) << bad;
    }
}

} // namespace
