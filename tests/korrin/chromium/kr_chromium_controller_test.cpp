#include "korrin/kr_chromium_controller.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <algorithm>
#include <sstream>

#include <filesystem>

#include "foundation/asio.h"
#include "foundation/interface_store.h"
#include "foundation/url.h"
#include "resources/feature_flags.h"
#include "tests/korrin/chromium/kr_chromium_test_view.h"
#include "tests/korrin/kr_test_endpoints.h"

namespace {

using KR_2_2::KrChromiumController;
using kr_chromium_test::ChromiumView;
using Local = KrChromiumController::eLocalRequest;

const std::string kIndex = "http://localhost:8000/content/index.html";

TEST(KrChromiumController, EndpointIdIsAppendedToTheQuery) {
    struct Case {
        std::string url, id, expected;
    } cases[] = {
        {"http://localhost:8000/content/index.html", "main",
         "http://localhost:8000/content/index.html?krId=main"},
        {"http://localhost:8000/content/index.html?x=1", "main",
         "http://localhost:8000/content/index.html?x=1&krId=main"},
        {"http://localhost:8000/content/a.html#top", "main",
         "http://localhost:8000/content/a.html?krId=main#top"},
        {"http://localhost:8000/content/a.html", "a b/é&",
         "http://localhost:8000/content/a.html?krId=a%20b%2F%C3%A9%26"},
        {"http://localhost:8000/content/a.html", "", "http://localhost:8000/content/a.html"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KrChromiumController::withEndpointId(c.url, c.id), c.expected) << c.url;
}

TEST(KrChromiumController, LocalRequestsAreRecognised) {
    struct Case {
        std::string url;
        Local kind;
        std::string path;
    } cases[] = {
        {"http://localhost:8000/content/index.html", Local::kContent, "/content/index.html"},
        // The API's parameters travel along; content paths are files.
        {"http://localhost:8000/kr_api/media?name=a&mediaType=b", Local::kApi,
         "/kr_api/media?name=a&mediaType=b"},
        {"http://localhost:8000/content/index.html?v=2", Local::kContent, "/content/index.html"},
        {"http://LOCALHOST:8000/kr_api/", Local::kApi, "/kr_api/"},
        {"http:///kr_api/status", Local::kApi, "/kr_api/status"},  // empty host = localhost
        {"http://localhost:8000/other/x", Local::kNone, "/other/x"},
        {"http://localhost:8000/", Local::kNone, "/"},
        {"http://example.com/kr_api/x", Local::kNone, "/kr_api/x"},
    };
    for (const auto& c : cases) {
        std::string path;
        EXPECT_EQ(KrChromiumController::classifyLocal(c.url, path), c.kind) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
    std::string path;
    EXPECT_THROW(KrChromiumController::classifyLocal("localhost/kr_api", path), CV::UrlException);

    struct Method {
        const char* text;
        std::uint32_t value;
    } methods[] = {{"GET", 1},  {"POST", 3},  {"PUT", 4}, {"DELETE", 0},
                   {"HEAD", 2}, {"PATCH", 1}, {"", 1},    {"get", 1}};
    for (const auto& m : methods)
        EXPECT_EQ(KrChromiumController::methodValue(m.text), m.value) << m.text;

    struct Scheme {
        const char* url;
        bool browser;
    } schemes[] = {{"http://a/b", true},       {"https://a/b", true},
                   {"file:///tmp/x", true},    {"mailto:someone@x.org", false},
                   {"tlapp://open?x", false},  {"about:blank", true},
                   {"data:text/html,x", true}, {"tel:+123", false}};
    for (const auto& s : schemes)
        EXPECT_EQ(KrChromiumController::isBrowserScheme(s.url), s.browser) << s.url;
}

// The page gets its content and the API from the native side; everything else on localhost
// goes to the network (where nothing listens on port 8000).
TEST(KrChromiumController, ServesContentAndApiToItsOwnPage) {
    ChromiumView view;
    ASSERT_EQ(view.start(), "");
    auto apiReady = view.root()->whenApiReady();
    const std::string href = view.expectedHref(kIndex + "?x=1", true);
    EXPECT_EQ(href, kIndex + "?x=1&krId=view_local");
    ASSERT_EQ(view.load(kIndex + "?x=1"), "\"" + href + "\"");

    // The application page rendered from the program's wrap, with its scripts.
    EXPECT_EQ(view.eval("document.title"), "\"Tolva App\"");
    EXPECT_EQ(view.eval("typeof kr_bridge.sendMessage + ' ' + kr_bridge.browserEngine + ' ' + "
                        "kr_api.remoteId"),
              "\"function chromium view_local\"");
    // An application window: no browser context menu, no page zoom by keys or wheel.
    EXPECT_EQ(view.eval("[new MouseEvent('contextmenu', {bubbles: true, cancelable: true}), "
                        "new KeyboardEvent('keydown', {key: '+', ctrlKey: true, bubbles: true, "
                        "cancelable: true}), new WheelEvent('wheel', {ctrlKey: true, bubbles: "
                        "true, cancelable: true}), new KeyboardEvent('keydown', {key: 'a', "
                        "bubbles: true, cancelable: true})].map(e => { "
                        "document.body.dispatchEvent(e); return e.defaultPrevented; })"),
              "[true,true,true,false]");
    // The page's API script announced itself through the bridge to the view's root.
    EXPECT_TRUE(apiReady->waitFor(20000));
    EXPECT_TRUE(apiReady->isResolved());

    // A fetch of the API root from the page returns the root description.
    EXPECT_EQ(view.eval("fetch('/kr_api/').then(async r => r.status + ' ' + "
                        "r.headers.get('access-control-allow-origin') + ' ' + "
                        "(await r.json()).description)"),
              "\"200 * Tolva Korrin API Root\"");
    EXPECT_EQ(view.eval("fetch('/kr_api/no_such_part').then(r => r.status)"), "501");
    // POST bodies arrive whole (the notifier checks its body).
    EXPECT_EQ(view.eval("fetch('/kr_api/notifier', {method: 'POST', body: "
                        "JSON.stringify({type: 'kr.test', data: {s: 'é'.repeat(3000)}})})"
                        ".then(r => r.status)"),
              "200");
    EXPECT_EQ(view.eval("fetch('/kr_api/notifier', {method: 'POST', body: '{\"nope\":1}'})"
                        ".then(r => r.status)"),
              "400");
    // Not "content" or "kr_api": left to the browser, which finds nobody on port 8000.
    EXPECT_EQ(view.eval("fetch('/other/x').then(r => 'answered ' + r.status, e => 'network')"),
              "\"network\"");
    EXPECT_EQ(view.eval("fetch('/content/missing.html').then(r => r.status)"), "404");

    // Page console output reaches the view's logger with its text form.
    view.eval("console.log({a: [1, 'b']}, 'second'); console.log('plain'); 0");
    ASSERT_EQ(view.waitFor("0", "0"), "0");
    auto lines = view.console().lines();
    const auto found = [&](const std::string& prefix) {
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    };
    for (int i = 0; i < 50 && !(found("{\"a\":[1,\"b\"]} @") && found("plain @")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lines = view.console().lines();
    }
    EXPECT_TRUE(found("{\"a\":[1,\"b\"]} @")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(found("plain @")) << ::testing::PrintToString(lines);
}

// Every native part answers the framework's own test page as it expects.
TEST(KrChromiumController, ApiTestPagePasses) {
    // The feature flags come from the program's flag service (built-in defaults here).
    CV::registerFeatureFlagService(CV::InterfaceStore::instance(), "/nonexistent/flags.json");
    ChromiumView view;
    ASSERT_EQ(view.start(), "");
    view.onUi([&] {
        view.root()->addResource(CV::makeRef<KR_2_2::KrWrapResource>(
            "kr_test_content", KR_2_2::KrTestContent().createWrap()));
        view.controller()->addRedirect("kr_test_content", "kr_test_content",
                                       KR_2_2::KrSubpathRedirect::kResource);
    });
    view.load("http://localhost:8000/content/kr_test_content/test_page/api_test.html");
    ASSERT_EQ(view.waitFor("window.krApiTestDone === true", "true"), "true");
    EXPECT_EQ(view.eval("Object.entries(krApiTestResults).filter(([n, r]) => !r.pass)"
                        ".map(([n, r]) => n + ': ' + JSON.stringify(r.detail))"),
              "[]");
    EXPECT_EQ(view.eval("document.getElementById('summary').textContent.startsWith('all ')"),
              "true");
}

// Only documents at http://localhost:8000 may use the bridge and the API.
TEST(KrChromiumController, OtherOriginsCannotReachTheBridgeOrTheApi) {
    ChromiumView view;
    ASSERT_EQ(view.start(), "");
    auto probe = CV::makeRef<kr_test::RecordingEndpoint>("probe");
    KR_2_2::KrTransportHolder::get()->registerEndpoint(probe);
    const std::string sendToProbe =
        "krBridgeSend(JSON.stringify({kind: 'kr', toId: 'probe', msg: location.protocol})); 1";

    // Our own page reaches the probe (the positive control)...
    view.load(kIndex);
    EXPECT_EQ(view.eval(sendToProbe), "1");
    EXPECT_EQ(probe->waitFor(1).size(), 1u);

    // ...a page of another origin reaches neither the probe nor the API.
    const std::string other = "data:text/html,<title>elsewhere</title>";
    view.onUi([&] { view.controller()->navigate(other, false); });
    ASSERT_EQ(view.waitFor("document.title", "\"elsewhere\""), "\"elsewhere\"");
    EXPECT_EQ(view.eval(sendToProbe), "1");
    EXPECT_EQ(view.eval("fetch('http://localhost:8000/kr_api/').then(r => 'answered ' + "
                        "r.status, e => 'refused')"),
              "\"refused\"");
    // A round trip through our own page after that proves the probe's silence is real.
    view.load(kIndex);
    EXPECT_EQ(view.eval(sendToProbe), "1");
    auto got = probe->waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "http:");
    EXPECT_EQ(got[1].text, "http:");
    KR_2_2::KrTransportHolder::get()->unregisterEndpoint("probe");
}

// Links the browser does not handle go from the main page to the desktop's opener, once each
// (kr_chromium_links_test.cpp has the pages and links that may not).
TEST(KrChromiumController, NonWebLinksGoToTheDesktop) {
    ChromiumView view;
    const auto bin = view.home().path() / "bin";
    std::filesystem::create_directories(bin);
    const auto opened = view.home().path() / "opened.txt";
    tolva::test::writeFile(bin / "xdg-open",
                           "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    view.home().setEnv("PATH", bin.string() + ":" + std::getenv("PATH"));
    ASSERT_EQ(view.start(), "");
    view.load(kIndex);
    view.eval(
        "const a = document.createElement('a'); a.href = 'mailto:someone@example.org'; "
        "a.textContent = 'mail'; document.body.appendChild(a); a.click(); 1");
    view.eval("location.href = 'tlapp://product/open?id=1'; 1");
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text = tolva::test::readFile(opened);
        if (text.find("tlapp:") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // a second opening would show
    // Each link once; the openers run on their own, so they may write in either order.
    std::vector<std::string> lines;
    std::istringstream in(tolva::test::readFile(opened));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"mailto:someone@example.org",
                                               "tlapp://product/open?id=1"}));
    // The page itself stayed where it was.
    EXPECT_EQ(view.eval("location.pathname"), "\"/content/index.html\"");
}

TEST(KrChromiumController, CookiesOfThePage) {
    ChromiumView view;
    auto early = view.onUi([&] { return view.controller()->getCookies(kIndex); });
    EXPECT_EQ(early->error().message, "No webview loaded");
    ASSERT_EQ(view.start(), "");
    view.load(kIndex);
    view.eval("document.cookie = 'flavour=plum; path=/'; 1");
    auto cookies = view.onUi([&] { return view.controller()->getCookies(kIndex); });
    ASSERT_TRUE(cookies->waitFor(10000));
    ASSERT_TRUE(cookies->isResolved()) << cookies->error().message;
    ASSERT_EQ(cookies->value()->size(), 1u);
    EXPECT_EQ(cookies->value()->at(0).name, "flavour");
    EXPECT_EQ(cookies->value()->at(0).value, "plum");
    auto cleared = view.onUi([&] { return view.controller()->clearCookies(); });
    ASSERT_TRUE(cleared->waitFor(10000));
    EXPECT_TRUE(cleared->isResolved());
    auto after = view.onUi([&] { return view.controller()->getCookies(kIndex); });
    ASSERT_TRUE(after->waitFor(10000));
    EXPECT_TRUE(after->value()->empty());
}

TEST(KrChromiumController, InitializationFailuresCarryTheirTexts) {
    {
        ChromiumView view("v1", [](KR_2_2::KrViewAdapterOptions& o) {
            o.userFolder = KR_2_2::KrViewAdapterOptions::UserFolder::kCustom;
            o.customFolderName = "corvane_app";
        });
        tolva::test::writeFile(view.home().path() / "blocked", "x");
        view.home().setEnv("XDG_DATA_HOME", (view.home().path() / "blocked").string());
        EXPECT_EQ(view.start(), "Can not write to path");
    }
}

TEST(KrChromiumController, MissingBrowserIsALaunchError) {
    ChromiumView view;
    view.home().setEnv("TOLVA_CHROMIUM", "/nonexistent/chromium");
    const std::string error = view.start();
    EXPECT_EQ(error.rfind("Chromium init failed with error ", 0), 0u) << error;
    EXPECT_EQ(view.controller()->state(), KrChromiumController::eState::kFailed);
}

// The browser going away (the user closed its window) is reported once to the listener.
TEST(KrChromiumController, BrowserGoingAwayIsReported) {
    struct Listener : KR_2_2::KrViewAdapterListener {
        std::promise<void> closed;
        int count = 0;
        void onClosedByUser() override {
            if (++count == 1)
                closed.set_value();
        }
    } listener;
    ChromiumView view;
    view.onUi([&] { view.controller()->setListener(&listener); });
    ASSERT_EQ(view.start(), "");
    view.load(kIndex);
    ::kill(view.controller()->browserPid(), SIGTERM);
    EXPECT_EQ(listener.closed.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    view.onUi([&] {
        EXPECT_EQ(view.controller()->state(), KrChromiumController::eState::kClosed);
        view.controller()->setListener(nullptr);
    });
    EXPECT_EQ(listener.count, 1);
}

}  // namespace

namespace {

TEST(KrChromiumController, BridgePayloadsAreReadStrictly) {
    using Kind = KR_2_2::KrBridgePayload::eKind;
    auto kr = KrChromiumController::readBridgePayload(
        R"({"kind":"kr","toId":"main_local","msg":"{\"path\":\"/kr_api/\"}"})");
    ASSERT_TRUE(kr);
    EXPECT_EQ(kr->kind, Kind::kKr);
    EXPECT_EQ(kr->toId, "main_local");
    EXPECT_EQ(kr->text, "{\"path\":\"/kr_api/\"}");
    auto console = KrChromiumController::readBridgePayload(
        R"({"kind":"console","message":"hi","file":"a.js","line":7})");
    ASSERT_TRUE(console);
    EXPECT_EQ(console->text + " " + console->file + ":" + std::to_string(console->line),
              "hi a.js:7");
    auto resize = KrChromiumController::readBridgePayload(
        R"({"kind":"view","name":"resize","value":[1200,800]})");
    ASSERT_TRUE(resize);
    EXPECT_EQ(resize->width * 10000 + resize->height, 12000800);
    for (const char* bad : {"", "[]", "{\"kind\":\"kr\",\"msg\":\"x\"}",
                            "{\"kind\":\"kr\",\"toId\":\"a\",\"msg\":{}}",
                            "{\"kind\":\"view\",\"name\":\"focus\",\"value\":1}",
                            "{\"kind\":\"view\",\"name\":\"resize\",\"value\":[1]}",
                            "{\"kind\":\"open\"}", "{\"kind\":\"other\"}", "{\"to\":\"a\"}"})
        EXPECT_FALSE(KrChromiumController::readBridgePayload(bad)) << bad;
}

}  // namespace

namespace {

// The view hears when its page starts loading a new document (its API root then forgets the
// old page's components) and when the page gains or loses the focus.
TEST(KrChromiumController, NavigationStartAndFocusReachTheListener) {
    struct Listener : KR_2_2::KrViewAdapterListener {
        std::mutex lock;
        std::vector<std::string> seen;
        void onNavigationStarting(const std::string& url) override {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back("navigate " + url);
        }
        void onControlFocus(bool focused) override {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(focused ? "focus" : "blur");
        }
        bool has(const std::string& what) {
            std::lock_guard<std::mutex> g(lock);
            return std::find(seen.begin(), seen.end(), what) != seen.end();
        }
    } listener;
    ChromiumView view;
    view.onUi([&] { view.controller()->setListener(&listener); });
    ASSERT_EQ(view.start(), "");
    const std::string href = view.expectedHref(kIndex, true);
    view.load(kIndex);
    view.eval(
        "window.dispatchEvent(new FocusEvent('blur')); "
        "window.dispatchEvent(new FocusEvent('focus')); 1");
    for (int i = 0; i < 100 && !(listener.has("navigate " + href) && listener.has("focus")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(listener.has("navigate " + href)) << ::testing::PrintToString(listener.seen);
    EXPECT_TRUE(listener.has("blur"));
    EXPECT_TRUE(listener.has("focus"));
    // The page learnt its control's focus too.
    EXPECT_EQ(view.waitFor("kr_bridge.viewState('controlFocus')", "true"), "true");
    view.onUi([&] { view.controller()->setListener(nullptr); });
}

}  // namespace

namespace {

// With developer tools off, the page keeps the keys that would open them (F12, ctrl+shift+I, J,
// C) from the browser, which acts only on keys a page leaves alone; with them on, the keys
// pass. One browser per test process, so one case per test.
std::string pressDeveloperToolKeys(bool toolsOn) {
    ChromiumView view("view",
                      [toolsOn](KR_2_2::KrViewAdapterOptions& o) { o.devToolsEnabled = toolsOn; });
    if (view.start() != "")
        return "no browser";
    view.load(kIndex);
    return view.eval(
        "['F12', 'I', 'J', 'C', 'K'].map(k => { const e = new KeyboardEvent('keydown', {key: k, "
        "ctrlKey: k !== 'F12', shiftKey: k !== 'F12', bubbles: true, cancelable: true}); "
        "document.body.dispatchEvent(e); return e.defaultPrevented; })");
}

TEST(KrChromiumController, DeveloperToolKeysAreKeptWhenToolsAreOff) {
    EXPECT_EQ(pressDeveloperToolKeys(false), "[true,true,true,true,false]");
}

TEST(KrChromiumController, DeveloperToolKeysPassWhenToolsAreOn) {
    EXPECT_EQ(pressDeveloperToolKeys(true), "[false,false,false,false,false]");
}

}  // namespace
