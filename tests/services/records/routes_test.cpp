/*
 * Checks how routes are read from JSON and written back as compact text, indented text and a JSON
 * value. Most tests send a small piece of JSON through the reader and compare the result with the
 * exact text expected, so the order of members and the difference between absent and empty count.
 * A route can carry a further route in `also`, and the tests cover the limit on that nesting, the
 * category queries that look into it and copies that must own it. Routes for all categories are
 * read by one function and single routes by another, and both report bad input as an error value.
 */
#include "services/records/routes.hpp"
#include "support/golden.hpp"

#include <gtest/gtest.h>

namespace routes = services::routes;
using services::Category;

namespace {

// A route read from text and written back in the compact form; the reader's error otherwise.
std::string round_trip_route(const std::string& text)
{
    // Both steps put "error: " in front of their message, so a caller can tell a refusal from a
    // written route. A repeated key has to be caught in this first step, as a parsed object holds
    // each key once.
    auto value = util::parse_json_strict(text);
    if (!value) {
        return "error: " + value.error();
    }
    auto route = routes::read_route(*value);
    if (!route) {
        return "error: " + route.error();
    }
    std::string out;
    routes::write_route_json(*route, out);
    return out;
}

TEST(Routes, RoutesReadAndWriteBackInTheCompactForm)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // Members come out in a fixed order whatever the input order: kind, editor_id, steps,
    // checklist, also. A null counts as absent, while an empty list of steps is kept. Unknown
    // steps and entries that are not text are dropped, repeated steps stay, and members that do
    // not belong to the kind are ignored. A checklist of 0 is a value and is written.
    const Case cases[] = {
        {R"({"kind":"here"})", R"({"kind":"here"})"},
        {R"({"kind":"here","steps":null})", R"({"kind":"here"})"},
        {R"({"kind":"here","steps":[]})", R"({"kind":"here","steps":[]})"},
        {R"({"steps":["straighten","glow",3,null,"tone"],"kind":"here"})",
         R"({"kind":"here","steps":["straighten","tone"]})"},
        {R"({"kind":"here","steps":["tone","tone"]})", R"({"kind":"here","steps":["tone","tone"]})"},
        {R"({"kind":"here","also":{"kind":"autoenhance"},"editor_id":"e"})", R"({"kind":"here"})"},
        {R"({"kind":"autoenhance","also":null,"steps":["sky"]})", R"({"kind":"autoenhance"})"},
        {R"({"kind":"editor","editor_id":"e1"})", R"({"kind":"editor","editor_id":"e1"})"},
        {R"({"also":{"kind":"here","steps":["sky"]},"checklist":0,"steps":["cars","pavement"],"editor_id":"e\"1","kind":"editor"})",
         R"({"kind":"editor","editor_id":"e\"1","steps":["cars","pavement"],"checklist":0,"also":{"kind":"here","steps":["sky"]}})"},
        {R"({"kind":"autoenhance","also":{"kind":"editor","editor_id":"x","checklist":255,"also":{"kind":"here"}}})",
         R"({"kind":"autoenhance","also":{"kind":"editor","editor_id":"x","checklist":255,"also":{"kind":"here"}}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip_route(c.in), c.out) << c.in;
    }
}

TEST(Routes, BrokenRoutesAreErrorsNamingTheProblem)
{
    struct Case {
        const char* in;
        const char* names;
    };
    // The second text needs only to appear somewhere in the message. Kinds are matched with their
    // letter case, and a checklist must be a whole number from 0 to 255, so 256, -1, 2.5 and "2"
    // all fail. A bad route inside `also` makes the whole route fail.
    const Case cases[] = {
        {R"("here")", "expected a route"},
        {R"(null)", "expected a route"},
        {R"({"steps":[]})", "missing field `kind`"},
        {R"({"kind":"Here"})", "`Here`"},
        {R"({"kind":0})", "kind"},
        {R"({"kind":"here","kind":"here"})", "duplicate"},
        {R"({"kind":"here","steps":"tone"})", "steps"},
        {R"({"kind":"here","steps":{}})", "steps"},
        {R"({"kind":"editor"})", "editor_id"},
        {R"({"kind":"editor","editor_id":5})", "editor_id"},
        {R"({"kind":"editor","editor_id":"e","checklist":256})", "checklist"},
        {R"({"kind":"editor","editor_id":"e","checklist":-1})", "checklist"},
        {R"({"kind":"editor","editor_id":"e","checklist":2.5})", "checklist"},
        {R"({"kind":"editor","editor_id":"e","checklist":"2"})", "checklist"},
        {R"({"kind":"autoenhance","also":{"kind":"nowhere"}})", "`nowhere`"},
        {R"({"kind":"autoenhance","also":"here"})", "expected a route"},
    };
    for (const auto& c : cases) {
        std::string result = round_trip_route(c.in);
        ASSERT_TRUE(result.starts_with("error: ")) << c.in << " -> " << result;
        EXPECT_NE(result.find(c.names), std::string::npos) << c.in << " -> " << result;
    }
}

