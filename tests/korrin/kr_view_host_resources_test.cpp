// The "viewhost" and "dragdrop" resources without a browser: what the host is asked for, on
// which thread, and what the page is answered; the view that accepts drops serves
// "dragdrop" and feeds it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "korrin/kr_api_root.h"
#include "korrin/kr_native_view_host.h"
#include "korrin/kr_view.h"
#include "resources/drag_drop_resource.h"
#include "resources/native_view_host_resource.h"
#include "tests/korrin/kr_view_test_support.h"
#include "tests/resources/action_post.h"

namespace {

using CV::HostedWindowPlacement;
using CV::NativeViewHostResource;

// Records the host's calls and the thread they came on.
class RecordingHost : public CV::ViewHost {
  public:
    // It only records; the tests read the identifier, placement and calling thread afterwards.
    void placeHostedWindow(const std::string& identifier,
                           const HostedWindowPlacement& placement) override {
        calls.emplace_back(identifier, placement);
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::pair<std::string, HostedWindowPlacement>> calls;
    std::vector<std::thread::id> threads;
};

// Routes a request to a resource as its parent would and waits until the reply left.
tolva::test::Answer send(CV::ServerResourceHandlerBase& resource, std::uint32_t method,
                         const std::string& body) {
    // The RecordingWriter takes this promise, and the reply's status and body are read from it.
    std::promise<std::pair<int, std::string>> done;
    auto future = done.get_future();
    tolva::test::Answer a{};
    {
        auto request = CV::makeRef<CV::ServerRequest>(
            "file://localhost/" + resource.name(), method, body,
            CV::makeRef<tolva::test::RecordingWriter>(std::move(done)));
        request->setRouteIndex(1);
        // routed holds the handler's own status (handled or not implemented), which is separate
        // from the HTTP status in the reply.
        a.routed = resource.handle(request);
    }
    // A reply that is not written within ten seconds fails this check.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::tie(a.status, a.body) = future.get();
    return a;
}

// read parses a JSON body into an identifier and a placement. On failure it returns empty and sets
// error to the first missing or invalid member, named by its dotted path.
TEST(NativeViewHostResource, ReadsPlacementsAndNamesWhatIsMissing) {
    std::string error;
    auto full = NativeViewHostResource::read(
        R"({"identifier":"login","placement":{"x":10,"y":20,"w":300,"h":200},"hidden":true,)"
        R"("anchors":{"x":"right","y":"bottom","w":"stretch","h":"stretch"}})",
        error);
    ASSERT_TRUE(full) << error;
    EXPECT_EQ(full->first, "login");
    // x, y, w, h and hidden come first; anchors of right, bottom and stretch for both sizes set
    // the remaining four flags.
    HostedWindowPlacement expected{10, 20, 300, 200, true, true, true, true, true};
    EXPECT_EQ(full->second, expected);

    auto plain = NativeViewHostResource::read(
        R"({"identifier":"x","placement":{"x":-5,"y":0,"w":1,"h":2},"anchors":{"x":"left"}})",
        error);
    ASSERT_TRUE(plain) << error;
    // An x anchor of left, like absent anchors and an absent hidden, leaves every flag at its
    // default.
    EXPECT_EQ(plain->second, (HostedWindowPlacement{-5, 0, 1, 2}));

    // Each body is paired with the exact error text expected. A placement that is not an object
    // counts as missing, and anchor values are checked against their member: top is refused for x,
    // and left is refused for w.
    struct Case {
        const char* body;
        const char* error;
    } cases[] = {
        {R"({"identifier":"x"})", "Object member not found: placement"},
        {R"({"identifier":"x","placement":5})", "Object member not found: placement"},
        {R"({"placement":{"x":1,"y":1,"w":1,"h":1}})", "Object member not found: identifier"},
        {R"({"identifier":"x","placement":{"x":1,"y":1,"w":1}})",
         "Object member not found: placement.h"},
        {R"({"identifier":"x","placement":{"x":1,"y":1,"w":1,"h":1},"hidden":"yes"})",
         "Invalid member: hidden"},
        {R"({"identifier":"x","placement":{"x":1,"y":1,"w":1,"h":1},"anchors":{"x":"top"}})",
         "Invalid member: anchors.x"},
        {R"({"identifier":"x","placement":{"x":1,"y":1,"w":1,"h":1},"anchors":{"w":"left"}})",
         "Invalid member: anchors.w"},
        {"not json", "Invalid JSON body"},
    };
    for (const auto& c : cases) {
        // Cleared so that each case's message is checked on its own.
        error.clear();
        EXPECT_FALSE(NativeViewHostResource::read(c.body, error)) << c.body;
        EXPECT_EQ(error, c.error) << c.body;
    }
}

TEST(NativeViewHostResource, PlacesOnTheUiThreadAndAnswersAStatus) {
    kr_test::UiThread ui;
    auto host = std::make_shared<RecordingHost>();
    // The resource gets the host and the UI thread's job manager, which is where placement calls
    // are posted.
    auto resource = CV::makeRef<NativeViewHostResource>(host, ui.jm);
    // Records the UI thread's id so it can be compared with the threads the host saw.
    const std::thread::id uiId = ui.run([] { return std::this_thread::get_id(); });

    auto created = send(*resource, CV::kMethodPost,
                        R"({"identifier":"a","placement":{"x":1,"y":2,"w":3,"h":4}})");
    // POST and PUT both answer 200 with an empty body; the placing itself happens on the UI
    // thread.
    EXPECT_EQ(created.routed, CV::kStatusHandled);
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(created.body, "");
    auto moved = send(*resource, CV::kMethodPut,
                      R"({"identifier":"a","placement":{"x":5,"y":6,"w":7,"h":8},"hidden":true})");
    EXPECT_EQ(moved.status, 200);
    // A body that read rejects is answered 400, with read's error text wrapped in a message
    // member.
    auto bad = send(*resource, CV::kMethodPost, R"({"identifier":"b"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"message":"Object member not found: placement"})");
    // GET is refused with kStatusNotImplemented instead of a reply.
    EXPECT_EQ(send(*resource, CV::kMethodGet, "").routed, CV::kStatusNotImplemented);

    // The host's records are checked after draining the UI thread and on that thread, because the
    // host is written there.
    ui.drain();
    ui.run([&] {
        // There are only two calls, because the failed POST never reached the host.
        ASSERT_EQ(host->calls.size(), 2u);
        EXPECT_EQ(host->calls[0].first, "a");
        EXPECT_EQ(host->calls[0].second, (HostedWindowPlacement{1, 2, 3, 4}));
        EXPECT_EQ(host->calls[1].second, (HostedWindowPlacement{5, 6, 7, 8, true}));
        for (auto id : host->threads)
            EXPECT_EQ(id, uiId);
    });
}

// Without a browser the host keeps records only: a new identifier makes one, a known one is
// placed again.
TEST(NativeViewHost, KeepsRecordsWithoutABrowser) {
    // An empty weak controller means there is no browser, so the host shows no windows.
    auto host = KR_2_2::NativeViewHost::create(std::weak_ptr<KR_2_2::KrChromiumController>());
    EXPECT_FALSE(host->showsWindows());
    host->placeHostedWindow("a", {1, 2, 3, 4});
    host->placeHostedWindow("b", {0, 0, 10, 10, true});
    host->placeHostedWindow("a", {5, 6, 7, 8, false, true});
    // a is listed once even though it was placed twice.
    EXPECT_EQ(host->identifiers(), (std::vector<std::string>{"a", "b"}));
    auto a = host->hostedWindow("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->placement, (HostedWindowPlacement{5, 6, 7, 8, false, true}));
    // A record made without a browser has an empty targetId.
    EXPECT_TRUE(a->targetId.empty());
    EXPECT_TRUE(host->hostedWindow("b")->placement.hidden);
    // Creating a view needs a loaded webview, so the returned promise is already rejected.
    auto view = host->createHostedView("a", "about:blank", {});
    ASSERT_TRUE(view->isRejected());
    EXPECT_EQ(view->error().message, "No webview loaded");
}

TEST(DragDropResource, AnswersTheCurrentDropAndHoldsAskersWhileItIsRead) {
    auto resource = CV::makeRef<CV::DragDropResource>();
    // With no drop yet, GET answers an empty path list.
    EXPECT_EQ(send(*resource, CV::kMethodGet, "").body, R"({"filePaths":[]})");

    resource->onDragEntered();
    // Between the start of a drop and the arrival of its files, the drop is pending and GET
    // requests are held.
    resource->onDropStarted();
    // Asked while the drop's paths are read: answered once they are known.
    std::promise<std::pair<int, std::string>> done;
    auto future = done.get_future();
    {
        auto request = CV::makeRef<CV::ServerRequest>(
            "file://localhost/dragdrop", CV::kMethodGet, "",
            CV::makeRef<tolva::test::RecordingWriter>(std::move(done)));
        request->setRouteIndex(1);
        EXPECT_EQ(resource->handle(request), CV::kStatusHandled);
    }
    // A zero wait shows that the reply has not been written yet.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_TRUE(resource->dropPending());
    // Quotes in a path are escaped in the JSON answer; spaces and non-ASCII characters pass
    // through unchanged.
    resource->onFilesDropped({"/home/u/a b.txt", "/home/u/\"é\".pdf"});
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future.get().second, R"({"filePaths":["/home/u/a b.txt","/home/u/\"é\".pdf"]})");
    // Once the paths are known, later GETs are answered at once.
    EXPECT_EQ(send(*resource, CV::kMethodGet, "").body,
              R"({"filePaths":["/home/u/a b.txt","/home/u/\"é\".pdf"]})");

    // The next drag voids the drop; so does one whose reading was cut short.
    resource->onDragEntered();
    EXPECT_EQ(send(*resource, CV::kMethodGet, "").body, R"({"filePaths":[]})");
    // Only GET is served.
    EXPECT_EQ(send(*resource, CV::kMethodPost, "{}").routed, CV::kStatusNotImplemented);
}

