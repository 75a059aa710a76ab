/*
 * Checks how Url splits text into scheme, host, port, path, query and fragment, refuses text
 * without "://", fills in localhost for an empty host, splits the path into segments and
 * percent-decodes.
 */
#include "foundation/url.h"

#include <gtest/gtest.h>

using CV::Url;

TEST(Url, SplitsIntoItsParts) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
        const char* query;
        const char* fragment;
    } cases[] = {
        {"http://localhost:8000/kr_api/x?a=1#f", "http", "localhost", 8000, "/kr_api/x", "a=1",
         "f"},
        {"pipe://localhost", "pipe", "localhost", 0, "", "", ""},
        {"pipe://localhost/url", "pipe", "localhost", 0, "/url", "", ""},
        {"file:///opt/x", "file", "localhost", 0, "/opt/x", "", ""},
        {"file://localhost/a b", "file", "localhost", 0, "/a b", "", ""},
        {"tlapp://localhost/identity?code=1&state=2", "tlapp", "localhost", 0, "/identity",
         "code=1&state=2", ""},
        {"http://[::1]:81/p", "http", "[::1]", 81, "/p", "", ""},
        {"x://h?q", "x", "h", 0, "", "q", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Url u(c.text);
        EXPECT_EQ(u.scheme(), c.scheme);
        EXPECT_EQ(u.host(), c.host);
        EXPECT_EQ(u.port(), c.port);
        EXPECT_EQ(u.path(), c.path);
        EXPECT_EQ(u.query(), c.query);
        EXPECT_EQ(u.fragment(), c.fragment);
    }
}

TEST(Url, TextWithoutSchemeMarkIsNoUrl) {
    // Each text lacks the "://" mark, so construction throws UrlException.
    for (const char* text : {"", "pipe:/localhost", "localhost/a", "a:b"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Url{text}, CV::UrlException);
    }
}

TEST(Url, EmptyHostBecomesLocalhost) {
    EXPECT_EQ(Url("pipe:///a/b").text(), "pipe://localhost/a/b");
}

// The leading slash is dropped and every further slash starts a segment, so "/a/" gives {"a", ""}
// and "//" gives two empty ones.
TEST(Url, PathSegmentsKeepEmptyOnes) {
    using V = std::vector<std::string>;
    struct Case {
        const char* path;
        V segments;
    } cases[] = {
        {"", {}},
        {"/", {}},
        {"/a", {"a"}},
        {"/a/b", {"a", "b"}},
        {"/a//b", {"a", "", "b"}},
        {"/a/", {"a", ""}},
        {"//", {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Url(std::string("http://h") + c.path).pathSegments(), c.segments);
    }
}

TEST(Url, UnescapeDecodesThePathBeforeSplitting) {
    Url u("http://h/a%20b/c%2Fd/%zz");
    EXPECT_EQ(u.pathSegments(), (std::vector<std::string>{"a%20b", "c%2Fd", "%zz"}));
    // With kYes each %XX is decoded before splitting, so "c%2Fd" becomes "c" and "d", while the
    // malformed "%zz" is kept as it is.
    EXPECT_EQ(u.pathSegments(Url::eUnescape::kYes),
              (std::vector<std::string>{"a b", "c", "d", "%zz"}));
    // Lower-case hex digits decode too, and a trailing lone % stays.
    EXPECT_EQ(Url::percentDecode("%41%4a%"), "AJ%");
}
