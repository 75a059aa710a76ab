/*
 * Checks how the bridge turns transport messages into script calls on the page. buildScript output
 * is run in Node against a stub kr_bridge that prints its arguments as JSON, so quoting is judged
 * by what a page would really receive. The later tests wire a transport with an API root and a
 * bridge whose adapter records scripts. Messages sent from the root become one script each, and
 * fast-lane bodies are inlined and consumed. Focus changes become state updates, and nothing is
 * delivered without an adapter. Forwarded requests are answered into their own writer rather than
 * the page.
 */
#include <gtest/gtest.h>

#include "foundation/json.h"
#include "korrin/kr_api_root.h"
#include "korrin/kr_bridge.h"
#include "korrin/kr_server_request.h"
#include "korrin/kr_transport.h"
#include "platform/process.h"
#include "tests/korrin/kr_test_endpoints.h"

namespace {

using namespace KR_2_2;

// Stands in for the web view: every script the bridge would run is appended in order, so tests
// read them by arrival index.
class RecordingAdapter : public KrViewAdapter {
  public:
    void executeScript(const std::string& script) override { scripts.push_back(script); }
    std::vector<std::string> scripts;
};

// Runs the script in Node against a kr_bridge that prints the arguments it was called with
// as a JSON array: what a page would receive.
std::string runInPage(const std::string& script) {
    const std::string prelude =
        "const kr_bridge = { onMessageFromTransport: (...a) => "
        "process.stdout.write(JSON.stringify(a)), onViewStateUpdate: (...a) => "
        "process.stdout.write(JSON.stringify(a)) };\n";
    // Both a failed start and a nonzero exit give a marker string that no expected JSON can equal,
    // so a broken Node run fails the comparison instead of matching empty output.
    auto r = platform::runAndCapture({"node", "-e", prelude + script});
    if (!r || r->exitCode != 0)
        return "<node failed>";
    return r->output;
}

// Each text goes through buildScript with no fast-lane body, and the page must get back exactly
// the ID and the text; the expected array is built with the JSON writer so the test itself needs
// no hand escaping.
TEST(KrBridge, ScriptLiteralEscapingKeepsQuotesAndBackslashes) {
    const std::string texts[] = {
        R"({"data":"it's a \\ backslash"})",
        "it's",
        "back\\slash and \\' both",
        "carriage\rreturn",
    };
    for (const auto& text : texts) {
        const std::string script = KrBridgeBase::buildScript("view1_local", text, nullptr, "");
        CV::json::Document expected(rapidjson::kArrayType);
        expected.PushBack(CV::json::text("view1_local", expected.GetAllocator()),
                          expected.GetAllocator());
        expected.PushBack(CV::json::text(text, expected.GetAllocator()), expected.GetAllocator());
        EXPECT_EQ(runInPage(script), CV::json::write(expected)) << script;
    }
    // The expectation shows the three rules: the newline is removed, the single quote gains a
    // backslash and the backslash is doubled, so the text "a", newline, "b'c\" becomes ab\'c\\.
    EXPECT_EQ(KrBridgeBase::escapeForScriptLiteral("a\nb'c\\"), "ab\\'c\\\\");
}

TEST(KrBridge, FastLanePayloadsArriveAsValueOrText) {
    // With a JSON type the body reaches the page as a parsed value, the third argument being an
    // object; with a text type such as CSS it stays a quoted string.
    const std::string json = R"({"k":[1,"it's"]})";
    EXPECT_EQ(runInPage(KrBridgeBase::buildScript("r", "{}", &json, "application/json")),
              R"(["r","{}",{"k":[1,"it's"]}])");
    const std::string css = "a { content: 'x' }";
    EXPECT_EQ(runInPage(KrBridgeBase::buildScript("r", "{}", &css, "text/css")),
              R"(["r","{}","a { content: 'x' }"])");
    // Text that claims to be JSON but is not stays a string, never script code.
    const std::string evil = "1); globalThis.hacked = true; (2";
    EXPECT_EQ(runInPage(KrBridgeBase::buildScript("r", "{}", &evil, "application/json")),
              R"(["r","{}","1); globalThis.hacked = true; (2"])");
}

TEST(KrBridge, DeliversMessagesToThePageWithTheFastLaneBody) {
    auto t = CV::makeRef<KrTransport>();
    auto root = CV::makeRef<KrApiRoot>("view1_local", "view1");
    RecordingAdapter adapter;
    auto bridge = CV::makeRef<KrBridge>("view1", &adapter);
    t->registerEndpoint(root);
    t->registerEndpoint(bridge);

    KrApiMessage m;
    m.setPath("/kr_api/router");
    m.setDataString("it's");
    // The message travels from the root through the transport to the bridge, which hands exactly
    // one script to the adapter. The page must then receive the view ID and the message's full
    // text as one JSON string.
    root->sendToRemote(m);
    ASSERT_EQ(adapter.scripts.size(), 1u);
    CV::json::Document asString;
    asString.SetString(m.toText().c_str(), asString.GetAllocator());
    EXPECT_EQ(runInPage(adapter.scripts[0]), "[\"view1_local\"," + CV::json::write(asString) + "]");

    KrFastLane::Entry e;
    // The entry is created with a JSON type, given the 5 bytes of "[1,2]" and sealed before the
    // message that refers to it is sent.
    ASSERT_TRUE(t->fastLane().createEntry(e, std::string("application/json")));
    t->fastLane().write("[1,2]", 5, e);
    t->fastLane().seal(e);
    KrApiMessage big;
    big.setPath("/kr_api/router");
    big.setFastLane(e);
    root->sendToRemote(big);
    ASSERT_EQ(adapter.scripts.size(), 2u);
    // The body appears inlined as a JSON value after the quoted message text, not as a string.
    EXPECT_NE(adapter.scripts[1].find("', [1,2])"), std::string::npos) << adapter.scripts[1];
    std::string left;
    EXPECT_FALSE(t->fastLane().read(e, left, false));  // consumed by the delivery

    // A focus change produces a state update named controlFocus rather than a message.
    bridge->onViewFocusChanged(true);
    EXPECT_EQ(adapter.scripts.back(), "kr_bridge.onViewStateUpdate('controlFocus', true)");
    bridge->setViewAdapter(nullptr);
    root->sendToRemote(m);  // dropped without an adapter
    // The count stays at three: two messages and the focus update. Sending after the adapter is
    // removed adds no script.
    EXPECT_EQ(adapter.scripts.size(), 3u);
}

// Records what a reply did: the status, the body (appended across writes), the content type and
// whether it finished. isOpen turns false once finish is called.
class RecordingWriter : public CV::MessageWriter {
  public:
    void setStatus(int code) override { status = code; }
    void write(const std::string& text) override { body += text; }
    bool isOpen() override { return !finished; }
    void finish() override { finished = true; }
    std::string consumerId() override { return "test"; }
    void setContentType(const std::string& t) override { type = t; }
    int status = 0;
    std::string body, type;
    bool finished = false;
};

// A GET for the API root, addressed to the root's ID, is answered straight into the request's
// writer as JSON. The page sees nothing, and the writer pool is left empty afterwards.
TEST(KrBridge, ForwardedRequestsAreAnsweredIntoTheirOwnWriter) {
    auto t = CV::makeRef<KrTransport>();
    auto root = CV::makeRef<KrApiRoot>("view1_local", "view1");
    RecordingAdapter adapter;
    auto bridge = CV::makeRef<KrBridge>("view1", &adapter);
    t->registerEndpoint(root);
    t->registerEndpoint(bridge);
    auto writer = CV::makeRef<RecordingWriter>();
    auto request = CV::makeRef<KrApiRequest>(CV::kMethodGet, "/kr_api/", "", writer, "view1_local");
    ASSERT_TRUE(bridge->forwardRequest(request));
    EXPECT_EQ(writer->type, "application/json");
    EXPECT_NE(writer->body.find("\"id\":\"kr_api\""), std::string::npos);
    EXPECT_TRUE(adapter.scripts.empty());  // the page got no message: the writer took it
    EXPECT_EQ(t->writerPool().size(), 0u);

    auto missing = CV::makeRef<RecordingWriter>();
    // No registered endpoint has the ID "gone": forwarding returns false, and the writer itself
    // gets a 404 and is finished.
    auto toNobody = CV::makeRef<KrApiRequest>(CV::kMethodGet, "/kr_api/", "", missing, "gone");
    EXPECT_FALSE(bridge->forwardRequest(toNobody));
    EXPECT_EQ(missing->status, 404);
    EXPECT_TRUE(missing->finished);
}

}  // namespace
