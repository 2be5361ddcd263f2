/*
 * Checks how routes are read from JSON, written back and queried. A route says where photos go and
 * may carry a further route in its also, so routes form a chain; a set of routes holds one for
 * each of aerial, interior and exterior. Most tests read text and compare what is written back,
 * which pins both what the reader accepts and the exact form of the output.
 */
#include "services/import/routes.hpp"

#include <gtest/gtest.h>

namespace routes = services::routes;
using services::Category;

namespace {

// A route read from text and written back in the compact form; the reader's error otherwise.
std::string round_trip_route(const std::string& text)
{
    // A refusal by the parser and one by the route reader come back with the same prefix, so
    // callers need not know which of them caught the problem. A written route starts with a brace
    // and cannot be mistaken for an error.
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
    // Null steps vanish while an empty list is kept, so the two stay distinct. Inside the list,
    // unknown names and values that are not strings are skipped, but repeats stay. Fields that do
    // not belong to the kind are dropped, such as steps on autoenhance. The output order is fixed
    // whatever the input order: kind, editor_id, steps, checklist, also. A checklist of 0 is
    // written, not treated as absent.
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
    // Unlike an unknown step, an unknown kind is an error, also further down the chain, and kinds
    // are case-sensitive. The checklist must be a whole number from 0 to 255: 255 passes above,
    // while 256, -1, 2.5 and the string "2" fail.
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

TEST(Routes, AnEndlessChainOfAlsoIsRefusedNotFollowed)
{
    // The 5000 opened objects get 5000 closing braces and the innermost route closes itself, so
    // the text is well-formed and depth is the only ground for refusing it.
    std::string deep;
    for (int i = 0; i < 5000; ++i) {
        deep += R"({"kind":"autoenhance","also":)";
    }
    deep += R"({"kind":"here"})" + std::string(5000, '}');
    EXPECT_NE(round_trip_route(deep).find("nested too deeply"), std::string::npos);
}

TEST(Routes, RoutesPerCategoryTakeTheDefaultForAMissingOneAndRefuseNull)
{
    auto empty = routes::read_routes(std::string_view("{}"));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(routes::routes_json_text(*empty),
              R"({"aerial":{"kind":"here"},"interior":{"kind":"here"},"exterior":{"kind":"here"}})");

    // The unknown key video is ignored even though its route is bad, interior falls back to here,
    // and the output runs aerial, interior, exterior although exterior came first in the text.
    auto mixed = routes::read_routes(std::string_view(
        R"({"video":{"kind":"bogus"},"exterior":{"kind":"autoenhance"},"aerial":{"kind":"editor","editor_id":"e"}})"));
    ASSERT_TRUE(mixed) << mixed.error();
    EXPECT_EQ(
        routes::routes_json_text(*mixed),
        R"({"aerial":{"kind":"editor","editor_id":"e"},"interior":{"kind":"here"},"exterior":{"kind":"autoenhance"}})");

    // A category that is present has to hold a valid route: null does not count as missing, and a
    // repeated category is refused even when both values agree.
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
    auto routes_of = [](const char* text) { return routes::read_routes(std::string_view(text)).value(); };
    using V = std::vector<Category>;
    // Aerial counts because the also directly under its editor route is here; exterior is here
    // itself.
    EXPECT_EQ(
        routes::here_categories(routes_of(
            R"({"aerial":{"kind":"editor","editor_id":"e","also":{"kind":"here"}},"interior":{"kind":"autoenhance"},"exterior":{"kind":"here"}})")),
        (V{Category::aerial, Category::exterior}));
    // Here now sits two steps down from aerial, one deeper than the query looks, so nothing is
    // found.
    EXPECT_EQ(
        routes::here_categories(routes_of(
            R"({"aerial":{"kind":"editor","editor_id":"e","also":{"kind":"editor","editor_id":"f","also":{"kind":"here"}}},"interior":{"kind":"autoenhance"},"exterior":{"kind":"autoenhance"}})")),
        V{});
    // This query is narrower than the one for here: exterior has autoenhance as its direct also
    // and still does not count.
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
    // Clearing the original after the copy shows that the two share nothing: with a shared also,
    // the copy would lose its steps too. Both are still of kind autoenhance, so the inequality at
    // the end shows that comparing routes takes the also into account.
    read->set_also(std::nullopt);
    ASSERT_NE(copy.also(), nullptr);
    EXPECT_EQ(copy.also()->steps, (std::vector<routes::EditStep>{routes::EditStep::sky}));
    EXPECT_NE(copy, *read);
}

} // namespace