// A view that accepts drops serves "dragdrop" and tells it what its adapter reports.
TEST(DragDropResource, IsServedByAViewThatAcceptsDrops) {
    kr_test::UiThread ui;
    kr_test::AdapterRecorder recorder;
    // Builds a view on the UI thread's job manager with the recorder's adapter factory; the two
    // views differ only in id and acceptDrops.
    auto make = [&](bool accept) {
        KR_2_2::KrView::Config c;
        c.id = accept ? "drops_view" : "plain_view";
        c.acceptDrops = accept;
        c.adapterFactory = recorder.factory();
        c.jobs = &ui.jm;
        return std::make_unique<KR_2_2::KrView>(std::move(c));
    };
    ui.run([&] {
        auto plain = make(false);
        // Without acceptDrops the view has no dragdrop resource, and its API root has no such
        // child.
        EXPECT_FALSE(plain->dragDrop());
        EXPECT_FALSE(plain->apiRoot()->child("dragdrop"));
        auto view = make(true);
        ASSERT_TRUE(view->dragDrop());
        // The root's dragdrop child is the same object that the view returns.
        EXPECT_EQ(view->apiRoot()->child("dragdrop"), view->dragDrop());
        auto record = recorder.find("drops_view");
        ASSERT_TRUE(record);
        // acceptDrops reaches the adapter's options as it was set in the config.
        EXPECT_TRUE(record->read([](const auto& r) { return r.setup.options.acceptDrops; }));
        EXPECT_FALSE(recorder.find("plain_view")->read([](const auto& r) {
            return r.setup.options.acceptDrops;
        }));
        // As the web view reports a drop.
        auto* listener = record->read([](const auto& r) { return r.listener; });
        // The view is its adapter's listener, so these calls deliver what the web view would
        // report.
        ASSERT_EQ(listener, view.get());
        listener->onDropStarted();
        EXPECT_TRUE(view->dragDrop()->dropPending());
        listener->onFilesDropped({"/a", "/b"});
        EXPECT_EQ(view->dragDrop()->filePaths(), (std::vector<std::string>{"/a", "/b"}));
        // A new drag clears the paths of the last drop.
        listener->onDragEntered();
        EXPECT_TRUE(view->dragDrop()->filePaths().empty());
    });
}

}  // namespace
