// The request helpers that routing and static files rely on.
#include <gtest/gtest.h>

#include "net/http.hpp"

namespace tavro::net {
namespace {

// Only a segment that is exactly ".." climbs, so "/..a/b.." stays whole. A trailing slash
// survives, but a final ".." leaves none: "/a/b/.." gives "/a", while "/a/../b/" gives "/b/".
TEST(CleanPath, ResolvesDotsWithoutClimbingAboveTheRoot) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"/", "/"},
        {"", "/"},
        {"/a/b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"//a///b", "/a/b"},
        {"/a/./b", "/a/b"},
        {"/a/b/..", "/a"},
        {"/a/../b/", "/b/"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/a/../../..", "/"},
        {"..", "/"},
        {"a/b", "/a/b"},
        {"/..a/b..", "/..a/b.."},
    };
    for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Unescape, PathAndQueryForms) {
    // "+" stays a plus sign in a path and becomes a space only in a query. "%2F" decodes to a
    // slash that can no longer be told from a separator.
    EXPECT_EQ(unescapePath("/a%20b%2Fc+d").value(), "/a b/c+d");
    EXPECT_EQ(unescapeQuery("a%20b+c").value(), "a b c");
    // An escape needs two hex digits; a cut-off or non-hex one fails the whole string instead of
    // passing through as text.
    for (auto bad : {"%", "%2", "%zz", "a%g1"}) {
        EXPECT_FALSE(unescapePath(bad)) << bad;
        EXPECT_FALSE(unescapeQuery(bad)) << bad;
    }
}

TEST(Request, QueryParametersAndCookies) {
    Request r;
    r.rawQuery = "tags=a,b&empty=&flag&folderID=x%2Fy&tags=second";
    // With a repeated key the first value wins.
    EXPECT_EQ(r.query("tags").value(), "a,b");
    EXPECT_EQ(r.query("empty").value(), "");
    // A key without "=" counts as present and empty, unlike a missing one, which gives no value.
    EXPECT_EQ(r.query("flag").value(), "");
    EXPECT_EQ(r.query("folderID").value(), "x/y");
    EXPECT_FALSE(r.query("missing"));
    EXPECT_FALSE(r.query("Tags"));

    // The value runs from the first "=", so "abc=" keeps its own; surrounding quotes are dropped.
    r.headers.add("Cookie", "a=1; tavro-session=abc=; b=\"q\"");
    r.headers.add("cookie", "c=3");
    EXPECT_EQ(r.cookie("tavro-session").value(), "abc=");
    EXPECT_EQ(r.cookie("b").value(), "q");
    EXPECT_EQ(r.cookie("c").value(), "3");
    // A cookie name must match in full, not as a prefix of "tavro-session".
    EXPECT_FALSE(r.cookie("tavro"));
}

TEST(Headers, CaseInsensitiveNamesAndReplacement) {
    Headers h;
    h.add("Set-Cookie", "a");
    h.add("set-cookie", "b");
    EXPECT_EQ(h.values("SET-COOKIE").size(), 2u);
    // Replaces both values added above, whatever the case of their names.
    h.set("Set-Cookie", "c");
    EXPECT_EQ(h.values("set-cookie"), std::vector<std::string>{"c"});
    h.del("SET-cookie");
    EXPECT_FALSE(h.has("Set-Cookie"));
}

TEST(HTTPDate, FormatsAndParsesTheThreeForms) {
    EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(httpDate(1765797543), "Mon, 15 Dec 2025 11:19:03 GMT");
    EXPECT_EQ(parseHTTPDate("Mon, 15 Dec 2025 11:19:03 GMT"), 1765797543);
    EXPECT_EQ(parseHTTPDate("Monday, 15-Dec-25 11:19:03 GMT"), 1765797543);
    EXPECT_EQ(parseHTTPDate("Mon Dec 15 11:19:03 2025"), 1765797543);
    EXPECT_FALSE(parseHTTPDate("yesterday"));
    // The date must fill the whole string.
    EXPECT_FALSE(parseHTTPDate("Mon, 15 Dec 2025 11:19:03 GMT trailing"));
}

TEST(WriteError, PlainTextWithNewline) {
    Response r;
    writeError(r, 404, "404 page not found");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace tavro::net
