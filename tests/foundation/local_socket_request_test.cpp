#include "foundation/local_socket_request.h"

#include <gtest/gtest.h>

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
    for (const char* body : {"", "not json", "[1,2]", "\"text\"", "{"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(LocalSocketRequest::parse(body), nullptr);
    }
}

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

TEST(ServerRequest, UnescapeOptionDecodesSegmentsAndUrlWithoutSchemeThrows) {
    CV::ServerRequest r("http://localhost:8000/kr_api/a%2Fb", CV::kMethodGet, "", nullptr,
                        CV::Url::eUnescape::kYes);
    EXPECT_EQ(r.segments(), (std::vector<std::string>{"kr_api", "a", "b"}));
    EXPECT_THROW(CV::ServerRequest("no scheme", CV::kMethodGet, "", nullptr), CV::UrlException);
    r.setAttribute("k", "v");
    EXPECT_EQ(r.attribute("k"), "v");
    EXPECT_EQ(r.attribute("missing"), "");
}
