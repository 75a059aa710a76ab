/*
 * Tests KrView, which on the UI thread builds a view adapter through its config's factory and
 * registers an API root under the view id plus _local. It also sets up content redirects, wraps,
 * fonts, console logging, dev tools and an API browser. Each test runs views on a UiThread, with
 * an AdapterRecorder recording what each adapter is given and asked. ProcessPage then acts as the
 * page: paths are resolved with the adapter's content rules, and API requests are sent to the root
 * and their replies read back. Views are made and destroyed inside ui.run, and destroying one
 * unregisters its root.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/logger.h"
#include "korrin/kr_api_root.h"
#include "korrin/kr_view.h"
#include "korrin/kr_wrap.h"
#include "korrin/kr_wrap_resource.h"
#include "tests/korrin/kr_view_test_support.h"
#include "tests/support/temp_home.h"

namespace {

using namespace KR_2_2;
using kr_test::AdapterRecord;
using kr_test::AdapterRecorder;
using kr_test::ProcessPage;
using kr_test::UiThread;
using kr_test::viewConfig;

// True while an endpoint with this id is registered on the shared transport that the views use.
bool registered(const std::string& id) {
    return KrTransportHolder::get()->hasEndpoint(id);
}

// A wrap with one item, index.html, whose text is `page` (kept alive by the caller).
CV::RefPtr<KrWrap> oneItemWrap(const std::string& page) {
    // The manifest maps item asset_0 to index.html as text/html. The item points into page's
    // bytes, so page must outlive the wrap.
    auto wrap = CV::makeRef<KrWrap>();
    auto manifest = CV::makeRef<KrWrapManifest>();
    manifest->addItem({"asset_0", "", "index.html", "text/html"});
    wrap->setManifest(manifest);
    wrap->addItem(CV::makeRef<KrWrapItem>(
        "asset_0", reinterpret_cast<const unsigned char*>(page.data()), page.size()));
    return wrap;
}

// Fetches a page URL path the way the web view does: resolve it with the view's content
// rules, then send the API GET from the page and wait for the reply. Returns the reply
// status and sets body.
int fetch(const AdapterRecord& record, ProcessPage& page, const std::string& urlPath,
          std::string& body, std::string* apiPath = nullptr) {
    std::string path;
    // The view's content rules are held in the adapter record, as they were given to the adapter.
    const auto kind =
        record.read([&](const AdapterRecord& r) { return r.content.resolve(urlPath, path); });
    if (apiPath)
        *apiPath = path;
    // -1 marks a path that resolves to a folder or to nothing, which no API request can fetch.
    if (kind != KrSubpathRedirect::kResource)
        return -1;
    // Earlier messages are cleared so that waitFor(1) waits for this request's reply.
    page->clear();
    // A non-empty tag makes the request ask for a reply, sent back on the router path.
    page->request(path, "GET", "null", "f1");
    auto got = page->waitFor(1);
    // -2 marks a missing reply.
    if (got.size() != 1)
        return -2;
    KrApiMessage m;
    m.readText(got[0].text);
    body = kr_test::replyBody(m);
    // errorCode carries the reply status: 0 on success, 404 for a name missing from the wrap.
    return m.errorCode();
}

// A request from the page to its root; returns the reply (waits for it).
KrApiMessage ask(ProcessPage& page, const std::string& path, const std::string& method,
                 const std::string& data = "null") {
    page->clear();
    page->request(path, method, data, "t1");
    auto got = page->waitFor(1);
    KrApiMessage m;
    // A missing reply fails the test but still returns a message, with error code -1, so callers
    // can carry on.
    if (got.empty()) {
        ADD_FAILURE() << "no reply to " << method << " " << path;
        m.setErrorCode(-1);
    } else {
        m.readText(got[0].text);
    }
    return m;
}

TEST(KrView, TwoViewsRegisterTheirRootsUnderLocalIdsAndTheirPagesUseTheViewIds) {
    UiThread ui;
    AdapterRecorder recorder;
    auto mainConfig = viewConfig("main", recorder, ui);
    mainConfig.initialState = R"({"window":"main"})";
    auto loginConfig = viewConfig("login", recorder, ui);
    loginConfig.initialState = R"({"window":"login"})";
    // Both views are made on the UI thread, and each registers its API root as its id plus _local.
    auto views = ui.run([&] {
        return std::make_pair(std::make_unique<KrView>(mainConfig),
                              std::make_unique<KrView>(loginConfig));
    });
    EXPECT_TRUE(registered("main_local"));
    EXPECT_TRUE(registered("login_local"));
    EXPECT_FALSE(registered("main"));  // the page's own endpoint is the web view's to register

    const std::pair<const char*, KrView*> table[] = {{"main", views.first.get()},
                                                     {"login", views.second.get()}};
    for (const auto& entry : table) {
        const std::string id = entry.first;  // clang 14 cannot capture structured bindings
        KrView* view = entry.second;
        SCOPED_TRACE(id);
        auto record = recorder.find(id);
        ASSERT_TRUE(record);
        record->read([&](const AdapterRecord& r) {
            EXPECT_EQ(r.setup.viewId, id);
            // The adapter is told both ids: the page's own id and its root's id.
            EXPECT_EQ(r.setup.apiRootId, id + "_local");
            EXPECT_EQ(r.setup.jobs, &ui.jm);
            EXPECT_TRUE(r.initialized);
            // The view itself listens to its adapter.
            EXPECT_EQ(r.listener, view);
            return 0;
        });
        EXPECT_EQ(view->apiRoot()->id(), id + "_local");
        // The root's remote id is the page endpoint that it answers.
        EXPECT_EQ(view->apiRoot()->remoteId(), id);
        EXPECT_TRUE(view->ready()->isResolved());
        // The page with the view's id reaches its own root and its initial state.
        ProcessPage page(id, id + "_local");
        auto reply = ask(page, "/kr_api/init_state", "GET");
        EXPECT_EQ(reply.errorCode(), 0);
        // The root serves the config's initialState as the reply body.
        EXPECT_EQ(CV::json::getString(CV::json::parse(kr_test::replyBody(reply)), "window"), id);
    }

    // Destroying a view unregisters only its own root and destroys its adapter.
    ui.run([&] { views.first.reset(); });
    EXPECT_FALSE(registered("main_local"));
    EXPECT_TRUE(registered("login_local"));
    EXPECT_TRUE(recorder.find("main")->read([](const AdapterRecord& r) { return r.destroyed; }));
    ui.run([&] { views.second.reset(); });
    EXPECT_FALSE(registered("login_local"));
}

TEST(KrView, UnusableConfigurationsAreRefusedWithTheFixedText) {
    UiThread ui;
    AdapterRecorder recorder;
    struct Case {
        const char* name;
        std::function<void(KrView::Config&)> change;
    };
    // Each case breaks the config in one way. Every case must throw the same runtime_error and
    // leave no root registered.
    const Case cases[] = {
        {"empty id", [](KrView::Config& c) { c.id.clear(); }},
        {"broadcast id", [](KrView::Config& c) { c.id = "broadcast"; }},
        {"initial state array", [](KrView::Config& c) { c.initialState = "[1]"; }},
        {"initial state broken", [](KrView::Config& c) { c.initialState = "{\"a\":"; }},
        {"no adapter made",
         [](KrView::Config& c) {
             // A factory that returns no adapter is refused just like a bad id.
             c.adapterFactory = [](const KrViewAdapterSetup&) {
                 return std::unique_ptr<KrViewAdapter>();
             };
         }},
        {"callback clears the id",
         [](KrView::Config& c) { c.configure = [](KrView::Config& own) { own.id.clear(); }; }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto config = viewConfig("bad_view", recorder, ui);
        tc.change(config);
        try {
            // The view is made on the UI thread, and the exception comes back through ui.run to
            // this thread.
            ui.run([&] { return std::make_unique<KrView>(config); });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid Kr Configuration");
        }
        EXPECT_FALSE(registered("bad_view_local"));
    }
    // The callback runs on the view's copy before anything is made from it.
    auto config = viewConfig("", recorder, ui);
    config.configure = [](KrView::Config& own) {
        own.id = "configured";
        // Adapter options changed in the callback reach the adapter's setup.
        own.adapter.title = "From the callback";
    };
    auto view = ui.run([&] { return std::make_unique<KrView>(config); });
    EXPECT_EQ(view->id(), "configured");
    EXPECT_TRUE(registered("configured_local"));
    EXPECT_EQ(recorder.find("configured")->read([](const AdapterRecord& r) {
        return r.setup.options.title;
    }),
              "From the callback");
    ui.run([&] { view.reset(); });
}

TEST(KrView, NavigationsGoToTheAdapterWithTheKrIdFlag) {
    UiThread ui;
    AdapterRecorder recorder;
    auto view = ui.run([&] { return std::make_unique<KrView>(viewConfig("nav", recorder, ui)); });
    struct Case {
        std::function<void(KrView&)> call;
        const char* url;
    };
    // loadContent puts the path under the content URL, and loadTestPage picks a test page by
    // number. 0 and 8 both give index.html, and 2 adds a start query.
    const Case cases[] = {
        {[](KrView& v) { v.loadUrl("https://example.org/a?b=1"); }, "https://example.org/a?b=1"},
        {[](KrView& v) { v.loadContent("index.html"); },
         "http://localhost:8000/content/index.html"},
        {[](KrView& v) { v.loadContent("sub/page.html"); },
         "http://localhost:8000/content/sub/page.html"},
        {[](KrView& v) { v.loadTestPage(4); },
         "http://localhost:8000/content/kr_test_content/test_page/api_test.html"},
        {[](KrView& v) { v.loadTestPage(2); },
         "http://localhost:8000/content/kr_test_content/test_page/animate2.html?start=true"},
        {[](KrView& v) { v.loadTestPage(7); },
         "http://localhost:8000/content/kr_test_content/test_page/edit_test.html"},
        {[](KrView& v) { v.loadTestPage(0); },
         "http://localhost:8000/content/kr_test_content/test_page/index.html"},
        {[](KrView& v) { v.loadTestPage(8); },
         "http://localhost:8000/content/kr_test_content/test_page/index.html"},
    };
    auto record = recorder.find("nav");
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.url);
        ui.run([&] { tc.call(*view); });
        // The second value of each recorded navigation is the Kr id flag, which is set on every
        // navigation here.
        auto last = record->read([](const AdapterRecord& r) { return r.navigations.back(); });
        EXPECT_EQ(last.first, tc.url);
        EXPECT_TRUE(last.second);
    }
    // Each call made exactly one navigation.
    EXPECT_EQ(record->read([](const AdapterRecord& r) { return r.navigations.size(); }),
              std::size(cases));

    // The test content was installed once and its pages are served from the test wrap.
    EXPECT_TRUE(view->testContentInstalled());
    // Loading several test pages added the test content redirect only once.
    EXPECT_EQ(record->read([](const AdapterRecord& r) { return r.redirectCalls.size(); }), 1u);
    ProcessPage page("nav", "nav_local");
    std::string body, apiPath;
    EXPECT_EQ(
        fetch(*record, page, "/content/kr_test_content/test_page/api_test.html", body, &apiPath),
        0);
    // The kr_test_content prefix maps to the API resource of the same name.
    EXPECT_EQ(apiPath, "/kr_api/kr_test_content/test_page/api_test.html");
    EXPECT_EQ(body, tolva::test::readFile(std::string(KR_TEST_SOURCE_DIR) +
                                          "/korrin/test_content/test_page/api_test.html"));

    // A closed view navigates no more.
    ui.run([&] {
        // After close, loadContent is ignored, and the adapter has been closed once.
        view->close();
        view->loadContent("index.html");
    });
    EXPECT_EQ(record->read([](const AdapterRecord& r) { return r.navigations.size(); }),
              std::size(cases));
    EXPECT_EQ(record->read([](const AdapterRecord& r) { return r.closeCalls; }), 1);
    ui.run([&] { view.reset(); });
    // Destroying the closed view does not close the adapter again.
    EXPECT_EQ(record->read([](const AdapterRecord& r) { return r.closeCalls; }), 1);
}

TEST(KrView, SettingAContentWrapTwiceReplacesTheResourceAndKeepsOneRedirect) {
    UiThread ui;
    AdapterRecorder recorder;
    const std::string first = "<p>first</p>", second = "<p>second</p>";
    auto wrapA = oneItemWrap(first);
    auto wrapB = oneItemWrap(second);
    auto view =
        ui.run([&] { return std::make_unique<KrView>(viewConfig("content", recorder, ui)); });
    auto record = recorder.find("content");
    ProcessPage page("content", "content_local");
    std::string body;

    // setContentWrap returns true when the wrap was installed.
    EXPECT_TRUE(ui.run([&] { return view->setContentWrap(wrapA); }));
    EXPECT_EQ(fetch(*record, page, "/content/index.html", body), 0);
    EXPECT_EQ(body, first);

    EXPECT_TRUE(ui.run([&] { return view->setContentWrap(wrapB); }));
    // There is still one redirect, from the empty prefix to kr_content, and no second entry.
    record->read([](const AdapterRecord& r) {
        EXPECT_EQ(r.content.redirects().size(), 1u);
        EXPECT_TRUE(r.content.redirects()[0]->prefix().empty());
        EXPECT_EQ(r.content.redirects()[0]->target(), "kr_content");
        EXPECT_EQ(r.content.redirects()[0]->kind(), KrSubpathRedirect::kResource);
        return 0;
    });
    // The kr_content child now serves wrapB, so the same URL yields the second page.
    auto served = std::dynamic_pointer_cast<KrWrapResource>(view->apiRoot()->child("kr_content"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->wrap(), wrapB);
    std::string apiPath;
    EXPECT_EQ(fetch(*record, page, "/content/index.html", body, &apiPath), 0);
    EXPECT_EQ(apiPath, "/kr_api/kr_content/index.html");
    EXPECT_EQ(body, second);
    // A name that is not in the wrap's manifest is answered 404.
    EXPECT_EQ(fetch(*record, page, "/content/missing.html", body), 404);

    // A null wrap is refused.
    EXPECT_FALSE(ui.run([&] { return view->setContentWrap(nullptr); }));
    auto noRoot = viewConfig("content_noroot", recorder, ui);
    // Without an API root, no _local id is registered and the adapter gets an empty root id. Wraps
    // and fonts then cannot be installed.
    noRoot.hasApiRoot = false;
    auto bare = ui.run([&] { return std::make_unique<KrView>(noRoot); });
    EXPECT_FALSE(bare->apiRoot());
    EXPECT_FALSE(registered("content_noroot_local"));
    EXPECT_TRUE(recorder.find("content_noroot")->read([](const AdapterRecord& r) {
        return r.setup.apiRootId.empty();
    }));
    EXPECT_FALSE(ui.run([&] { return bare->setContentWrap(wrapA); }));
    EXPECT_FALSE(ui.run([&] { return bare->installFonts(); }));
    // Views are destroyed on the UI thread, just as they were made there.
    ui.run([&] {
        bare.reset();
        view.reset();
    });
}

TEST(KrView, FontsAreServedAsFontsAndReachableFromTheContentPages) {
    UiThread ui;
    AdapterRecorder recorder;
    const std::string page1 = "<link rel=\"stylesheet\" href=\"fonts/kr-fonts.css\">";
    auto wrap = oneItemWrap(page1);
    auto view =
        ui.run([&] { return std::make_unique<KrView>(viewConfig("fonts_view", recorder, ui)); });
    ui.run([&] {
        view->setContentWrap(wrap);
        return view->installFonts();
    });
    auto record = recorder.find("fonts_view");
    ProcessPage page("fonts_view", "fonts_view_local");
    std::string body, apiPath;
    // The fonts prefix is longer than the empty content prefix, so paths under fonts/ go to the
    // fonts resource.
    EXPECT_EQ(fetch(*record, page, "/content/fonts/kr-fonts.css", body, &apiPath), 0);
    EXPECT_EQ(apiPath, "/kr_api/fonts/kr-fonts.css");
    EXPECT_EQ(body, tolva::test::readFile(std::string(KR_TEST_SOURCE_DIR) +
                                          "/korrin/fonts/kr-fonts.css"));
    // The content wrap still serves index.html alongside the fonts.
    EXPECT_EQ(fetch(*record, page, "/content/index.html", body), 0);
    EXPECT_EQ(body, page1);
    ui.run([&] { view.reset(); });
}

TEST(KrView, ConsoleLinesGoToTheUiChannelAndCreationIsLogged) {
    tolva::test::TempHome home;
    const auto logFile = home.path() / "run.log";
    // Logging goes to a file in the temporary home so its lines can be searched afterwards.
    CV::Logger::instance().setDefaultPath(logFile.string());
    {
        UiThread ui;
        AdapterRecorder recorder;
        auto quiet = viewConfig("quiet_view", recorder, ui);
        // With logConsole false, the adapter gets no console logger.
        quiet.logConsole = false;
        auto views = ui.run([&] {
            return std::make_pair(
                std::make_unique<KrView>(viewConfig("console_view", recorder, ui)),
                std::make_unique<KrView>(quiet));
        });
        auto logger =
            recorder.find("console_view")->read([](const AdapterRecord& r) { return r.logger; });
        ASSERT_TRUE(logger);
        // The adapter's console logger is the view's own logger.
        EXPECT_EQ(logger, views.first->consoleLogger());
        EXPECT_FALSE(
            recorder.find("quiet_view")->read([](const AdapterRecord& r) { return r.logger; }));
        EXPECT_FALSE(views.second->consoleLogger());
        // A console line from the page, with its source file and line number.
        logger->log(R"({"a":1})", "app.js", 12);
        // The views are destroyed on the UI thread before the scope ends and the log is read.
        ui.run([&] { views = {}; });
    }
    // The default path is reset so that later tests do not log into this test's file.
    CV::Logger::instance().setDefaultPath("");
    const std::string log = tolva::test::readFile(logFile);
    // Console lines are written on the UI channel as file:line followed by the text.
    EXPECT_NE(log.find("UI: app.js:12 {\"a\":1}"), std::string::npos) << log;
    // View creation is also logged on the KrView channel.
    EXPECT_NE(log.find("KrView: KrView created in mode recording"), std::string::npos) << log;
}

TEST(KrView, DevToolsAndApiBrowserPartsWorkFromThePageOnTheUiThread) {
    UiThread ui;
    AdapterRecorder recorder;
    auto view =
        ui.run([&] { return std::make_unique<KrView>(viewConfig("browsed", recorder, ui)); });
    auto record = recorder.find("browsed");
    ProcessPage page("browsed", "browsed_local");

    // The POST is answered at once, but dev tools open on the UI thread, so the thread is drained
    // before the check.
    EXPECT_EQ(ask(page, "/kr_api/devTools", "POST").errorCode(), 0);
    ui.drain();
    EXPECT_EQ(record->read([](const AdapterRecord& r) { return r.devToolsOpened; }), 1);

    EXPECT_EQ(ask(page, "/kr_api/apiBrowser", "POST").errorCode(), 0);
    ui.drain();
    // Opening the API browser makes a second adapter, and the browser's own root is registered.
    ASSERT_EQ(recorder.count(), 2u);
    auto browser = recorder.find("browsed_api_browser");
    ASSERT_TRUE(browser);
    ASSERT_TRUE(view->apiBrowser());
    EXPECT_TRUE(registered("browsed_api_browser_local"));
    // Its browser needs a profile folder that the opener's browser does not hold.
    browser->read([](const AdapterRecord& r) {
        EXPECT_EQ(r.setup.options.userFolder, KrViewAdapterOptions::UserFolder::kCustom);
        EXPECT_EQ(r.setup.options.customFolderName, "TolvaKorrinApiBrowser");
        return 0;
    });
    // The browser opens on its content index page.
    EXPECT_EQ(browser->read([](const AdapterRecord& r) { return r.navigations; }),
              (std::vector<std::pair<std::string, bool>>{
                  {"http://localhost:8000/content/index.html", true}}));

    // The browser's page shows the browsed root's map, read live from its "api_map" part.
    ProcessPage browserPage("browsed_api_browser", "browsed_api_browser_local");
    std::string html;
    EXPECT_EQ(fetch(*browser, browserPage, "/content/index.html", html), 0);
    // The browser's index page loads the map from /kr_api/api_map.
    EXPECT_NE(html.find("/kr_api/api_map"), std::string::npos);
    auto reply = ask(browserPage, "/kr_api/api_map", "GET");
    EXPECT_EQ(reply.errorCode(), 0);
    auto map = CV::json::parse(kr_test::replyBody(reply));
    EXPECT_EQ(CV::json::getString(map, "name"), "kr_api");
    std::vector<std::string> paths;
    for (const auto& p : CV::json::getArray(map, "paths").GetArray())
        paths.push_back(p.GetString());
    // Each of these parts of the browsed root must appear among the listed paths.
    for (const char* part : {"devTools", "apiBrowser", "init_state", "router", "handler_map"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), part), paths.end()) << part;

    // A second request brings the open browser forward instead of opening another.
    ask(page, "/kr_api/apiBrowser", "POST");
    ui.drain();
    EXPECT_EQ(recorder.count(), 2u);
    // The browser is brought to the front once, and no third adapter is made.
    EXPECT_EQ(browser->read([](const AdapterRecord& r) { return r.broughtToFront; }), 1);

    // The user closes the browser window: the opener lets the view go.
    ui.run([&] {
        auto* listener = browser->read([](const AdapterRecord& r) { return r.listener; });
        // The browser's listener is told that the user closed it, as its web view would report.
        listener->onClosedByUser();
    });
    ui.drain();
    EXPECT_FALSE(view->apiBrowser());
    EXPECT_FALSE(registered("browsed_api_browser_local"));
    EXPECT_TRUE(browser->read([](const AdapterRecord& r) { return r.destroyed; }));
    // Closed by the user, the browser adapter is destroyed without a close call from the opener.
    EXPECT_EQ(browser->read([](const AdapterRecord& r) { return r.closeCalls; }), 0);

    // The parts of a view that has gone do nothing.
    auto root = view->apiRoot();
    ui.run([&] { view.reset(); });
    EXPECT_EQ(record->read([](const AdapterRecord& r) { return r.closeCalls; }), 1);
    EXPECT_FALSE(registered("browsed_local"));
    // The root is kept after its view is destroyed and registered on a new transport with a page,
    // to show that its parts no longer reach the view.
    auto transport = CV::makeRef<KrTransport>();
    auto orphanPage = CV::makeRef<kr_test::PageEndpoint>("browsed", "browsed_local");
    transport->registerEndpoint(root);
    transport->registerEndpoint(orphanPage);
    orphanPage->request("/kr_api/devTools", "POST", "null", "9");
    ASSERT_EQ(orphanPage->waitFor(1).size(), 1u);
    // The request is still answered with success, but no further dev tools opening is recorded.
    EXPECT_EQ(orphanPage->messages()[0].errorCode(), 0);
    ui.drain();
    EXPECT_EQ(record->read([](const AdapterRecord& r) { return r.devToolsOpened; }), 1);
}

TEST(KrView, NavigationStartingRejectsWaitingComponentsAndReachesTheOwner) {
    struct Owner : KrViewAdapterListener {
        std::vector<std::string> urls;
        std::vector<std::pair<int, int>> sizes;
        std::vector<bool> focus;
        void onNavigationStarting(const std::string& url) override { urls.push_back(url); }
        void onResized(int w, int h) override { sizes.emplace_back(w, h); }
        void onControlFocus(bool f) override { focus.push_back(f); }
    } owner;
    UiThread ui;
    AdapterRecorder recorder;
    auto view = ui.run(
        [&] { return std::make_unique<KrView>(viewConfig("owned_view", recorder, ui), &owner); });
    // Taken before the navigation so that the rejection can be observed.
    auto ready = view->apiRoot()->whenApiReady();
    auto record = recorder.find("owned_view");
    ui.run([&] {
        auto* l = record->read([](const AdapterRecord& r) { return r.listener; });
        // These listener calls are passed on to the owner given to the KrView constructor.
        l->onNavigationStarting("http://localhost:8000/content/next.html");
        l->onResized(640, 480);
        l->onControlFocus(true);
    });
    // A new navigation rejects the pending API-ready promise with this message.
    EXPECT_TRUE(ready->isRejected());
    EXPECT_EQ(ready->error().message, "New url loading");
    EXPECT_EQ(owner.urls, std::vector<std::string>{"http://localhost:8000/content/next.html"});
    EXPECT_EQ(owner.sizes, (std::vector<std::pair<int, int>>{{640, 480}}));
    EXPECT_EQ(owner.focus, std::vector<bool>{true});
    ui.run([&] { view.reset(); });
}

TEST(KrView, ASecondViewWithTheSameIdTakesOverTheRootAndKeepsIt) {
    UiThread ui;
    AdapterRecorder recorder;
    auto older =
        ui.run([&] { return std::make_unique<KrView>(viewConfig("twice", recorder, ui)); });
    auto newer =
        ui.run([&] { return std::make_unique<KrView>(viewConfig("twice", recorder, ui)); });
    // The second view with the same id takes over the _local registration, and the first root is
    // detached.
    EXPECT_FALSE(older->apiRoot()->transport());
    EXPECT_TRUE(newer->apiRoot()->transport());
    ui.run([&] { older.reset(); });
    // Destroying the older view leaves the newer view's registration in place.
    EXPECT_TRUE(registered("twice_local"));
    ProcessPage page("twice", "twice_local");
    // The remaining root still answers a GET on the root path.
    EXPECT_EQ(ask(page, "/kr_api/", "GET").errorCode(), 0);
    ui.run([&] { newer.reset(); });
    EXPECT_FALSE(registered("twice_local"));
}

}  // namespace
