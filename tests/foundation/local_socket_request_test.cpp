#include "foundation/local_socket_request.h"

#include <gtest/gtest.h>

#include "foundation/json.h"

using CV::LocalSocketRequest;

TEST(LocalSocketRequest, MessageBecomesUrlMethodAndBody) {
    struct Case {
        const char* body;
        const char* url;
        std::uint32_t method;
        const char* content;
        std::vector<std::string> segments;
    } cases[] = {
        {R"({"resource":"/url","actionType":3,"content":{"k":[1,2]}})",
         "pipe://localhost/url",
         3,
         R"({"k":[1,2]})",
         {"url"}},
        {R"({"resource":"/a/b/","actionType":1})",
         "pipe://localhost/a/b/",
         1,
         "null",
         {"a", "b", ""}},
        {R"({"resource":"","actionType":0,"content":"x"})", "pipe://localhost", 0, "\"x\"", {}},
        {R"({"resource":"/e","actionType":2.0,"content":null})",
         "pipe://localhost/e",
         2,
         "null",
         {"e"}},
        {R"({"resource":"/n","actionType":-1,"content":1})",
         "pipe://localhost/n",
         LocalSocketRequest::kUnknownMethod,
         "1",
         {"n"}},
        {R"({"resource":"/n","actionType":1e300,"content":1})",
         "pipe://localhost/n",
         LocalSocketRequest::kUnknownMethod,
         "1",
         {"n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = LocalSocketRequest::parse(c.body);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->url(), c.url);
        EXPECT_EQ(r->method(), c.method);
        EXPECT_EQ(r->body(), c.content);
        EXPECT_EQ(r->segments(), c.segments);
        EXPECT_EQ(r->routeIndex(), 0u);
        EXPECT_EQ(r->parsedUrl().scheme(), "pipe");
        EXPECT_EQ(r->parsedUrl().host(), "localhost");
    }
}

TEST(LocalSocketRequest, TextThatIsNoJsonObjectGivesNoRequest) {
    // None of these yields a request: empty text, non-JSON, a JSON array or string, or an unclosed
    // object. parse returns null for each of them rather than throwing.
    for (const char* body : {"", "not json", "[1,2]", "\"text\"", "{"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(LocalSocketRequest::parse(body), nullptr);
    }
}

// Builds depth alternating containers around inner, with arrays at even levels and objects keyed k
// at odd ones, then closes them in reverse; nested(3) gives [{"k":[1]}].
static std::string nested(std::size_t depth, const std::string& inner = "1") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += i % 2 ? "{\"k\":" : "[";
    text += inner;
    for (std::size_t i = depth; i-- > 0;)
        text += i % 2 ? "}" : "]";
    return text;
}

// The request object adds one level, so content of depth kMaxDepth - 1 is the deepest accepted and
// one more is refused. 80000 levels, closed or never closed, must be refused without a crash.
// 100000 brackets inside a string do not count as nesting.
TEST(LocalSocketRequest, ContentNestedBeyondTheLimitGivesNoRequestAndNoCrash) {
    const std::size_t limit = CV::json::kMaxDepth;
    struct Case {
        std::string content;
        bool accepted;
    } cases[] = {
        // The request object itself is one level.
        {nested(limit - 1), true},
        {nested(limit), false},
        {nested(80000), false},
        {nested(80000).substr(0, 80000), false},  // never closed
        // Brackets inside strings and escaped quotes do not nest.
        {"\"" + std::string(100000, '[') + "\\\"[[\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 60));
        std::string error;
        const auto r = LocalSocketRequest::parse(
            R"({"resource":"/x","actionType":3,"content":)" + c.content + "}", nullptr, &error);
        EXPECT_EQ(r != nullptr, c.accepted) << error;
        // The body must equal the content text exactly, so content is kept as written rather than
        // rebuilt from the parsed value.
        if (r)
            EXPECT_EQ(r->body(), c.content);
        else
            EXPECT_NE(error.find(CV::json::kTooDeep), std::string::npos) << error;
    }
}

// nestsDeeperThan(text, 4) reads only the first JSON value. Depth 4 is not deeper, depth 5 is, and
// an unclosed run counts as deeper. Brackets in strings or after the first value are ignored.
// tryParse accepts exactly kMaxDepth levels and rejects one more.
TEST(Json, NestingIsMeasuredOnTheFirstValueOnly) {
    const std::size_t limit = 4;
    struct Case {
        std::string text;
        bool deeper;
    } cases[] = {
        {"[[[[1]]]]", false},
        {"[[[[[1]]]]]", true},
        {"{\"a\":{\"b\":{\"c\":{\"d\":{}}}}}", true},
        {"[1] [[[[[[", false},  // what follows the first value is not read
        {"7 [[[[[[[", false},   // nor after a scalar
        {"\"[[[[[[\"", false},  // brackets in a string
        {"[\"\\\"[[[[[[\"]", false},
        {"[[[[[", true},  // unclosed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CV::json::nestsDeeperThan(c.text, limit), c.deeper);
    }
    EXPECT_FALSE(CV::json::tryParse(nested(CV::json::kMaxDepth + 1)));
    EXPECT_TRUE(CV::json::tryParse(nested(CV::json::kMaxDepth)));
}

// Unlike unparsable text, a valid object whose resource or actionType is missing or of the wrong
// type throws JsonError, and the message names the member.
TEST(LocalSocketRequest, MissingOrMistypedMembersThrowWithTheirName) {
    struct Case {
        const char* body;
        const char* what;
    } cases[] = {
        {R"({"actionType":3})", "Object member not found: resource"},
        {R"({"resource":1,"actionType":3})", "Bad type for member: resource"},
        {R"({"resource":"/x"})", "Object member not found: actionType"},
        {R"({"resource":"/x","actionType":"3"})", "Bad type for member: actionType"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        try {
            LocalSocketRequest::parse(c.body);
            ADD_FAILURE() << "no exception";
        } catch (const CV::json::JsonError& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
    }
}

// readJson reports failure for an empty or unparsable body and fills the document only when the
// body is valid JSON.
TEST(ServerRequest, ReadJsonFailsOnEmptyOrBrokenBody) {
    CV::ServerRequest empty("pipe://localhost/x", CV::kMethodGet, "", nullptr);
    CV::ServerRequest broken("pipe://localhost/x", CV::kMethodGet, "{oops", nullptr);
    CV::ServerRequest good("pipe://localhost/x", CV::kMethodGet, R"({"a":2})", nullptr);
    CV::json::Document d;
    EXPECT_FALSE(empty.readJson(d));
    EXPECT_FALSE(broken.readJson(d));
    ASSERT_TRUE(good.readJson(d));
    EXPECT_EQ(CV::json::getInt(d, "a"), 2);
}

// With eUnescape::kYes the escaped slash in a%2Fb is decoded and splits the path, so the URL gives
// three segments. Text without a scheme makes the constructor throw UrlException. An attribute
// never set reads as an empty string.
TEST(ServerRequest, UnescapeOptionDecodesSegmentsAndUrlWithoutSchemeThrows) {
    CV::ServerRequest r("http://localhost:8000/kr_api/a%2Fb", CV::kMethodGet, "", nullptr,
                        CV::Url::eUnescape::kYes);
    EXPECT_EQ(r.segments(), (std::vector<std::string>{"kr_api", "a", "b"}));
    EXPECT_THROW(CV::ServerRequest("no scheme", CV::kMethodGet, "", nullptr), CV::UrlException);
    r.setAttribute("k", "v");
    EXPECT_EQ(r.attribute("k"), "v");
    EXPECT_EQ(r.attribute("missing"), "");
}
