/*
 * Tests KrWrapResource serving the bundled application wrap through the API. ContentView wires a
 * transport, an API root, a page endpoint and a content handler that redirects URL paths to the
 * kr_content resource. fetch resolves a URL path, sends a GET from the page endpoint, waits for
 * the reply and reads the body from either the fast lane or string data.
 */
#include <gtest/gtest.h>

#include "foundation/job_manager.h"
#include "korrin/kr_api_root.h"
#include "korrin/kr_subpath_redirect.h"
#include "korrin/kr_transport.h"
#include "korrin/kr_wrap_resource.h"
#include "korrin/kr_wraps.h"
#include "tests/korrin/kr_test_endpoints.h"
#include "tests/support/temp_home.h"

namespace {

using namespace KR_2_2;

// A view serving the application wrap as "kr_content", with a page endpoint.
struct ContentView {
    // Members are initialised before the constructor body, which registers them and adds the
    // resource.
    CV::RefPtr<KrTransport> transport = CV::makeRef<KrTransport>();
    CV::RefPtr<KrApiRoot> root = CV::makeRef<KrApiRoot>("view2_local", "view2");
    CV::RefPtr<kr_test::PageEndpoint> page =
        CV::makeRef<kr_test::PageEndpoint>("view2", "view2_local");
    KrContentHandler content;

    ContentView() {
        transport->registerEndpoint(root);
        transport->registerEndpoint(page);
        root->addResource(CV::makeRef<KrWrapResource>("kr_content", TolvaAppWrap().createWrap()));
        // An empty prefix is redirected to the resource, and fetch expects every /content/ path to
        // resolve to it.
        content.addRedirect("", "kr_content", KrSubpathRedirect::kResource);
    }

    // Fetches a page URL path as the web view would: resolve, then an API GET.
    KrApiMessage fetch(const std::string& urlPath, std::string& body) {
        std::string apiPath;
        EXPECT_EQ(content.resolve(urlPath, apiPath), KrSubpathRedirect::kResource);
        page->clear();
        page->request(apiPath, "GET", "null", "1");
        auto got = page->waitFor(1);  // answered by a job on the default pool
        EXPECT_EQ(got.size(), 1u);
        KrApiMessage m;
        if (got.empty())
            return m;
        // The body comes from the fast lane when the reply uses one, otherwise from string data;
        // any other data leaves it empty.
        m.readText(got[0].text);
        body.clear();
        if (m.hasFastLane())
            m.readFastLane(transport->fastLane(), body, true);
        else if (m.data().IsString())
            body = m.data().GetString();
        return m;
    }
};

// The page must match the source file byte for byte. The type is read from the fast-lane entry
// when one carries the body. A doubled slash is still served, and scripts come with
// application/x-javascript.
TEST(KrWrapResource, ServesTheApplicationPageWithItsType) {
    ContentView v;
    std::string body;
    auto reply = v.fetch("/content/index.html", body);
    EXPECT_EQ(reply.errorCode(), 0);
    EXPECT_EQ(tolva::test::readFile(std::string(KR_TEST_SOURCE_DIR) + "/client/index.html"), body);
    const std::string type = reply.hasFastLane() ? reply.fastLane().mimeType : reply.mimeType();
    EXPECT_EQ(type, "text/html");
    reply = v.fetch("/content//index.html", body);
    EXPECT_EQ(reply.errorCode(), 0);
    EXPECT_FALSE(body.empty());
    reply = v.fetch("/content/assets/js/app.js", body);
    EXPECT_EQ(reply.hasFastLane() ? reply.fastLane().mimeType : reply.mimeType(),
              "application/x-javascript");
}

// Lookups are case-sensitive. A POST and a bare resource path both give 404, and a resource with
// no wrap gives 500. These errors are read right after the request, with no waiting.
TEST(KrWrapResource, MissesAreNotFoundAndOnlyGetIsServed) {
    ContentView v;
    std::string body;
    EXPECT_EQ(v.fetch("/content/Index.html", body).errorCode(), 404);
    EXPECT_EQ(v.fetch("/content/nothing/here.css", body).errorCode(), 404);
    v.page->clear();
    v.page->request("/kr_api/kr_content/index.html", "POST", "null", "2");
    EXPECT_EQ(v.page->messages().at(0).errorCode(), 404);
    v.page->clear();
    v.page->request("/kr_api/kr_content", "GET", "null", "3");
    EXPECT_EQ(v.page->messages().at(0).errorCode(), 404);
    v.root->addResource(CV::makeRef<KrWrapResource>("empty", nullptr));
    v.page->clear();
    v.page->request("/kr_api/empty/x", "GET", "null", "4");
    EXPECT_EQ(v.page->messages().at(0).errorCode(), 500);
}

// Calls serve directly with a one-item manifest whose type field is empty: the two bytes are sent,
// typed as text/html.
TEST(KrWrapResource, EmptyMimeTypeIsSentAsHtml) {
    static const unsigned char bytes[] = {'h', 'i'};
    KrWrap wrap;
    auto m = CV::makeRef<KrWrapManifest>();
    m->addItem({"asset_0", "", "x", ""});
    wrap.setManifest(m);
    wrap.addItem(CV::makeRef<KrWrapItem>("asset_0", bytes, 2));
    class W : public CV::MessageWriter {
      public:
        void setStatus(int c) override { status = c; }
        void write(const std::string& t) override { body += t; }
        bool isOpen() override { return true; }
        void finish() override {}
        std::string consumerId() override { return "t"; }
        void setContentType(const std::string& t) override { type = t; }
        int status = 0;
        std::string body, type;
    };
    auto w = CV::makeRef<W>();
    KrWrapResource::serve(wrap, w, "x");
    EXPECT_EQ(w->type, "text/html");
    EXPECT_EQ(w->body, "hi");
}

}  // namespace
