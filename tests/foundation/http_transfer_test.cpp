// The libcurl transfer against a real HTTP server on the loopback interface.
#include "foundation/http_transfer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/foundation/loopback_http_server.h"
#include "tests/support/temp_home.h"

namespace {

using CV::HttpRequest;
using CV::HttpResponse;
using CV::HttpTransfer;
using tolva::test::LoopbackHttpServer;

// Answers 404 for /missing; otherwise echoes method, target and body so tests can read back what
// the server received.
LoopbackHttpServer::Reply echo(const LoopbackHttpServer::Request& r) {
    if (r.target == "/missing")
        return {404, "no such thing"};
    return {200, r.method + " " + r.target + " " + r.body};
}

// Runs the transfer and returns the text it threw ("" when it did not throw).
std::string performCatching(const HttpRequest& request, HttpResponse& response,
                            std::FILE* out = nullptr) {
    // perform reports failures by throwing std::runtime_error; returning its text lets each case
    // compare one string, with "" meaning success.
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
    // The default method is GET, and the echo ends in a space because the request body is empty.
    EXPECT_EQ(response.body, "GET /hello?x=1 ");
    EXPECT_FALSE(response.connectionFailed);
    ASSERT_EQ(server.requests().size(), 1u);
    // The user agent is sent as exactly one User-Agent header.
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
        // Methods go out in capitals whatever the caller wrote.
        {"post", "code=x", "POST /p code=x"},
        {"delete", "", "DELETE /p "},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.url = server.url("/p");
        request.method = c.method;
        request.body = c.body;
        request.contentType = "application/json";
        // The extra headers are given out of order; each must arrive exactly once.
        request.extraHeaders = {{"X-B", "2"}, {"X-A", "1"}};
        HttpResponse response;
        EXPECT_EQ(performCatching(request, response), "") << c.method;
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, c.expectedEcho);
        const auto seen = server.requests().back();
        EXPECT_EQ(seen.values("Content-Type"), std::vector<std::string>{"application/json"});
        EXPECT_EQ(seen.values("X-A"), std::vector<std::string>{"1"});
        EXPECT_EQ(seen.values("X-B"), std::vector<std::string>{"2"});
        // No Expect header is sent, even when there is a body.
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
    // Without contentType, a POST body goes out with no Content-Type header at all.
    EXPECT_TRUE(server.requests().back().values("Content-Type").empty());
}

// Basic credentials and a bearer token share one Authorization header: Basic first, joined by a
// comma. With neither set, no header is sent.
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

// Hostless or schemeless URLs, the empty string, and ftp and file URLs all throw kErrCrackUrl with
// status 500; they do not count as connection failures.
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

// Nothing listens on the port, so the send fails with kErrSend and connectionFailed is set.
TEST(HttpTransfer, UnreachablePortIsAConnectionFailure) {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(tolva::test::unusedLoopbackPort()) + "/";
    HttpResponse response;
    EXPECT_EQ(performCatching(request, response), HttpTransfer::kErrSend);
    EXPECT_TRUE(response.connectionFailed);
    EXPECT_EQ(response.status, 500);
}

// A default request already has an abort flag, so it can be set directly. With the flag set
// beforehand, nothing is thrown, status is 500, the body is left alone and the server gets no
// request.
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

// An error status puts its body in response.body and writes nothing to the file, whose position
// stays at 0.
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
    // 3 MiB plus 17 bytes, so the last step is a short one.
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
    // On success with a file, the body goes to the file and response.body stays empty.
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(std::ftell(out), static_cast<long>(payload.size()));
    std::fclose(out);
    ASSERT_GE(calls.size(), 2u);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].second, payload.size());
        // Each step is at most kChunkSize; for the first call the step is measured from 0.
        EXPECT_LE(calls[i].first - (i ? calls[i - 1].first : 0), HttpTransfer::kChunkSize);
        if (i) {
            EXPECT_GT(calls[i].first, calls[i - 1].first);
        }
    }
    // The total is the payload size in every call, the received count strictly rises, and the last
    // call reports the whole payload.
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
        // The abort is set from inside the progress callback once more than 1 MiB has arrived.
        if (got > 1024 * 1024)
            request.abort->store(true);
    };
    HttpResponse response;
    // An abort during the body throws kErrAborting, and only part of the payload is kept.
    EXPECT_EQ(performCatching(request, response), HttpTransfer::kErrAborting);
    EXPECT_LT(response.body.size(), payload.size());
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Entries left in a folder.
std::size_t entriesIn(const fs::path& folder) {
    // Counts the direct entries of a folder; tests use it to show no temporary file or folder was
    // left behind.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder))
        ++n;
    return n;
}

class HttpDownload : public ::testing::Test {
  protected:
    // TMPDIR points into the temp home, and the target starts with "old contents" so tests can
    // tell whether it was replaced.
    void SetUp() override {
        tmp_ = home_.path() / "tmp";
        fs::create_directories(tmp_);
        home_.setEnv("TMPDIR", tmp_.string());
        target_ = home_.path() / "downloads" / "product.pkg";
        fs::create_directories(target_.parent_path());
        tolva::test::writeFile(target_, "old contents");
    }

    tolva::test::TempHome home_;
    fs::path tmp_;
    fs::path target_;
};