// A chain of `also` routes, `depth` levels below the first route.
std::string chain_of_also(int depth)
{
    std::string text;
    // Each turn opens one object that the last line closes again. A depth of 2 gives two
    // autoenhance routes around a "here" route, followed by two closing braces.
    for (int i = 0; i < depth; ++i) {
        text += R"({"kind":"autoenhance","also":)";
    }
    return text + R"({"kind":"here"})" + std::string(static_cast<std::size_t>(depth), '}');
}

// Eight levels below the first route are the most accepted, and nine are refused. The depth of
// 5000 shows that a very long chain also ends in an ordinary error.
TEST(Routes, DeepChainsOfAlsoAreRefusedNotFollowed)
{
    EXPECT_FALSE(round_trip_route(chain_of_also(8)).starts_with("error"))
        << round_trip_route(chain_of_also(8));
    for (int depth : {9, 5000}) {
        std::string result = round_trip_route(chain_of_also(depth));
        EXPECT_NE(result.find("nested too deeply"), std::string::npos) << depth << ": " << result;
    }
    // A command's arguments arrive parsed; the same limit holds for them.
    auto parsed = util::parse_json_strict(chain_of_also(20));
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(routes::read_route(*parsed));
}

TEST(Routes, TheThreeWrittenFormsMatchTheirGoldenFiles)
{
    // The reader accepts text or a parsed value, and the explicit string_view selects the one for
    // text. Since the compact form is compared with the very file it was read from, reading and
    // writing must lose nothing.
    auto read = routes::read_routes(std::string_view(testing_support::golden_text("routes-compact.json")));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(routes::routes_json_text(*read), testing_support::golden_text("routes-compact.json"));

    std::string indented;
    routes::write_routes_json_pretty(*read, routes::IndentWriter{indented});
    EXPECT_EQ(indented, testing_support::golden_text("routes-indented.json"));

    EXPECT_EQ(routes::routes_to_value(*read).dump(), testing_support::golden_text("routes-value.json"));
}

TEST(Routes, TheIndentedAndValueFormsKeepAbsentAndEmptyApart)
{
    struct Case {
        const char* route;
        const char* indented;
        const char* value;
    };
    // With a unit of two blanks at level one, members stand four blanks in and the closing brace
    // two, while the opening brace gets none. The value form lists its keys alphabetically, so
    // checklist comes before kind there.
    const Case cases[] = {
        {R"({"kind":"here"})", "{\n    \"kind\": \"here\"\n  }", R"({"kind":"here"})"},
        {R"({"kind":"here","steps":[]})", "{\n    \"kind\": \"here\",\n    \"steps\": []\n  }",
         R"({"kind":"here","steps":[]})"},
        {R"({"kind":"editor","editor_id":"e","checklist":0})",
         "{\n    \"kind\": \"editor\",\n    \"editor_id\": \"e\",\n    \"checklist\": 0\n  }",
         R"({"checklist":0,"editor_id":"e","kind":"editor"})"},
        {R"({"kind":"autoenhance","also":null})", "{\n    \"kind\": \"autoenhance\"\n  }",
         R"({"kind":"autoenhance"})"},
    };
    for (const auto& c : cases) {
        auto route = routes::read_route(util::Json::parse(c.route));
        ASSERT_TRUE(route) << c.route;
        std::string indented;
        // One level deep with a unit of two blanks, as inside the routing record.
        routes::write_route_json_pretty(*route, routes::IndentWriter{indented, "  ", 1});
        EXPECT_EQ(indented, c.indented) << c.route;
        EXPECT_EQ(routes::route_to_value(*route).dump(), c.value) << c.route;
    }
}

