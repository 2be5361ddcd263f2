#include "util/json.hpp"

#include <gtest/gtest.h>

namespace {

struct StrictCase {
    const char* text;
    bool ok;
};

class StrictParse : public ::testing::TestWithParam<StrictCase> {};

TEST_P(StrictParse, AcceptsOnlyOneCleanDocument)
{
    auto parsed = util::parse_json_strict(GetParam().text);
    EXPECT_EQ(parsed.has_value(), GetParam().ok) << GetParam().text;
}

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
    EXPECT_FALSE(util::get_int(record, "f"));
    EXPECT_FALSE(util::get_unsigned(record, "neg"));
    EXPECT_EQ(*util::get_number(record, "n"), 3.0);
    EXPECT_FALSE(util::get_string(record, "n"));
    EXPECT_FALSE(util::get_string(record, "missing"));
    EXPECT_FALSE(util::get_optional_string(record, "null")->has_value());
    EXPECT_FALSE(util::get_optional_string(record, "missing")->has_value());
    EXPECT_FALSE(util::get_optional_string(record, "n"));
    EXPECT_NE(util::get_optional_bool(record, "s").error().find("`s`"), std::string::npos);
}

TEST(Dump, ReplacesInvalidUtf8InsteadOfThrowing)
{
    util::Json value = std::string("a\xff"
                                   "b");
    EXPECT_EQ(util::dump_json(value), "\"a\xEF\xBF\xBD"
                                      "b\"");
}

} // namespace
