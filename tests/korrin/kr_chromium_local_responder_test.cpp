#include "korrin/kr_chromium_local_responder.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "korrin/kr_chromium_browser.h"
#include "korrin/kr_chromium_user_folder.h"
#include "tests/korrin/kr_devtools_call.h"
#include "tests/support/temp_home.h"

namespace {

using KR_2_2::KrChromiumLocalResponder;

// Nothing set (0) sends 200, and the listed error codes pass through unchanged. Every other value
// is sent as 500, including 200 itself, a redirect and a negative number.
TEST(KrChromiumLocalResponder, StatusMapping) {
    struct {
        int set, sent;
    } cases[] = {{0, 200},   {400, 400}, {401, 401}, {403, 403}, {404, 404}, {408, 408},
                 {500, 500}, {501, 501}, {503, 503}, {200, 500}, {302, 500}, {-1, 500}};
    for (const auto& c : cases)
        EXPECT_EQ(KrChromiumLocalResponder::httpStatus(c.set), c.sent) << c.set;
}

// The body is base64-encoded, with empty staying empty and NUL and 0xff bytes kept. There are
// exactly two headers, in order: the allow-all CORS header first, then the content type.
TEST(KrChromiumLocalResponder, FulfilParameters) {
    struct {
        std::string body, encoded;
    } cases[] = {{"", ""},
                 {"a", "YQ=="},
                 {"ab", "YWI="},
                 {"abc", "YWJj"},
                 {std::string("\0\xff", 2), "AP8="}};
    for (const auto& c : cases) {
        auto d =
            CV::json::parse(KrChromiumLocalResponder::fulfilParams("r1", 404, "text/html", c.body));
        EXPECT_EQ(CV::json::getString(d, "requestId"), "r1");
        EXPECT_EQ(CV::json::getInt(d, "responseCode"), 404);
        EXPECT_EQ(CV::json::getString(d, "body"), c.encoded);
        const auto& h = CV::json::getArray(d, "responseHeaders");
        ASSERT_EQ(h.Size(), 2u);
        EXPECT_EQ(CV::json::getString(h[0], "name"), "Access-Control-Allow-Origin");
        EXPECT_EQ(CV::json::getString(h[0], "value"), "*");
        EXPECT_EQ(CV::json::getString(h[1], "value"), "text/html");
    }
}

// A real headless browser with interception of http://localhost:8000/*: the page document
// and a fetch from it are answered by responders (nothing listens on port 8000).
TEST(KrChromiumLocalResponder, AnswersPausedRequestsOfARealBrowser) {
    tolva::test::TempHome home;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread ioThread([&] { io.run(); });

    CV::KrChromiumOptions o;
    o.userDataDir = CV::KrChromiumUserFolder::compute(CV::KrChromiumUserFolder::Kind::Default);
    o.headless = true;
    // Captured by reference in the handler and filled once launch returns, so responders get the
    // client when requests pause.
    std::shared_ptr<CV::KrDevToolsClient> client;
    auto browser = CV::KrChromiumBrowser::launch(io, o, [&](CV::KrDevToolsClient& c) {
        c.setEventHandler([&](const std::string& method, const CV::json::Value& params,
                              const std::string& session) {
            // Only paused requests are answered; every other event is ignored.
            if (method != "Fetch.requestPaused")
                return;
            const auto& request = CV::json::getObject(params, "request");
            std::string url = CV::json::getString(request, "url");
            // Each responder is bound to the paused request's ID and the session the event came
            // on.
            auto r = std::make_shared<KrChromiumLocalResponder>(
                client, CV::json::getString(params, "requestId"), session);
            // Only the page URL gets HTML; any other intercepted URL gets a 404 whose JSON body
            // names that URL.
            if (url == "http://localhost:8000/content/page.html") {
                r->setContentType("text/html");
                r->write("<p id=x>from native</p>");
            } else {
                r->setStatus(404);
                r->write(std::string("{\"missing\":\"") + url + "\"}");
            }
            r->finish();
        });
    });
    client = browser->client();

    auto call = [&](const std::string& method, const std::string& params,
                    const std::string& session = {}) {
        return kr_test::devToolsCall(*client, method, params, session);
    };
    // Interception is enabled on the browser connection, with no session, for every URL under the
    // local origin at the request stage.
    ASSERT_TRUE(call("Fetch.enable",
                     "{\"patterns\":[{\"urlPattern\":\"http://localhost:8000/*\","
                     "\"requestStage\":\"Request\"}]}")
                    .first);
    auto targets = CV::json::parse(call("Target.getTargets", "{}").second);
    std::string pageId;
    for (const auto& t : CV::json::getArray(targets, "targetInfos").GetArray())
        if (CV::json::getString(t, "type") == "page")
            pageId = CV::json::getString(t, "targetId");
    ASSERT_FALSE(pageId.empty());
    auto attach =
        call("Target.attachToTarget", "{\"targetId\":\"" + pageId + "\",\"flatten\":true}");
    ASSERT_TRUE(attach.first);
    std::string session = CV::json::getString(CV::json::parse(attach.second), "sessionId");
    // Nothing listens on port 8000, so the page can load only if interception answers the
    // navigation.
    ASSERT_TRUE(
        call("Page.navigate", "{\"url\":\"http://localhost:8000/content/page.html\"}", session)
            .first);

    // The parameters are built with the JSON writer so quotes in expressions are escaped.
    // awaitPromise lets a promise's result come back, and any value that is not a string becomes
    // "".
    auto evaluate = [&](const std::string& expression) {
        CV::json::Document d(rapidjson::kObjectType);
        CV::json::set(d, "expression", expression, d.GetAllocator());
        CV::json::set(d, "returnByValue", true, d.GetAllocator());
        CV::json::set(d, "awaitPromise", true, d.GetAllocator());
        auto r = call("Runtime.evaluate", CV::json::write(d), session);
        EXPECT_TRUE(r.first) << r.second;
        auto v = CV::json::parse(r.second);
        const auto* value = CV::json::find(CV::json::getObject(v, "result"), "value");
        return value && value->IsString() ? std::string(value->GetString()) : std::string();
    };
    std::string text;
    // Polls at most 200 times, 25 ms apart, so about 5 seconds, because navigate's reply can come
    // before the document is loaded.
    for (int i = 0; i < 200 && text.empty(); ++i) {
        text = evaluate("(document.getElementById('x') || {}).textContent || ''");
        if (text.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(text, "from native");
    // The relative fetch resolves against the page's origin and reaches the 404 branch. The
    // handler set no content type for it, so application/json here comes from the responder
    // itself.
    EXPECT_EQ(evaluate("fetch('/kr_api/nothing').then(async r => r.status + ' ' + "
                       "r.headers.get('access-control-allow-origin') + ' ' + "
                       "r.headers.get('content-type') + ' ' + await r.text())"),
              "404 * application/json {\"missing\":\"http://localhost:8000/kr_api/nothing\"}");

    // Stops the browser first, then releases the io thread.
    browser->stop();
    work.reset();
    ioThread.join();
}

}  // namespace
