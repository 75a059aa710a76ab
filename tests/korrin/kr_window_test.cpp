/*
 * Tests of KrWindow and its page-facing window API, run against the recording adapter instead of a
 * web view. Each window is created, driven and released on the UI thread through ui.run, while the
 * test thread plays the page through a ProcessPage and reads the adapter's record and the
 * delegate's event list. A close started by requestClose asks the delegate first, then sends the
 * page a /kr_api/can_close message and waits for the page's reply on /kr_api/router with the same
 * tag. Only a yes from both closes the window, which reports "closed" then "destroyed" and leaves
 * the transport. ui.drain is called before checks that depend on jobs the window posts to the UI
 * thread.
 */
#include <gtest/gtest.h>

#include "korrin/kr_api_root.h"
#include "korrin/kr_window.h"
#include "korrin/kr_window_api_part.h"
#include "tests/korrin/kr_view_test_support.h"

namespace {

using namespace KR_2_2;
using kr_test::AdapterRecord;
using kr_test::AdapterRecorder;
using kr_test::PageEndpoint;
using kr_test::ProcessPage;
using kr_test::UiThread;

// The tests pass the "<viewId>_local" root id that the ProcessPage points at. A false result after
// a close shows the window's side has left the process transport.
bool registered(const std::string& id) {
    return KrTransportHolder::get()->hasEndpoint(id);
}

// Records what the window tells its delegate; closing questions are answered by `answer`
// (resolve true when unset).
class RecordingDelegate : public KrWindowDelegate {
  public:
    using Answer =
        std::function<void(CV::RefPtr<CV::Promise<bool>> reply, const CV::json::Value& params)>;

    // The tests expect "closed" to be recorded before "destroyed".
    void windowClosed(KrWindow*) override { add("closed"); }
    void windowDestroyed(KrWindow* w) override {
        // The event is recorded before the hook runs, and add has released lock_ by then. A hook
        // that drops the last owner of the window therefore still leaves "destroyed" in the list.
        add("destroyed");
        if (onDestroyed)
            onDestroyed(w);
    }
    void windowCloseRequested(KrWindow*, CV::RefPtr<CV::Promise<bool>> reply,
                              const CV::json::Value& params) override {
        // The params are recorded before any answer, so a delegate that holds the reply open still
        // shows up. With no answer set, the reply resolves true and the close goes on.
        add("closeRequested " + CV::json::write(params));
        if (answer)
            answer(reply, params);
        else
            reply->resolve(true);
    }
    void windowResized(KrWindow*, int w, int h) override {
        // For example, onResized(800, 600) is recorded as "resized 800x600".
        add("resized " + std::to_string(w) + "x" + std::to_string(h));
    }
    void windowFocused(KrWindow*) override { add("focused"); }
    void windowBlurred(KrWindow*) override { add("blurred"); }

    std::vector<std::string> events() const {
        // This returns a copy taken under the lock, because events are added on the UI thread
        // while the test thread reads them.
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }

    // This is set before the window is created. An answer may keep the reply and settle it later,
    // from another thread.
    Answer answer;
    std::function<void(KrWindow*)> onDestroyed;

