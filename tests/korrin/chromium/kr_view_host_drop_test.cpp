// Dropped files and hosted views on a real headless Chromium: a drag of real files through the
// browser's input reaches the "dragdrop" resource with their paths; without drops accepted a
// file drop is refused; a hosted view opens in a page of its own, in its own cookie store,
// placed over the main window, and never reaches the API.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/json.h"
#include "korrin/kr_chromium_controller.h"
#include "korrin/kr_native_view_host.h"
#include "resources/drag_drop_resource.h"
#include "tests/korrin/chromium/kr_chromium_test_view.h"
#include "tests/korrin/kr_devtools_call.h"

namespace {

using kr_chromium_test::ChromiumView;
namespace json = CV::json;

const std::string kIndex = "http://localhost:8000/content/index.html";

// Hands the controller's drag reports to the resource, as a view does.
class DropForwarder : public KR_2_2::KrViewAdapterListener {
  public:
    explicit DropForwarder(CV::RefPtr<CV::DragDropResource> r) : r_(std::move(r)) {}
    void onDragEntered() override {
        ++entered;
        r_->onDragEntered();
    }
    void onDropStarted() override {
        ++dropped;
        r_->onDropStarted();
    }
    void onFilesDropped(const std::vector<std::string>& paths) override {
        r_->onFilesDropped(paths);
    }
    std::atomic<int> entered{0};
    std::atomic<int> dropped{0};

