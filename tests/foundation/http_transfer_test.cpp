// The libcurl transfer against a real HTTP server on the loopback interface.
#include "foundation/http_transfer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "tests/foundation/loopback_http_server.h"

namespace {

using CV::HttpRequest;
using CV::HttpResponse;
using CV::HttpTransfer;
using tolva::test::LoopbackHttpServer;

LoopbackHttpServer::Reply echo(const LoopbackHttpServer::Request& r) {
    if (r.target == "/missing")
        return {404, "no such thing"};
    return {200, r.method + " " + r.target + " " + r.body};
}

// Runs the transfer and returns the text it threw ("" when it did not throw).
std::string performCatching(const HttpRequest& request, HttpResponse& response,
                            std::FILE* out = nullptr) {
    try {
        HttpTransfer::perform(request, response, out);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

TEST(HttpTransfer, GetReturnsStatusAndBody) {
    LoopbackHttpServer server(echo);
    HttpRequest request;
    request.url = server.url("/hello?x=1");
    request.userAgent = "TolvaTest/1";
    HttpResponse response;
    EXPECT_EQ(performCatching(request, response), "");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "GET /hello?x=1 ");
    EXPECT_FALSE(response.connectionFailed);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].values("User-Agent"), std::vector<std::string>{"TolvaTest/1"});
}

TEST(HttpTransfer, SendsMethodBodyContentTypeAndExtraHeaders) {
    LoopbackHttpServer server(echo);
    struct Case {
        std::string method;
        std::string body;
        std::string expectedEcho;
    } cases[] = {
        {"POST", "a=1", "POST /p a=1"},
        {"PUT", "{\"k\":2}", "PUT /p {\"k\":2}"},
        {"DELETE", "", "DELETE /p "},
        {"POST", "", "POST /p "},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.url = server.url("/p");
        request.method = c.method;
        request.body = c.body;
        request.contentType = "application/json";
        request.extraHeaders = {{"X-B", "2"}, {"X-A", "1"}};
        HttpResponse response;
        EXPECT_EQ(performCatching(request, response), "") << c.method;
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, c.expectedEcho);
        const auto seen = server.requests().back();
        EXPECT_EQ(seen.values("Content-Type"), std::vector<std::string>{"application/json"});
        EXPECT_EQ(seen.values("X-A"), std::vector<std::string>{"1"});
        EXPECT_EQ(seen.values("X-B"), std::vector<std::string>{"2"});
        EXPECT_TRUE(seen.values("Expect").empty());
    }
}

TEST(HttpTransfer, WithoutContentTypeSendsNone) {
    LoopbackHttpServer server(echo);
    HttpRequest request;
    request.url = server.url("/p");
    request.method = "POST";
    request.body = "x=1";
    HttpResponse response;
    EXPECT_EQ(performCatching(request, response), "");
    EXPECT_TRUE(server.requests().back().values("Content-Type").empty());
}

TEST(HttpTransfer, CredentialsShareOneAuthorizationHeader) {
    LoopbackHttpServer server(echo);
    struct Case {
        std::string basic;
        std::string bearer;
        std::vector<std::string> expected;
    } cases[] = {
        {"", "", {}},
        {"dXNlcjpwdw==", "", {"Basic dXNlcjpwdw=="}},
        {"", "tok.en", {"Bearer tok.en"}},
        {"dXNlcjpwdw==", "tok.en", {"Basic dXNlcjpwdw==,Bearer tok.en"}},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.url = server.url("/auth");
        request.basicCredentials = c.basic;
        request.bearerToken = c.bearer;
        HttpResponse response;
        EXPECT_EQ(performCatching(request, response), "");
        EXPECT_EQ(server.requests().back().values("Authorization"), c.expected)
            << c.basic << " / " << c.bearer;
    }
}

TEST(HttpTransfer, UrlsThatCannotBeCrackedFail) {
    for (const char* url : {"127.0.0.1/x", "example.com", "", "ftp://127.0.0.1/file",
                            "file:///etc/hostname", "http://"}) {
        HttpRequest request;
        request.url = url;
        HttpResponse response;
        EXPECT_EQ(performCatching(request, response), HttpTransfer::kErrCrackUrl) << url;
        EXPECT_EQ(response.status, 500);
        EXPECT_FALSE(response.connectionFailed);
    }
}

TEST(HttpTransfer, UnreachablePortIsAConnectionFailure) {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(tolva::test::unusedLoopbackPort()) + "/";
    HttpResponse response;
    EXPECT_EQ(performCatching(request, response), HttpTransfer::kErrSend);
    EXPECT_TRUE(response.connectionFailed);
    EXPECT_EQ(response.status, 500);
}

TEST(HttpTransfer, AbortSetBeforehandLeavesTheResponseUntouched) {
    LoopbackHttpServer server(echo);
    HttpRequest request;
    request.url = server.url("/hello");
    request.abort->store(true);
    HttpResponse response;
    response.body = "untouched";
    EXPECT_EQ(performCatching(request, response), "");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "untouched");
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTransfer, ErrorStatusGoesToTheBodyNotTheFile) {
    LoopbackHttpServer server(echo);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    HttpRequest request;
    request.url = server.url("/missing");
    HttpResponse response;
    EXPECT_EQ(performCatching(request, response, out), "");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "no such thing");
    EXPECT_EQ(std::ftell(out), 0);
    std::fclose(out);
}

TEST(HttpTransfer, SuccessGoesToTheFileWithMonotonicProgress) {
    const std::string payload(3 * 1024 * 1024 + 17, 'z');
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Reply{200, payload};
    });
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    HttpRequest request;
    request.url = server.url("/big");
    request.progress = [&](std::uint64_t got, std::uint64_t total) {
        calls.emplace_back(got, total);
    };
    HttpResponse response;
    EXPECT_EQ(performCatching(request, response, out), "");
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(std::ftell(out), static_cast<long>(payload.size()));
    std::fclose(out);
    ASSERT_GE(calls.size(), 2u);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].second, payload.size());
        EXPECT_LE(calls[i].first - (i ? calls[i - 1].first : 0), HttpTransfer::kChunkSize);
        if (i) {
            EXPECT_GT(calls[i].first, calls[i - 1].first);
        }
    }
    EXPECT_EQ(calls.back().first, payload.size());
}

TEST(HttpTransfer, AbortDuringTheBodyStopsTheTransfer) {
    const std::string payload(20 * 1024 * 1024, 'a');
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Reply{200, payload};
    });
    HttpRequest request;
    request.url = server.url("/big");
    request.progress = [&](std::uint64_t got, std::uint64_t) {
        if (got > 1024 * 1024)
            request.abort->store(true);
    };
    HttpResponse response;
    EXPECT_EQ(performCatching(request, response), HttpTransfer::kErrAborting);
    EXPECT_LT(response.body.size(), payload.size());
}

}  // namespace
