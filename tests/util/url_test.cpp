/*
 * Checks how URL text is taken apart, decoded and encoded. Literals go into the url functions and
 * the results are compared with literal expectations, with no state shared between the tests.
 * form_encode and path_segment follow different escape rules, so each has its own expectations.
 */
#include "util/url.hpp"

#include <gtest/gtest.h>

namespace url = util::url;

namespace {

TEST(Url, ParsesTheSchemeHostAndQueryOfLinks)
{
    struct Case {
        const char* text;
        bool valid;
        const char* scheme;
        std::optional<std::string> host;
        std::optional<std::string> query;
    };
    const Case cases[] = {
        {"palomexhq://signin?code=a&state=b", true, "palomexhq", "signin", "code=a&state=b"},
        // The scheme is lower-cased; the host of this scheme is kept as written.
        {"PalomexHQ://SignIn?x", true, "palomexhq", "SignIn", "x"},
        {"palomexhq://signin/path?q=1#frag?no", true, "palomexhq", "signin", "q=1"},
        {"palomexhq://signin#only-fragment", true, "palomexhq", "signin", std::nullopt},
        {"palomexhq:signin?code=a", true, "palomexhq", std::nullopt, "code=a"},
        {"palomexhq://user:pw@signin:8080?q", true, "palomexhq", "signin", "q"},
        {"palomexhq:///path", true, "palomexhq", "", std::nullopt},
        {"  palomexhq://sign\tin?code=a\n ", true, "palomexhq", "signin", "code=a"},
        {"https://Example.com/x?y=1", true, "https", "Example.com", "y=1"},
        {"file:///tmp/x?q", true, "file", "", "q"},
        {"signin?code=a", false, "", std::nullopt, std::nullopt},
        {"1abc://signin", false, "", std::nullopt, std::nullopt},
        {"palomexhq://sign in?code=a", false, "", std::nullopt, std::nullopt},
        {"palomexhq://signin:99999", false, "", std::nullopt, std::nullopt},
        {"palomexhq://signin:12a", false, "", std::nullopt, std::nullopt},
        {"palomexhq://@?code=a", false, "", std::nullopt, std::nullopt},
        {"https://", false, "", std::nullopt, std::nullopt},
        {"", false, "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = url::parse(c.text);
        // Asserts rather than expects, because the checks below dereference parsed.
        ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
        if (!c.valid) {
            continue;
        }
        EXPECT_EQ(parsed->scheme, c.scheme) << c.text;
        EXPECT_EQ(parsed->host, c.host) << c.text;
        EXPECT_EQ(parsed->query, c.query) << c.text;
    }
}

TEST(Url, ReadsFormEncodedPairsInOrder)
{
    url::Pairs expected = {
        {"code", "a b+c"}, {"state", "x"}, {"flag", ""}, {"e=q", "1=2"}, {"code", "%zz%4"}};
    // The first = splits a pair before decoding, so e%3Dq=1=2 gives the name e=q and the value
    // 1=2. Empty pieces vanish, and broken escapes such as %zz stay as written.
    EXPECT_EQ(url::parse_form("code=a+b%2Bc&&state=x&flag&e%3Dq=1=2&code=%zz%4&"), expected);
    EXPECT_TRUE(url::parse_form("").empty());
    // The expected literal is split because \x93A would be read as one longer hex escape.
    EXPECT_EQ(url::percent_decode("%E2%9C%93%41%"), "\xE2\x9C\x93"
                                                    "A%");
}

TEST(Url, FormEncodesAndPathSegmentsEncodeAsTheServiceExpects)
{
    // Here ~ is escaped and a space becomes +, while path_segment below keeps ~ and writes %20.
    EXPECT_EQ(url::form_encode({{"a b", "1+1=2"}, {"d", "x/y\xC3\xA9*~"}, {"", ""}}),
              "a+b=1%2B1%3D2&d=x%2Fy%C3%A9*%7E&=");
    struct Case {
        const char* id;
        const char* encoded;
    };
    const Case cases[] = {
        {"b-12_x~", "b-12_x~"},       {".", "%2E"},           {"..", "%2E%2E"}, {"a/b", "a%2Fb"},
        {"a b?#%", "a%20b%3F%23%25"}, {"\xC3\xA9", "%C3%A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url::path_segment(c.id), c.encoded) << c.id;
    }
}

} // namespace