  private:
    CV::RefPtr<CV::DragDropResource> r_;
};

std::string quoted(const std::string& text) {
    json::Document d;
    return json::write(json::text(text, d.GetAllocator()));
}

// A drag of the files from outside the page onto it, through the browser's input.
void dragFiles(ChromiumView& view, const std::vector<std::string>& files, bool drop) {
    std::string list;
    for (const auto& f : files)
        list += (list.empty() ? "" : ",") + quoted(f);
    const std::string data =
        "\"data\":{\"items\":[],\"files\":[" + list + "],\"dragOperationsMask\":1}";
    auto* c = view.controller();
    std::vector<const char*> types = {"dragEnter", "dragOver"};
    if (drop)
        types.push_back("drop");
    for (const char* type : types) {
        auto [ok, text] = kr_test::devToolsCall(
            *c->devToolsClient(), "Input.dispatchDragEvent",
            std::string("{\"type\":\"") + type + "\",\"x\":40,\"y\":40," + data + "}",
            c->mainSessionId());
        EXPECT_TRUE(ok) << type << ": " << text;
    }
}

std::vector<std::string> makeFiles(ChromiumView& view) {
    const std::filesystem::path dir = view.home().path() / "Drop here";
    std::filesystem::create_directories(dir);
    std::vector<std::string> files = {(dir / "first file.txt").string(),
                                      (dir / "zweite \xC3\xA9.pdf").string()};
    for (const auto& f : files)
        std::ofstream(f) << "content of " << f;
    return files;
}

// The page asks for the paths in its own drop handler, as the application's page does.
constexpr const char* kPageDropHandler =
    "window.__asked = []; window.addEventListener('drop', () => { "
    "fetch('/kr_api/dragdrop').then(r => r.json()).then(j => window.__asked.push(j)); }); 0";

TEST(KrChromiumDrops, DroppedFilesReachTheResourceWithTheirPaths) {
    ChromiumView view("drops", [](KR_2_2::KrViewAdapterOptions& o) { o.acceptDrops = true; });
    auto resource = CV::makeRef<CV::DragDropResource>();
    view.root()->addResource(resource);
    DropForwarder forwarder(resource);
    view.onUi([&] { view.controller()->setListener(&forwarder); });
    ASSERT_EQ(view.start(), "");
    const std::string href = view.load(kIndex);
    ASSERT_EQ(href, "\"" + view.expectedHref(kIndex, true) + "\"");
    const auto files = makeFiles(view);

    EXPECT_EQ(view.eval("fetch('/kr_api/dragdrop').then(r => r.text())"),
              quoted(R"({"filePaths":[]})"));
    ASSERT_EQ(view.eval(kPageDropHandler), "0");
    dragFiles(view, files, true);
    const std::string expected =
        "[{\"filePaths\":[" + quoted(files[0]) + "," + quoted(files[1]) + "]}]";
    EXPECT_EQ(view.waitFor("window.__asked", expected), expected);
    // The page stayed where it was (a browser would have opened the file) and saw no path.
    EXPECT_EQ(view.eval("location.href"), href);
    EXPECT_EQ(view.eval("JSON.stringify(window.__krDrop.files.map(f => f.name))"),
              quoted(R"(["first file.txt","zweite é.pdf"])"));
    EXPECT_EQ(forwarder.entered.load(), 1);
    EXPECT_EQ(forwarder.dropped.load(), 1);
    EXPECT_EQ(resource->filePaths(), files);

    // The next drag entering the page voids the drop.
    dragFiles(view, {files[1]}, false);
    EXPECT_EQ(view.waitFor("fetch('/kr_api/dragdrop').then(r => r.text())",
                           quoted(R"({"filePaths":[]})")),
              quoted(R"({"filePaths":[]})"));
    EXPECT_EQ(forwarder.entered.load(), 2);
    view.onUi([&] { view.controller()->setListener(nullptr); });
}

TEST(KrChromiumDrops, FileDropsAreRefusedWhereDropsAreNotAccepted) {
    ChromiumView view("nodrops");
    DropForwarder forwarder(CV::makeRef<CV::DragDropResource>());
    view.onUi([&] { view.controller()->setListener(&forwarder); });
    ASSERT_EQ(view.start(), "");
    const std::string href = view.load(kIndex);
    const auto files = makeFiles(view);
    ASSERT_EQ(
        view.eval("window.__seen = []; window.addEventListener('dragover', e => "
                  "window.__seen.push(e.defaultPrevented + ' ' + e.dataTransfer.dropEffect)); "
                  "window.addEventListener('drop', e => window.__seen.push('drop')); 0"),
        "0");
    auto pages = [&] {
        auto [ok, text] =
            kr_test::devToolsCall(*view.controller()->devToolsClient(), "Target.getTargets", "{}");
        auto doc = json::tryParse(text);
        int n = 0;
        for (const auto& t : (*doc)["targetInfos"].GetArray())
            n += std::string(t["type"].GetString()) == "page";
        return n;
    };
    ASSERT_EQ(pages(), 1);
    dragFiles(view, files, true);
    // The drag was taken and refused: the browser did not drop (it would open the files).
    EXPECT_EQ(view.waitFor("window.__seen.length > 0 && window.__seen[0]", "\"true none\""),
              "\"true none\"");
    EXPECT_EQ(view.eval("window.__seen.includes('drop')"), "false");
    EXPECT_EQ(view.eval("location.href"), href);
    EXPECT_EQ(pages(), 1);
    EXPECT_EQ(view.eval("window.__krDrop.files.length"), "0");
    EXPECT_EQ(forwarder.entered.load(), 0);
    EXPECT_EQ(forwarder.dropped.load(), 0);
    view.onUi([&] { view.controller()->setListener(nullptr); });
}

// Evaluates in a page target of the browser (attached for the call).
std::string evalIn(ChromiumView& view, const std::string& targetId, const std::string& expr) {
    auto& client = *view.controller()->devToolsClient();
    auto [ok, attached] = kr_test::devToolsCall(
        client, "Target.attachToTarget", "{\"targetId\":\"" + targetId + "\",\"flatten\":true}");
    if (!ok)
        return "error: " + attached;
    auto doc = json::tryParse(attached);
    const std::string session = (*doc)["sessionId"].GetString();
    auto [evalOk, text] = kr_test::devToolsCall(
        client, "Runtime.evaluate",
        "{\"expression\":" + quoted(expr) + ",\"awaitPromise\":true,\"returnByValue\":true}",
        session);
    kr_test::devToolsCall(client, "Target.detachFromTarget", "{\"sessionId\":\"" + session + "\"}");
    if (!evalOk)
        return "error: " + text;
    auto result = json::tryParse(text);
    const json::Value* r = json::find(*result, "result");
    const json::Value* v = r ? json::find(*r, "value") : nullptr;
    return v ? json::write(*v) : "undefined";
}

KR_2_2::KrWindowInfo windowOf(ChromiumView& view, const std::string& targetId) {
    auto p = view.onUi([&] { return view.controller()->windowForTarget(targetId); });
    EXPECT_TRUE(p->waitFor(20000));
    return p->value().value_or(KR_2_2::KrWindowInfo{});
}

TEST(KrChromiumViewHost, HostedViewsOpenApartFromTheMainPageAndFollowTheirPlacement) {
    ChromiumView view("hostmain");
    ASSERT_EQ(view.start(), "");
    ASSERT_EQ(view.load(kIndex), "\"" + view.expectedHref(kIndex, true) + "\"");
    ASSERT_EQ(view.eval("document.cookie = 'who=main; max-age=600'; document.cookie"),
              "\"who=main\"");
    auto host = view.onUi(
        [&] { return KR_2_2::NativeViewHost::create(view.controller()->shared_from_this()); });
    // Headless: a placement alone is a record, no page.
    view.onUi([&] { host->placeHostedWindow("login", {30, 40, 320, 240}); });
    EXPECT_FALSE(view.onUi([&] { return host->showsWindows(); }));
    EXPECT_TRUE(view.onUi([&] { return host->hostedWindow("login")->targetId; }).empty());

    auto opened = view.onUi([&] {
        return host->createHostedView("login", kIndex + "?hosted=1", {true, {}});
    });
    ASSERT_TRUE(opened->waitFor(20000));
    ASSERT_TRUE(opened->isResolved()) << opened->error().message;
    const std::string target = *opened->value();
    const auto record = view.onUi([&] { return *host->hostedWindow("login"); });
    EXPECT_EQ(record.targetId, target);
    EXPECT_FALSE(record.browserContextId.empty());
    EXPECT_NE(record.windowId, view.controller()->windowId());

    // Over the main window at its placement.
    const KR_2_2::KrBounds main = view.onUi([&] { return view.controller()->bounds(); });
    auto w = windowOf(view, target);
    EXPECT_EQ(w.bounds, (KR_2_2::KrBounds{main.x + 30, main.y + 40, 320, 240}));
    view.onUi([&] { host->placeHostedWindow("login", {5, 6, 200, 100}); });
    w = windowOf(view, target);
    EXPECT_EQ(w.bounds, (KR_2_2::KrBounds{main.x + 5, main.y + 6, 200, 100}));
    view.onUi([&] { host->placeHostedWindow("login", {5, 6, 200, 100, true}); });
    EXPECT_EQ(windowOf(view, target).state, KR_2_2::KrShowState::kMinimized);

    // Its own cookie store, and no way to the API or the bridge though it is served from the
    // main page's origin.
    EXPECT_EQ(evalIn(view, target, "location.origin + ' ' + JSON.stringify(document.cookie)"),
              quoted("http://localhost:8000 \"\""));
    EXPECT_EQ(
        evalIn(view, target, "fetch('/kr_api/').then(r => 'answered ' + r.status, e => 'refused')"),
        quoted("refused"));
    EXPECT_EQ(view.eval("fetch('/kr_api/').then(r => r.status)"), "200");
    EXPECT_EQ(view.eval("document.cookie"), "\"who=main\"");

    // Closed: the page goes, the record stays.
    view.onUi([&] { host->closeHostedView("login"); });
    std::string targets;
    for (int i = 0; i < 100; ++i) {
        targets =
            kr_test::devToolsCall(*view.controller()->devToolsClient(), "Target.getTargets", "{}")
                .second;
        if (targets.find(target) == std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(targets.find(target), std::string::npos);
    EXPECT_TRUE(view.onUi([&] { return host->hostedWindow("login")->targetId; }).empty());
    view.onUi([&] { host.reset(); });
}

}  // namespace