  private:
    // All delegate callbacks go through here, so each entry is appended under lock_.
    void add(std::string e) {
        std::lock_guard<std::mutex> g(lock_);
        events_.push_back(std::move(e));
    }
    mutable std::mutex lock_;
    std::vector<std::string> events_;
};

KrWindow::Config windowConfig(const std::string& viewId, AdapterRecorder& recorder, UiThread& ui,
                              KrWindowDelegate* delegate, bool modal = false) {
    // For viewId "placed", the title is "Window placed" and the id is "cv.test.placed". The view
    // id is viewId itself, which is how recorder.find(viewId) locates the adapter record.
    KrWindow::Config c;
    c.title = "Window " + viewId;
    c.id = "cv.test." + viewId;
    c.modal = modal;
    c.view = kr_test::viewConfig(viewId, recorder, ui);
    c.delegate = delegate;
    return c;
}

// A request from the page; returns the reply.
KrApiMessage ask(PageEndpoint& page, const std::string& path, const std::string& method,
                 const std::string& data = "null") {
    // The page's messages are cleared first, so waitFor(1) returns this request's reply and not an
    // older message. Every request carries the tag "w1".
    page.clear();
    page.request(path, method, data, "w1");
    auto got = page.waitFor(1);
    KrApiMessage m;
    if (got.empty()) {
        // When no reply arrives, the failure is reported and the message gets error code -1. No
        // expected status is -1, so the caller's check fails as well.
        ADD_FAILURE() << "no reply to " << method << " " << path;
        m.setErrorCode(-1);
    } else {
        m.readText(got[0].text);
    }
    return m;
}

// How many can_close questions the page received.
std::size_t canCloseCount(PageEndpoint& page) {
    std::size_t n = 0;
    // This counts every message the page has received since its last clear, so a repeated question
    // would be seen.
    for (const auto& m : page.messages())
        n += m.path() == "/kr_api/can_close" ? 1 : 0;
    return n;
}

// The can_close question the page received (waits for it).
KrApiMessage canCloseQuestion(ProcessPage& page) {
    // This waits for at least one message and takes the newest.
    auto got = page->waitFor(1);
    KrApiMessage m;
    // With nothing received, a default message is returned, and the caller's path check then
    // fails.
    if (!got.empty())
        m.readText(got.back().text);
    return m;
}

TEST(KrWindowApiPart, AnswersModalStoresResultsClosesAndThenAnswers404) {
    UiThread ui;
    AdapterRecorder recorder;
    // The same checks run once for a modal window and once for a non-modal one, each with a fresh
    // window and page.
    for (bool modal : {true, false}) {
        SCOPED_TRACE(modal);
        RecordingDelegate delegate;
        auto window = ui.run([&] {
            return KrWindow::create(windowConfig("wpart", recorder, ui, &delegate, modal));
        });
        ProcessPage page("wpart", "wpart_local");
        auto reply = ask(*page.page, "/kr_api/kr_window", "GET");
        EXPECT_EQ(reply.errorCode(), 0);
        EXPECT_EQ(kr_test::replyBody(reply), modal ? R"({"modal":true})" : R"({"modal":false})");
        EXPECT_EQ(window->dialogResultCode(), 0);
        EXPECT_EQ(window->dialogResult(), "null");

        struct Post {
            const char* body;
            int status;
            int code;
            const char* result;
        };
        // The rows run in order and the window keeps its state from row to row. A field that is
        // absent leaves the stored value as it was: row 2 keeps the result {"ok":true} and row 3
        // keeps code 5. 1e300 ends as 2147483647 and -3.7 as -3. Rows answered with 400 change
        // neither value.
        const Post posts[] = {
            {R"({"resultCode":2,"result":{"ok":true}})", 0, 2, R"({"ok":true})"},
            {R"({"resultCode":5})", 0, 5, R"({"ok":true})"},
            {R"({"result":[1,2]})", 0, 5, "[1,2]"},
            {R"({"resultCode":1e300})", 0, 2147483647, "[1,2]"},
            {R"({"resultCode":-3.7})", 0, -3, "[1,2]"},
            {R"({"other":1})", 400, -3, "[1,2]"},
            {R"({"resultCode":"two"})", 400, -3, "[1,2]"},
            {"[1]", 400, -3, "[1,2]"},
        };
        for (const auto& p : posts) {
            SCOPED_TRACE(p.body);
            EXPECT_EQ(ask(*page.page, "/kr_api/kr_window", "POST", p.body).errorCode(), p.status);
            EXPECT_EQ(window->dialogResultCode(), p.code);
            EXPECT_EQ(window->dialogResult(), p.result);
        }
        // A method the part does not handle gets 501.
        EXPECT_EQ(ask(*page.page, "/kr_api/kr_window", "PUT").errorCode(), 501);

        // DELETE answers at once and closes the window on the UI thread.
        auto root = window->view()->apiRoot();
        // The reply comes before the close happens. The drain that follows lets the close job
        // posted to the UI thread run before state is checked.
        EXPECT_EQ(ask(*page.page, "/kr_api/kr_window", "DELETE").errorCode(), 0);
        ui.drain();
        EXPECT_EQ(ui.run([&] { return window->state(); }), KrWindow::State::kClosed);
        EXPECT_EQ(window->view(), nullptr);
        EXPECT_EQ(delegate.events(), (std::vector<std::string>{"closed", "destroyed"}));
        EXPECT_FALSE(registered("wpart_local"));
        // The window closed its adapter exactly once.
        EXPECT_EQ(recorder.find("wpart")->read([](const AdapterRecord& r) { return r.closeCalls; }),
                  1);

        // The part outlives the window with its root; every method then answers 404.
        auto transport = CV::makeRef<KrTransport>();
        // A separate transport carries the root taken before DELETE and a fresh page with the same
        // ids. This shows the part still answers, with 404 for every method, once its window has
        // gone.
        auto orphan = CV::makeRef<PageEndpoint>("wpart", "wpart_local");
        transport->registerEndpoint(root);
        transport->registerEndpoint(orphan);
        for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
            SCOPED_TRACE(method);
            EXPECT_EQ(ask(*orphan, "/kr_api/kr_window", method, R"({"resultCode":1})").errorCode(),
                      404);
        }
        // The window is released on the UI thread, where it was created.
        ui.run([&] { window.reset(); });
    }
}