TEST(Routes, ValuePutStrReplacesAnEarlierMember)
{
    routes::Value object = routes::Value::object();
    routes::value_put_str(object, "shoot", "first");
    routes::value_put_str(object, "raw_path", "/a");
    routes::value_put_str(object, "shoot", "second");
    // The second "shoot" replaces the first instead of adding a member. The keys are sorted in the
    // output, so raw_path comes first although it was put in later.
    EXPECT_EQ(object.dump(), R"({"raw_path":"/a","shoot":"second"})");
}

TEST(Routes, RoutesPerCategoryTakeTheDefaultForAMissingOneAndRefuseNull)
{
    auto empty = routes::read_routes(std::string_view("{}"));
    ASSERT_TRUE(empty) << empty.error();
    // A missing category becomes "here", and the categories are written as aerial, interior,
    // exterior whatever order they came in.
    EXPECT_EQ(routes::routes_json_text(*empty),
              R"({"aerial":{"kind":"here"},"interior":{"kind":"here"},"exterior":{"kind":"here"}})");

    // The unknown category "video" is skipped without its route being read, or the kind "bogus"
    // would make the reading fail.
    auto mixed = routes::read_routes(std::string_view(
        R"({"video":{"kind":"bogus"},"exterior":{"kind":"autoenhance"},"aerial":{"kind":"editor","editor_id":"e"}})"));
    ASSERT_TRUE(mixed) << mixed.error();
    EXPECT_EQ(
        routes::routes_json_text(*mixed),
        R"({"aerial":{"kind":"editor","editor_id":"e"},"interior":{"kind":"here"},"exterior":{"kind":"autoenhance"}})");

    // A category that is present must hold a valid route. Null is refused here, although for
    // `steps` and `also` it means absent, and a category given twice is refused even when both
    // routes are equal.
    for (const char* bad :
         {R"({"aerial":null})", R"({"interior":{"kind":"here"},"interior":{"kind":"here"}})", R"([])",
          R"("routes")", R"({"exterior":{"kind":"x"}})"}) {
        EXPECT_FALSE(routes::read_routes(std::string_view(bad))) << bad;
    }
    // A value already parsed (the arguments of a command) reads by the same rules.
    EXPECT_FALSE(routes::read_routes(util::Json{{"aerial", nullptr}}));
}

TEST(Routes, CategoryQueriesLookOnlyAtTheFirstLevel)
{
    // value() throws if the text was refused, so a mistake in a sample can't pass as an empty
    // result.
    auto routes_of = [](const char* text) { return routes::read_routes(std::string_view(text)).value(); };
    using V = std::vector<Category>;
    // Aerial counts because its `also` is "here", though the route itself goes to an editor. In
    // the next sample "here" lies one level deeper and no category is found.
    EXPECT_EQ(
        routes::here_categories(routes_of(
            R"({"aerial":{"kind":"editor","editor_id":"e","also":{"kind":"here"}},"interior":{"kind":"autoenhance"},"exterior":{"kind":"here"}})")),
        (V{Category::aerial, Category::exterior}));
    EXPECT_EQ(
        routes::here_categories(routes_of(
            R"({"aerial":{"kind":"editor","editor_id":"e","also":{"kind":"editor","editor_id":"f","also":{"kind":"here"}}},"interior":{"kind":"autoenhance"},"exterior":{"kind":"autoenhance"}})")),
        V{});
    // This query is narrower: exterior has autoenhance in its `also` and is still not listed, so
    // just the route's own kind counts.
    EXPECT_EQ(
        routes::autoenhance_categories(routes_of(
            R"({"aerial":{"kind":"here"},"interior":{"kind":"autoenhance"},"exterior":{"kind":"editor","editor_id":"e","also":{"kind":"autoenhance"}}})")),
        V{Category::interior});
}

TEST(Routes, CopiesOwnTheirAlso)
{
    auto read = routes::read_route(
        util::Json::parse(R"({"kind":"autoenhance","also":{"kind":"here","steps":["sky"]}})"));
    ASSERT_TRUE(read);
    routes::Route copy = *read;
    // Clearing the original after the copy was made shows that the two share nothing: the copy
    // keeps its `also` with the sky step. The final comparison shows that `also` takes part in
    // equality.
    read->set_also(std::nullopt);
    ASSERT_NE(copy.also(), nullptr);
    EXPECT_EQ(copy.also()->steps, (std::vector<routes::EditStep>{routes::EditStep::sky}));
    EXPECT_NE(copy, *read);
}

} // namespace