TEST_F(HttpDownload, SuccessReplacesTheTargetAndCleansUp) {
    const std::string payload(1024 * 1024 + 3, 'p');
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Reply{200, payload};
    });
    // The temporary folder on the same file system as the target, and on another one (a
    // plain rename cannot cross file systems).
    std::vector<fs::path> temporaryFolders{tmp_};
    const fs::path shm = "/dev/shm";
    if (fs::is_directory(shm))
        temporaryFolders.push_back(shm / fs::path(home_.path()).filename());
    for (const auto& folder : temporaryFolders) {
        fs::create_directories(folder);
        home_.setEnv("TMPDIR", folder.string());
        tolva::test::writeFile(target_, "old contents");
        HttpRequest request;
        request.url = server.url("/file");
        request.targetFile = target_.string();
        const HttpResponse response = HttpTransfer::download(request);
        EXPECT_EQ(response.status, 200) << folder;
        EXPECT_EQ(response.errorText, "") << folder;
        EXPECT_TRUE(response.body.empty());
        EXPECT_EQ(tolva::test::readFile(target_), payload) << folder;
        // Nothing is left in the temporary folder after the download.
        EXPECT_EQ(entriesIn(folder), 0u) << folder;
        // Only the target sits in its folder, with no temporary file next to it.
        EXPECT_EQ(entriesIn(target_.parent_path()), 1u) << folder;
        // Removes the /dev/shm folder made by this test; tmp_ belongs to the temp home.
        if (folder != tmp_)
            fs::remove_all(folder);
    }
}

TEST_F(HttpDownload, ErrorStatusLeavesTheTargetUntouched) {
    LoopbackHttpServer server(echo);
    HttpRequest request;
    request.url = server.url("/missing");
    request.targetFile = target_.string();
    const HttpResponse response = HttpTransfer::download(request);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "no such thing");
    EXPECT_EQ(tolva::test::readFile(target_), "old contents");
    // An error status leaves the target alone and leaves nothing in TMPDIR.
    EXPECT_EQ(entriesIn(tmp_), 0u);
}

TEST_F(HttpDownload, AbortDuringALargeDownloadKeepsTheTarget) {
    const std::string payload(50 * 1024 * 1024, 'a');
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Reply{200, payload};
    });
    HttpRequest request;
    request.url = server.url("/big");
    request.targetFile = target_.string();
    std::uint64_t lastSeen = 0;
    request.progress = [&](std::uint64_t got, std::uint64_t) {
        lastSeen = got;
        // The abort is set once more than 4 MiB of the 50 MiB has arrived.
        if (got > 4 * 1024 * 1024)
            request.abort->store(true);
    };
    const HttpResponse response = HttpTransfer::download(request);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.errorText, HttpTransfer::kErrAborting);
    EXPECT_LT(lastSeen, payload.size());
    EXPECT_EQ(tolva::test::readFile(target_), "old contents");
    // After the abort the target keeps its old contents and the temporary folder is empty.
    EXPECT_EQ(entriesIn(tmp_), 0u);
}

// download does not throw: both failures come back as status 500 with their error text;
// connectionFailed is set only for the unreachable port.
TEST_F(HttpDownload, FailuresAreStatus500WithTheirText) {
    struct Case {
        std::string url;
        std::string expected;
        bool connectionFailed;
    } cases[] = {
        {"no-scheme/file", HttpTransfer::kErrCrackUrl, false},
        {"http://127.0.0.1:" + std::to_string(tolva::test::unusedLoopbackPort()) + "/x",
         HttpTransfer::kErrSend, true},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.url = c.url;
        request.targetFile = target_.string();
        const HttpResponse response = HttpTransfer::download(request);
        EXPECT_EQ(response.status, 500) << c.url;
        EXPECT_EQ(response.errorText, c.expected) << c.url;
        EXPECT_EQ(response.connectionFailed, c.connectionFailed) << c.url;
        EXPECT_EQ(tolva::test::readFile(target_), "old contents");
    }
}

// The target path is a folder that is not empty, so the final rename onto it fails.
TEST_F(HttpDownload, TargetThatCannotBeReplacedIsAMoveError) {
    LoopbackHttpServer server(echo);
    // A folder where the file should go: the rename onto it fails.
    const fs::path blocked = home_.path() / "downloads" / "blocked";
    fs::create_directories(blocked / "inside");
    HttpRequest request;
    request.url = server.url("/file");
    request.targetFile = blocked.string();
    const HttpResponse response = HttpTransfer::download(request);
    EXPECT_EQ(response.status, 500);
    // The text names the temporary file, which sits in a cvt_-prefixed folder under TMPDIR and is
    // named after the target's stem plus .tmp; after the failure TMPDIR is empty again.
    EXPECT_EQ(response.errorText.rfind("error moving'" + tmp_.string() + "/cvt_", 0), 0u)
        << response.errorText;
    EXPECT_NE(response.errorText.find("/blocked.tmp' to '" + blocked.string() + "'"),
              std::string::npos)
        << response.errorText;
    EXPECT_EQ(entriesIn(tmp_), 0u);
}

// With TMPDIR missing, opening the temporary file fails before any request is sent, and the target
// is left as it was.
TEST_F(HttpDownload, UnwritableTemporaryFolderIsAnOpenError) {
    LoopbackHttpServer server(echo);
    home_.setEnv("TMPDIR", (home_.path() / "no" / "such" / "folder").string());
    HttpRequest request;
    request.url = server.url("/file");
    request.targetFile = target_.string();
    const HttpResponse response = HttpTransfer::download(request);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.errorText.rfind("error opening '", 0), 0u) << response.errorText;
    EXPECT_NE(response.errorText.find("product.tmp' for downloading."), std::string::npos)
        << response.errorText;
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(tolva::test::readFile(target_), "old contents");
}

}  // namespace