TEST(KrWindow, ThePageDecidesWhetherItsWindowCloses) {
    UiThread ui;
    AdapterRecorder recorder;
    for (bool pageSays : {false, true}) {
        SCOPED_TRACE(pageSays);
        RecordingDelegate delegate;
        auto window = ui.run(
            [&] { return KrWindow::create(windowConfig("asked", recorder, ui, &delegate)); });
        ui.run([&] { window->show(); });
        ProcessPage page("asked", "asked_local");
        const auto params = CV::json::parse(R"({"reason":"update"})");
        // The result stays pending until the page answers. Meanwhile the page receives a can_close
        // message whose data is the params as given.
        auto result = ui.run([&] { return window->requestClose(params); });

        auto question = canCloseQuestion(page);
        EXPECT_EQ(question.path(), "/kr_api/can_close");
        EXPECT_EQ(question.dataText(), R"({"reason":"update"})");
        // Asking again while the page has not answered asks nobody again.
        EXPECT_EQ(ui.run([&] { return window->requestClose(params); }), result);
        // While the page has not answered, the window reports kCloseRequested.
        EXPECT_EQ(ui.run([&] { return window->state(); }), KrWindow::State::kCloseRequested);

        // The answer is matched to the question by its tag.
        page->request("/kr_api/router", "POST",
                      pageSays ? R"({"canClose":true})" : R"({"canClose":false})", question.tag());
        // This waits up to 5000 ms for the page's answer to reach the result.
        ASSERT_TRUE(result->waitFor(5000));
        ASSERT_TRUE(result->isResolved());
        EXPECT_EQ(*result->value(), pageSays);
        ui.drain();
        // Only one can_close message was sent, although requestClose was called twice.
        EXPECT_EQ(canCloseCount(*page.page), 1u);
        if (pageSays) {
            EXPECT_EQ(ui.run([&] { return window->state(); }), KrWindow::State::kClosed);
            EXPECT_EQ(window->view(), nullptr);
            EXPECT_FALSE(registered("asked_local"));
            EXPECT_EQ(delegate.events(),
                      (std::vector<std::string>{R"(closeRequested {"reason":"update"})", "closed",
                                                "destroyed"}));
        } else {
            // After a refusal the window goes back to kShown, keeps its view and its page API, and
            // its adapter is not closed.
            EXPECT_EQ(ui.run([&] { return window->state(); }), KrWindow::State::kShown);
            EXPECT_NE(window->view(), nullptr);
            EXPECT_TRUE(registered("asked_local"));
            EXPECT_EQ(delegate.events(),
                      std::vector<std::string>{R"(closeRequested {"reason":"update"})"});
            EXPECT_EQ(ask(*page.page, "/kr_api/kr_window", "GET").errorCode(), 0);
            EXPECT_EQ(
                recorder.find("asked")->read([](const AdapterRecord& r) { return r.closeCalls; }),
                0);
        }
        ui.run([&] { window.reset(); });
        // Releasing a window that never closed also takes it off the transport.
        EXPECT_FALSE(registered("asked_local"));
    }
}

