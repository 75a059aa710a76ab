/*
 * Exercises KrApiRoot as the API side of a view, with a PageEndpoint acting as the page over a
 * KrTransport. Requests from the page carry a path under /kr_api, a method, data and a tag. The
 * root routes them to its parts and replies on /kr_api/router with the same tag. The tests cover
 * error codes, the fast lane for bodies above 512 bytes, how method texts map to handlers,
 * readiness promises, rpc and notifier pushes, client state, and the router's tagged sendAndWait
 * and canClose. Each test builds its own View, so no transport or root state carries over between
 * tests.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "foundation/job_manager.h"
#include "korrin/kr_api_root.h"
#include "korrin/kr_response_writer.h"
#include "korrin/kr_server_request.h"
#include "korrin/kr_transport.h"
#include "resources/server_resource_handler.h"
#include "tests/korrin/kr_test_endpoints.h"

namespace {

using namespace KR_2_2;
using kr_test::PageEndpoint;

// A view's pair of endpoints on a fresh transport: the API root "view1_local" and the page
// "view1". Both take their messages on "pool.ui"; with no UI thread registered in the test
// process, delivery happens at once on the sending thread, so replies are there on return.
struct View {
    CV::RefPtr<KrTransport> transport = CV::makeRef<KrTransport>();
    // The root's own id comes first and the page's id second; the page endpoint mirrors that pair.
    CV::RefPtr<KrApiRoot> root = CV::makeRef<KrApiRoot>("view1_local", "view1");
    CV::RefPtr<PageEndpoint> page = CV::makeRef<PageEndpoint>("view1", "view1_local");

    // Both endpoints must be registered before any request, since messages are addressed by
    // endpoint id.
    View() {
        transport->registerEndpoint(root);
        transport->registerEndpoint(page);
    }
};

// A resource answering GET with a JSON text of exactly `size` bytes.
CV::RefPtr<CV::BasicServerHandlerPart> jsonOfSize(const std::string& name, std::size_t size) {
    // The wrapper {"s":""} takes 8 bytes, so size 600 gives 592 x characters and a 600-byte text.
    auto part = CV::makeRef<CV::BasicServerHandlerPart>(name);
    part->setGet([size](const CV::RefPtr<CV::ServerRequest>& r) -> std::int16_t {
        const std::string text = "{\"s\":\"" + std::string(size - 8, 'x') + "\"}";
        r->writer()->setContentType("application/json");
        r->writer()->write(text);
        return 0;
    });
    return part;
}

// An unserved path gets a 501 reply on /kr_api/router with tag 7 and null data; the same request
// with an empty tag gets no reply at all.
TEST(KrApiRoot, UnservedPathGets501WithTheTagAndNoTagGetsNoReply) {
    View v;
    ASSERT_TRUE(v.page->request("/kr_api/no_such_part", "GET", "null", "7"));
    auto got = v.page->messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path(), "/kr_api/router");
    EXPECT_EQ(got[0].tag(), "7");
    EXPECT_EQ(got[0].errorCode(), 501);
    EXPECT_TRUE(got[0].data().IsNull());
    v.page->clear();
    v.page->request("/kr_api/no_such_part", "GET", "null", "");
    EXPECT_TRUE(v.page->received().empty());
}

// A request for consumer "other" and text that does not parse both get no reply; only the request
// with the default consumer is answered.
TEST(KrApiRoot, OtherConsumersAndBrokenTextAreIgnored) {
    View v;
    v.page->request("/kr_api/", "GET", "null", "1", "other");
    v.page->send("view1_local", "{not json");
    EXPECT_TRUE(v.page->received().empty());
    v.page->request("/kr_api/", "GET", "null", "2");
    EXPECT_EQ(v.page->received().size(), 1u);
}

// The root description arrives as a JSON string marked application/json, so it is parsed a second
// time.
TEST(KrApiRoot, DescribesItselfAtTheRoot) {
    View v;
    v.page->request("/kr_api/", "GET", "null", "1");
    auto got = v.page->messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mimeType(), "application/json");
    ASSERT_TRUE(got[0].data().IsString());
    auto doc = CV::json::parse(got[0].data().GetString());
    EXPECT_EQ(CV::json::getString(doc, "id"), "kr_api");
    EXPECT_EQ(CV::json::getString(doc, "runtime_version"), "2.2.0");
    EXPECT_FALSE(CV::json::getBool(doc, "kr_debug"));
    EXPECT_EQ(CV::json::getString(doc, "description"), "Tolva Korrin API Root");
}

// 600 bytes is above 512, so the reply's data is null and the body sits in a complete, typed
// fast-lane entry read from the transport's lane. The 500-byte body comes inline as a string.
TEST(KrApiRoot, BodiesAbove512BytesGoThroughFastLane) {
    View v;
    v.root->addResource(jsonOfSize("big", 600));
    v.root->addResource(jsonOfSize("small", 500));
    v.page->request("/kr_api/big", "GET", "null", "1");
    v.page->request("/kr_api/small", "GET", "null", "2");
    auto got = v.page->messages();
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got[0].hasFastLane());
    EXPECT_TRUE(got[0].data().IsNull());
    EXPECT_EQ(got[0].fastLane().mimeType, "application/json");
    EXPECT_TRUE(got[0].fastLane().complete);
    std::string body;
    ASSERT_TRUE(got[0].readFastLane(v.transport->fastLane(), body, true));
    EXPECT_EQ(body.size(), 600u);
    EXPECT_FALSE(got[1].hasFastLane());
    ASSERT_TRUE(got[1].data().IsString());
    EXPECT_EQ(got[1].data().GetStringLength(), 500u);
}

// The echo part only has a POST handler. PATCH, POST and an unknown method text reach it; GET, PUT
// and DELETE find no handler and get 501. An echo reply without a set type is text/plain.
TEST(KrApiRoot, PatchAndOtherMethodTextsCountAsPost) {
    View v;
    auto part = CV::makeRef<CV::BasicServerHandlerPart>("echo");
    part->setPost([](const CV::RefPtr<CV::ServerRequest>& r) -> std::int16_t {
        r->writer()->write(r->body());
        return 0;
    });
    v.root->addResource(part);
    const std::pair<const char*, int> cases[] = {{"PATCH", 0}, {"POST", 0},  {"whatever", 0},
                                                 {"GET", 501}, {"PUT", 501}, {"DELETE", 501}};
    int tag = 0;
    for (const auto& [method, code] : cases) {
        v.page->clear();
        v.page->request("/kr_api/echo", method, R"({"a":1})", std::to_string(++tag));
        auto got = v.page->messages();
        ASSERT_EQ(got.size(), 1u) << method;
        EXPECT_EQ(got[0].errorCode(), code) << method;
        if (code == 0) {
            EXPECT_STREQ(got[0].data().GetString(), R"({"a":1})");
            EXPECT_EQ(got[0].mimeType(), "text/plain");
        }
    }
}

// The ready posts have empty tags, so they get no reply. Naming a component resolves that
// component's promise. Navigation rejects pending component waits with "New url loading" and
// resets client readiness. A body without a component gets 400.
TEST(KrApiRoot, ComponentReadinessAndNavigation) {
    View v;
    v.page->request("/kr_api/ready", "POST", R"({"component":"cvclient"})", "");
    auto client = v.root->whenClientReady();
    ASSERT_TRUE(client->isResolved());
    EXPECT_EQ(*client->value(), "cvclient");

    auto api = v.root->whenApiReady();
    EXPECT_FALSE(api->isSettled());
    v.page->request("/kr_api/ready", "POST", R"({"component":"kr_api"})", "");
    EXPECT_TRUE(api->isResolved());

    auto later = v.root->whenComponentReady("widgets");
    std::string reason;
    later->onRejected([&](const CV::PromiseError& e) { reason = e.message; });
    v.root->onNavigationStarting();
    EXPECT_EQ(reason, "New url loading");
    EXPECT_FALSE(v.root->whenClientReady()->isSettled());  // must be reported again
    v.page->request("/kr_api/ready", "POST", R"({"nope":1})", "9");
    EXPECT_EQ(v.page->messages().back().errorCode(), 400);
}

// The event dispatcher pushes an rpc message holding eventName and payload. A notifier post goes
// to the page addressed to broadcast and to local observers as well. From the page, a notification
// with a type reaches the local observers, and one without a type gets 400.
TEST(KrApiRoot, RpcEventsAndNotificationsReachThePage) {
    View v;
    class Payload : public CV::Serializable {
      public:
        bool serialize(CV::json::Value& o, CV::json::Allocator& a) const override {
            o.SetObject();
            CV::json::set(o, "percent", 40, a);
            return true;
        }
    } payload;
    v.root->eventDispatcher()("brax.activity.progress", payload);
    CV::json::Document nd = CV::json::parse(R"({"theme":"dark"})");
    std::string seenLocally;
    v.root->notifier()->addObserver(
        "app.theme", [&](const KrNotification& n) { seenLocally = CV::json::write(n.data()); });
    v.root->notifier()->post("app.theme", &nd);
    auto got = v.page->messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].path(), "/kr_api/rpc");
    EXPECT_EQ(got[0].dataText(),
              R"({"eventName":"brax.activity.progress","payload":{"percent":40}})");
    EXPECT_EQ(got[1].path(), "/kr_api/notifier");
    EXPECT_EQ(got[1].dataText(), R"({"type":"app.theme","data":{"theme":"dark"}})");
    // The second envelope is the notification, sent to broadcast rather than to the page's id.
    EXPECT_EQ(v.page->received()[1].to, "broadcast");
    EXPECT_EQ(seenLocally, R"({"theme":"dark"})");

    // From the page: a notification reaches local observers; a non-notification is 400.
    v.page->clear();
    v.page->request("/kr_api/notifier", "POST", R"({"type":"app.theme","data":1})", "1");
    v.page->request("/kr_api/notifier", "POST", R"({"data":1})", "2");
    auto replies = v.page->messages();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].errorCode(), 0);
    EXPECT_EQ(replies[1].errorCode(), 400);
    EXPECT_EQ(seenLocally, "1");
}

// Booleans become flags and strings become values, while the number n is not stored. Observers
// hear windowFocus and theme, but nothing for textEntryFocus, which was already false.
TEST(KrApiRoot, ClientStateStoresFlagsAndTexts) {
    View v;
    std::vector<std::string> changed;
    v.root->clientState()->addObserver([&](const std::string& n) { changed.push_back(n); });
    EXPECT_FALSE(v.root->clientState()->flag("windowFocus"));
    v.page->request("/kr_api/clientState", "PUT",
                    R"({"windowFocus":true,"textEntryFocus":false,"theme":"dark","n":3})", "1");
    EXPECT_TRUE(v.root->clientState()->flag("windowFocus"));
    EXPECT_EQ(v.root->clientState()->value("theme"), "dark");
    EXPECT_EQ(v.root->clientState()->value("n"), "");
    EXPECT_EQ(changed, (std::vector<std::string>{"windowFocus", "theme"}));
}

TEST(KrApiRoot, HandlerMapListsTheStandardParts) {
    View v;
    auto map = v.root->handlerMap();
    for (const char* p : {"notifier", "router", "clientState", "fpsDisplay", "featureFlags",
                          "init_state", "ready", "handler_map"})
        EXPECT_NE(std::find(map.paths.begin(), map.paths.end(), p), map.paths.end()) << p;
    std::string path;
    // pathForPart finds /kr_api for the root itself and /kr_api/router for its router.
    EXPECT_TRUE(v.root->pathForPart(v.root.get(), path));
    EXPECT_EQ(path, "/kr_api");
    EXPECT_TRUE(v.root->pathForPart(v.root->router(), path));
    EXPECT_EQ(path, "/kr_api/router");
}

// The XBLOB/ prefix is stripped from the type, and image/png goes to the fast lane even for 2
// bytes. With no lane, the writer sends the 404 status and no text.
TEST(KrResponseWriter, BlobPrefixIsStrippedAndBinaryTypesAlwaysUseFastLane) {
    struct Handler : CV::LocalResponseHandler {
        std::string type, text;
        int status = -1;
        bool fast = false;
        void sendText(const std::string& t) override { text = t; }
        void sendStatus(int s) override { status = s; }
        void setMimeType(const std::string& t) override { type = t; }
        void sendFastLane(const KrFastLane::Entry&) override { fast = true; }
    };
    KrFastLane lane;
    auto h = CV::makeRef<Handler>();
    {
        // The writer hands its result to the handler when the scope ends, which is why the checks
        // follow the block.
        KrResponseWriter w(h, &lane);
        w.write("ab", 2);
        w.setContentType("XBLOB/image/png");
        EXPECT_EQ(w.contentType(), "image/png");
        EXPECT_TRUE(w.inFastLane());
    }
    EXPECT_EQ(h->type, "image/png");
    EXPECT_TRUE(h->fast);
    auto h2 = CV::makeRef<Handler>();
    {
        KrResponseWriter w(h2, nullptr);  // no storage: always inline
        w.setContentType("image/png");
        w.write(std::string(2000, 'x'));
        w.setStatus(404);
    }
    EXPECT_EQ(h2->status, 404);
    EXPECT_TRUE(h2->text.empty());
}

// With no answer, sendAndWait returns false after about 100 ms. The sent message carries
// responsePath /kr_api/router and a tag starting "tag_". A late reply with that tag is still
// acknowledged with code 0, but no callback is left to receive it.
TEST(KrRouter, SendAndWaitTimesOutAndIgnoresTheLateReply) {
    View v;
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(v.root->router()->sendAndWait(CV::makeRef<KrApiMessage>(), out, 100));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(95));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    auto sent = v.page->messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].responsePath(), "/kr_api/router");
    const std::string tag = sent[0].tag();
    EXPECT_EQ(tag.rfind("tag_", 0), 0u);
    v.page->clear();
    v.page->request("/kr_api/router", "POST", R"({"late":true})", tag);  // ignored
    EXPECT_EQ(v.page->messages().back().errorCode(), 0);
    EXPECT_EQ(v.root->router()->pendingCallbackCount(), 0u);
}

TEST(KrRouter, SendAndWaitGetsTheReplyFromAnotherThread) {
    View v;
    // The page thread waits for the question, then answers with its tag, which releases the
    // waiting sendAndWait with the answer's data text.
    std::thread pageSide([&] {
        auto got = v.page->waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        KrApiMessage m;
        m.readText(got[0].text);
        v.page->request("/kr_api/router", "POST", R"({"answer":42})", m.tag());
    });
    std::string out;
    auto message = CV::makeRef<KrApiMessage>();
    message->setPath("/kr_api/question");
    EXPECT_TRUE(v.root->router()->sendAndWait(message, out, 5000));
    EXPECT_EQ(out, R"({"answer":42})");
    pageSide.join();
}

// canClose sends the context to /kr_api/can_close and keeps one pending callback. The reply's
// canClose value resolves the promise and removes that callback.
TEST(KrRouter, CanCloseAsksThePageAndResolvesFromTheReply) {
    View v;
    auto ctx = CV::json::parse(R"({"reason":"quit"})");
    auto result = v.root->canClose(ctx);
    auto sent = v.page->messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path(), "/kr_api/can_close");
    EXPECT_EQ(sent[0].dataText(), R"({"reason":"quit"})");
    EXPECT_EQ(v.root->router()->pendingCallbackCount(), 1u);
    v.page->request("/kr_api/router", "POST", R"({"canClose":false})", sent[0].tag());
    ASSERT_TRUE(result->isResolved());
    EXPECT_FALSE(*result->value());
    EXPECT_EQ(v.root->router()->pendingCallbackCount(), 0u);
}

}  // namespace
