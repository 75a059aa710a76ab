// The HTTP client as callers reach it: through the interface store, one thread per request,
// the promise always resolved.
#include "foundation/http_request_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/http_transfer.h"
#include "foundation/interface_store.h"
#include "tests/foundation/loopback_http_server.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using CV::HttpRequest;
using CV::HttpResponse;
using tolva::test::LoopbackHttpServer;

// Returns the shared client from the interface store and records a failure if the store has none.
CV::IHttpRequest& http() {
    auto* client = CV::InterfaceStore::instance().get<CV::IHttpRequest>();
    EXPECT_NE(client, nullptr);
    return *client;
}

// Waits for the promise and returns its value.
HttpResponse await(const CV::HttpResponsePromise& promise) {
    // Waits up to 30 s; if the promise never resolved, a default HttpResponse is returned so the
    // checks that follow fail on values.
    EXPECT_TRUE(promise->waitFor(30000));
    EXPECT_TRUE(promise->isResolved());
    return promise->value().value_or(HttpResponse{});
}

// Every get returns the same pointer, and the object behind it is an HttpRequestProxy.
TEST(HttpRequestProxy, TheStoreHandsOutOneClient) {
    auto& store = CV::InterfaceStore::instance();
    auto* first = store.get<CV::IHttpRequest>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(store.get<CV::IHttpRequest>(), first);
    EXPECT_NE(dynamic_cast<CV::HttpRequestProxy*>(first), nullptr);
}

TEST(HttpRequestProxy, SendResolvesWithTheAnswerOrTheFailure) {
    LoopbackHttpServer server([](const LoopbackHttpServer::Request& r) {
        return LoopbackHttpServer::Reply{r.target == "/ok" ? 200 : 404, "body of " + r.target};
    });
    // A URL without a scheme still resolves the promise, with status 500, an empty body and the
    // crack-URL error text; nothing is thrown to the caller.
    struct Case {
        std::string url;
        int status;
        std::string body;
        std::string error;
    } cases[] = {
        {server.url("/ok"), 200, "body of /ok", ""},
        {server.url("/nope"), 404, "body of /nope", ""},
        {"127.0.0.1/ok", 500, "", CV::HttpTransfer::kErrCrackUrl},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.url = c.url;
        CV::HttpResponsePromise promise;
        CV::RefPtr<HttpRequest> running;
        // send fills both the promise and a handle to the running request, whose url matches the
        // one sent.
        http().send(promise, request, running);
        ASSERT_TRUE(promise && running);
        EXPECT_EQ(running->url, c.url);
        const HttpResponse response = await(promise);
        EXPECT_EQ(response.status, c.status) << c.url;
        EXPECT_EQ(response.body, c.body) << c.url;
        EXPECT_EQ(response.errorText, c.error) << c.url;
    }
}

TEST(HttpRequestProxy, CallbacksRunOnTheRequestThread) {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    // The server answers only once the test has registered its callback.
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request&) {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return open; });
        return LoopbackHttpServer::Reply{200, "late"};
    });
    HttpRequest request;
    request.url = server.url("/slow");
    CV::HttpResponsePromise promise;
    CV::RefPtr<HttpRequest> running;
    http().send(promise, request, running);
    // The promise is still unsettled, which shows send returned without waiting for the answer.
    EXPECT_FALSE(promise->isSettled());
    std::atomic<bool> onOtherThread{false};
    const auto caller = std::this_thread::get_id();
    // The callback is registered while the request is pending, so it runs when the request's own
    // thread resolves the promise.
    promise->onResolved(
        [&](const HttpResponse&) { onOtherThread = std::this_thread::get_id() != caller; });
    {
        std::lock_guard<std::mutex> g(lock);
        open = true;
    }
    cv.notify_all();
    EXPECT_EQ(await(promise).body, "late");
    EXPECT_TRUE(onOtherThread);
}

// With no targetFile, download resolves the promise before it returns, with status 500 and
// kErrNoTarget; the URL is never contacted.
TEST(HttpRequestProxy, DownloadWithoutTargetResolvesAtOnce) {
    HttpRequest request;
    request.url = "http://127.0.0.1:9/never";
    CV::HttpResponsePromise promise;
    CV::RefPtr<HttpRequest> running;
    http().download(promise, request, running);
    ASSERT_TRUE(promise->isResolved());
    EXPECT_EQ(promise->value()->status, 500);
    EXPECT_EQ(promise->value()->errorText, CV::HttpRequestProxy::kErrNoTarget);
}

class HttpRequestProxyDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home_.path() / "tmp");
        // Temporary files go into the temp home; the target holds "previous" so tests can see
        // whether it was replaced.
        home_.setEnv("TMPDIR", (home_.path() / "tmp").string());
        target_ = home_.path() / "product.pkg";
        tolva::test::writeFile(target_, "previous");
    }
    tolva::test::TempHome home_;
    fs::path target_;
};

TEST_F(HttpRequestProxyDownload, NotFoundLeavesTheTargetAndReturnsTheBody) {
    LoopbackHttpServer server([](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Reply{404, "not here"};
    });
    HttpRequest request;
    request.url = server.url("/pkg");
    request.targetFile = target_.string();
    CV::HttpResponsePromise promise;
    CV::RefPtr<HttpRequest> running;
    http().download(promise, request, running);
    const HttpResponse response = await(promise);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "not here");
    // A 404 returns its body in the response and leaves the target file as it was.
    EXPECT_EQ(tolva::test::readFile(target_), "previous");
}

TEST_F(HttpRequestProxyDownload, AbortThroughTheRunningHandle) {
    // 50 MiB, with a 2 ms pause in every progress call, keeps the transfer running long enough to
    // be aborted midway.
    const std::string payload(50 * 1024 * 1024, 'd');
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Reply{200, payload};
    });
    std::atomic<std::uint64_t> received{0};
    HttpRequest request;
    request.url = server.url("/big");
    request.targetFile = target_.string();
    // The test later sets this flag through the running handle, not through request.
    request.abort = CV::makeRef<std::atomic<bool>>(false);
    request.progress = [&](std::uint64_t got, std::uint64_t) {
        received = got;
        // Slow enough that the caller's abort lands in the middle of the transfer.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    CV::HttpResponsePromise promise;
    CV::RefPtr<HttpRequest> running;
    http().download(promise, request, running);
    // Waits until at least 1 MiB has arrived, or until the request has already settled.
    while (received < 1024 * 1024 && !promise->isSettled())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    running->abort->store(true);
    const HttpResponse response = await(promise);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.errorText, "aborting download");
    EXPECT_LT(received.load(), payload.size());
    // An aborted download reports status 500 and "aborting download", and the target keeps its
    // previous contents.
    EXPECT_EQ(tolva::test::readFile(target_), "previous");
}

}  // namespace