TEST(KrWindow, TheDelegateIsAskedBeforeThePage) {
    UiThread ui;
    AdapterRecorder recorder;
    struct Case {
        const char* name;
        RecordingDelegate::Answer answer;
        bool pageAsked;
    };
    // This is captured by reference. Only the "answers later" case sets it, and only that case
    // takes the branch below.
    CV::RefPtr<CV::Promise<bool>> later;
    // A delegate that says no, either by resolving false or by rejecting, ends the close with
    // false. The page is never asked and the window stays kCreated, since it was never shown.
    const Case cases[] = {
        {"declines", [](auto reply, const auto&) { reply->resolve(false); }, false},
        {"rejects", [](auto reply, const auto&) { reply->reject("not now"); }, false},
        {"answers later", [&later](auto reply, const auto&) { later = reply; }, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RecordingDelegate delegate;
        delegate.answer = tc.answer;
        auto window =
            ui.run([&] { return KrWindow::create(windowConfig("gate", recorder, ui, &delegate)); });
        ProcessPage page("gate", "gate_local");
        auto result = ui.run([&] { return window->requestClose(CV::json::parse("{}")); });
        // While the delegate has not answered, the result stays open and the page gets nothing.
        // Resolving from the test thread then lets the question go to the page.
        if (later) {
            EXPECT_FALSE(result->isSettled());
            EXPECT_TRUE(page->received().empty());
            later->resolve(true);  // from this (non-UI) thread
            auto question = canCloseQuestion(page);
            EXPECT_EQ(question.path(), "/kr_api/can_close");
            page->request("/kr_api/router", "POST", R"({"canClose":true})", question.tag());
            // This is cleared so that no later case would take this branch.
            later.reset();
        }
        ASSERT_TRUE(result->waitFor(5000));
        EXPECT_EQ(*result->value(), tc.pageAsked);
        ui.drain();
        EXPECT_EQ(canCloseCount(*page.page), tc.pageAsked ? 1u : 0u);
        // A window that was never shown ends in kCreated when the close is refused.
        EXPECT_EQ(ui.run([&] { return window->state(); }),
                  tc.pageAsked ? KrWindow::State::kClosed : KrWindow::State::kCreated);
        ui.run([&] { window.reset(); });
    }
}

TEST(KrWindow, WithoutAPageTheCloseNeedsNoAnswer) {
    UiThread ui;
    AdapterRecorder recorder;
    // There is no delegate and no page endpoint, so the close resolves true within the same UI job
    // and the view is gone on return.
    auto window =
        ui.run([&] { return KrWindow::create(windowConfig("pageless", recorder, ui, nullptr)); });
    auto result = ui.run([&] { return window->requestClose(CV::json::parse("{}")); });
    ASSERT_TRUE(result->isResolved());
    EXPECT_TRUE(*result->value());
    EXPECT_EQ(window->view(), nullptr);
    EXPECT_FALSE(registered("pageless_local"));
    // A closed window answers true at once and stays closed.
    auto again = ui.run([&] { return window->requestClose(CV::json::parse("{}")); });
    EXPECT_TRUE(again->isResolved());
    // The window is closed again and released, while it is already closed.
    ui.run([&] {
        window->close();
        window.reset();
    });
}

TEST(KrWindow, TheUserClosingTheWindowEndsItAndTheOwnerMayDeleteIt) {
    UiThread ui;
    AdapterRecorder recorder;
    RecordingDelegate delegate;
    auto window =
        ui.run([&] { return KrWindow::create(windowConfig("byuser", recorder, ui, &delegate)); });
    // The hook releases the test's only reference from inside windowDestroyed. The window is
    // expected to be null after the drain.
    delegate.onDestroyed = [&window](KrWindow* w) {
        EXPECT_EQ(w, window.get());
        window.reset();  // the owner lets the window go from windowDestroyed
    };
    ProcessPage page("byuser", "byuser_local");
    // A close is pending (the page has not answered) when the user closes the window.
    auto result = ui.run([&] { return window->requestClose(CV::json::parse("{}")); });
    auto question = canCloseQuestion(page);
    auto record = recorder.find("byuser");
    // The handler is kept so it can be checked after the window has gone. Its window() becomes
    // null then.
    auto handler = static_cast<KrWindowBase*>(window.get())->handler();
    ASSERT_TRUE(handler);
    ui.run([&] {
        // This plays a user closing the native window through the listener the window gave the
        // adapter. The handler shuts at once, but the adapter is destroyed only by a later UI job.
        record->read([](const AdapterRecord& r) { return r.listener; })->onClosedByUser();
        // The page's window API is gone at once, the view a moment later.
        EXPECT_FALSE(handler->isOpen());
        EXPECT_FALSE(record->read([](const AdapterRecord& r) { return r.destroyed; }));
    });
    ui.drain();
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(handler->window(), nullptr);
    EXPECT_TRUE(record->read([](const AdapterRecord& r) { return r.destroyed; }));
    // The user closed the native window, so the adapter's close was never called.
    EXPECT_EQ(record->read([](const AdapterRecord& r) { return r.closeCalls; }), 0);
    EXPECT_FALSE(registered("byuser_local"));
    // The close that was pending on the page is settled as true.
    ASSERT_TRUE(result->isResolved());
    EXPECT_TRUE(*result->value());
    EXPECT_EQ(delegate.events(),
              (std::vector<std::string>{"closeRequested {}", "closed", "destroyed"}));
    // The page's late answer finds nobody to tell.
    page->request("/kr_api/router", "POST", R"({"canClose":false})", question.tag());
    ui.drain();
}

TEST(KrWindowChromium, PlacementStateAndFocusGoThroughTheViewAdapter) {
    UiThread ui;
    AdapterRecorder recorder;
    RecordingDelegate delegate;
    auto window =
        ui.run([&] { return KrWindow::create(windowConfig("placed", recorder, ui, &delegate)); });
    auto record = recorder.find("placed");
    // The window's title reaches the adapter through its setup options.
    EXPECT_EQ(record->read([](const AdapterRecord& r) { return r.setup.options.title; }),
              "Window placed");
    EXPECT_EQ(window->id(), "cv.test.placed");
    ui.run([&] {
        window->show();
        window->setBounds({10, 20, 1200, 700});
        window->setShowState(KrShowState::kMinimized);
        window->bringToFront();
    });
    record->read([](const AdapterRecord& r) {
        EXPECT_TRUE(r.visible);
        EXPECT_EQ(r.bounds, (KrBounds{10, 20, 1200, 700}));
        EXPECT_EQ(r.broughtToFront, 1);
        return 0;
    });
    EXPECT_EQ(ui.run([&] { return window->state(); }), KrWindow::State::kShown);
    EXPECT_EQ(ui.run([&] { return window->nativeHandle(); }), kr_test::RecordingAdapter::kHandle);
    // The saved state holds the size, 1200x700, and leaves out the position.
    auto saved = ui.run([&] { return window->windowState(); });
    EXPECT_EQ(saved.width, 1200);
    EXPECT_EQ(saved.height, 700);
    EXPECT_EQ(saved.zoomState, 1);

    // The record round-trips through JSON and brings the window back.
    CV::json::Document doc(rapidjson::kObjectType);
    ASSERT_TRUE(saved.serialize(doc, doc.GetAllocator()));
    // Every value is written as a double.
    EXPECT_EQ(CV::json::write(doc), R"({"width":1200.0,"height":700.0,"zoomState":1.0})");
    WinWindowState restored;
    ASSERT_TRUE(
        restored.deserialize(CV::json::parse(R"({"width":800,"height":600,"zoomState":2})")));
    // Deserializing fails when zoomState is missing or when width is a string.
    EXPECT_FALSE(WinWindowState().deserialize(CV::json::parse(R"({"width":800,"height":600})")));
    EXPECT_FALSE(WinWindowState().deserialize(
        CV::json::parse(R"({"width":"800","height":600,"zoomState":0})")));
    // Applying the state changes only the size, so x and y stay at 10 and 20. With zoomState 2,
    // the show state becomes kMaximized.
    ui.run([&] { window->applyWindowState(restored); });
    record->read([](const AdapterRecord& r) {
        EXPECT_EQ(r.bounds, (KrBounds{10, 20, 800, 600}));
        EXPECT_EQ(r.showState, KrShowState::kMaximized);
        return 0;
    });

    // Adapter events reach the delegate.
    ui.run([&] {
        // The window registered this listener with the adapter, and its events reach the delegate.
        auto* l = record->read([](const AdapterRecord& r) { return r.listener; });
        l->onResized(800, 600);
        l->onControlFocus(true);
        l->onControlFocus(false);
    });
    EXPECT_EQ(delegate.events(),
              (std::vector<std::string>{"resized 800x600", "focused", "blurred"}));

    // Once closed, the window leaves the native window alone.
    ui.run([&] {
        // After close, setBounds and show no longer reach the adapter, and nativeHandle reports 0.
        window->close();
        window->setBounds({0, 0, 1, 1});
        window->show();
        EXPECT_EQ(window->nativeHandle(), 0u);
    });
    // The bounds are still those set by applyWindowState.
    EXPECT_EQ(record->read([](const AdapterRecord& r) { return r.bounds; }),
              (KrBounds{10, 20, 800, 600}));
    ui.run([&] { window.reset(); });
}

}  // namespace
