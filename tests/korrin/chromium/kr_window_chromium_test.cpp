/*
 * Runs a real modal KrWindow on headless Chromium from start to close. ProcessUiThread runs the
 * job manager's UI pool on a thread of its own, and each call that touches the window, its view or
 * its controller goes through run(), which blocks the test thread until the UI thread has executed
 * it. Once the page has kr_api, the test uses the kr_window and apiBrowser resources. It then goes
 * through the close handshake with requestClose, and RecordingDelegate captures the delegate
 * callbacks. Transport endpoints named after the view id are checked while the window is open and
 * again after it has closed.
 */
#include "korrin/kr_window_chromium.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/job_manager.h"
#include "korrin/kr_api_root.h"
#include "korrin/kr_chromium_controller.h"
#include "korrin/kr_transport.h"
#include "korrin/kr_wraps.h"
#include "tests/support/temp_home.h"

namespace {

using namespace KR_2_2;

// Delegate callbacks may arrive on the UI thread while the test thread reads events(), so both
// sides take the mutex.
class RecordingDelegate : public KrWindowDelegate {
  public:
    void windowClosed(KrWindow*) override { add("closed"); }
    void windowDestroyed(KrWindow*) override { add("destroyed"); }
    // Returns a copy, so the caller compares without holding the lock.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }

  private:
    void add(std::string e) {
        std::lock_guard<std::mutex> g(lock_);
        events_.push_back(std::move(e));
    }
    std::mutex lock_;
    std::vector<std::string> events_;
};

// The process job manager's UI pool on its own thread, as the main loop runs it.
class ProcessUiThread {
  public:
    // Spins until the job manager reports a UI thread, so work that run() submits afterwards lands
    // on this thread.
    ProcessUiThread() : thread_([] { CV::JobManager::instance().uiPool().run(); }) {
        while (!CV::JobManager::instance().hasUiThread())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stopping the pool ends run() on the thread, so the join can return.
    ~ProcessUiThread() {
        CV::JobManager::instance().uiPool().stop();
        thread_.join();
    }
    // packaged_task carries f's return value, or its exception, back through the future. The
    // submitted job holds task by reference, and task stays alive because done.get() blocks until
    // the job has run.
    template <typename F>
    auto run(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto done = task.get_future();
        CV::JobManager::instance().submit([&task] { task(); }, CV::kUiPoolName);
        return done.get();
    }

  private:
    std::thread thread_;
};

// A modal window on headless Chromium showing the application page: the page reads the
// window API, stores a dialog result, and decides whether its window may close.
TEST(KrWindowChromium, ARealPageUsesTheWindowApiAndDecidesTheClose) {
    tolva::test::TempHome home;
    home.setEnv("TOLVA_BROWSER_HEADLESS", "1");
    ProcessUiThread ui;
    RecordingDelegate delegate;
    KrWindow::Config config;
    config.title = "Window test";
    config.id = "cv.test.real.window";
    config.modal = true;
    // The endpoint names checked at the end come from this id: real_window_local for the API root
    // and real_window for the page.
    config.view.id = "real_window";
    config.view.adapter.headless = true;
    config.delegate = &delegate;
    // Creation, content, wrap and show happen in one UI job; the test keeps the returned window
    // until the final reset.
    auto window = ui.run([&] {
        auto w = KrWindow::create(config);
        w->view()->setContentWrap(TolvaAppWrap().createWrap());
        w->view()->loadContent("index.html");
        w->show();
        return w;
    });
    auto ready = window->view()->ready();
    ASSERT_TRUE(ready->waitFor(30000));
    ASSERT_TRUE(ready->isResolved()) << ready->error().message;
    auto* adapter = dynamic_cast<KrViewAdapterChromium*>(window->view()->adapter());
    ASSERT_NE(adapter, nullptr);
    auto* controller = adapter->controller().get();  // used only while the window is open

    // Returns the result as JSON text, "timeout" after 30 s, or "error: " plus the rejection
    // message.
    auto eval = [&](const std::string& expression) {
        auto p = ui.run([&] { return controller->evaluate(expression); });
        if (!p->waitFor(30000))
            return std::string("timeout");
        return p->isResolved() ? *p->value() : "error: " + p->error().message;
    };
    // ready() can resolve before index.html and kr_api are in place. Each false clause
    // short-circuits to false, so only a fully loaded page yields the quoted path; the loop polls
    // for up to 30 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string loaded;
    while (std::chrono::steady_clock::now() < end) {
        loaded = eval(
            "document.readyState === 'complete' && typeof kr_api === 'object' && "
            "location.pathname");
        if (loaded == "\"/content/index.html\"")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(loaded, "\"/content/index.html\"");

    EXPECT_EQ(eval("fetch('/kr_api/kr_window').then((r) => r.json()).then((j) => j.modal)"),
              "true");
    // The window stores resultCode 7 and writes the result object back as compact JSON, as checked
    // below.
    EXPECT_EQ(eval("fetch('/kr_api/kr_window', {method: 'POST', body: JSON.stringify("
                   "{resultCode: 7, result: {picked: 'b'}})}).then((r) => r.status)"),
              "200");
    EXPECT_EQ(window->dialogResultCode(), 7);
    EXPECT_EQ(window->dialogResult(), R"({"picked":"b"})");

    // The page opens the API browser: a second browser whose page lists this view's API.
    EXPECT_EQ(eval("fetch('/kr_api/apiBrowser', {method: 'POST'}).then((r) => r.status)"), "200");
    KrView* browser = nullptr;
    // The API browser appears asynchronously after the POST, so the loop polls on the UI thread up
    // to 300 times at 10 ms, about 3 s.
    for (int i = 0; i < 300 && !browser; ++i) {
        browser = ui.run([&] { return window->view()->apiBrowser(); });
        if (!browser)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(browser, nullptr);
    auto browserReady = browser->ready();
    ASSERT_TRUE(browserReady->waitFor(30000));
    ASSERT_TRUE(browserReady->isResolved()) << browserReady->error().message;
    auto* browserPage =
        dynamic_cast<KrViewAdapterChromium*>(browser->adapter())->controller().get();
    std::string listed;
    const auto listEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The filter keeps only the two paths of interest, and join() gives them in list order, so a
    // complete list reads "apiBrowser,kr_window".
    while (std::chrono::steady_clock::now() < listEnd) {
        auto p = ui.run([&] {
            return browserPage->evaluate(
                "Array.from(document.querySelectorAll('#paths li')).map((li) => "
                "li.textContent).filter((t) => t === 'kr_window' || t === 'apiBrowser').join()");
        });
        listed = p->waitFor(30000) && p->isResolved() ? *p->value() : "";
        if (listed == "\"apiBrowser,kr_window\"")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(listed, "\"apiBrowser,kr_window\"");

    // The page declines, then agrees.
    const auto params = CV::json::parse(R"({"reason":"test"})");
    // The comma expression yields true, which shows the handler was installed; the handler's own
    // false is what requestClose receives.
    EXPECT_EQ(eval("kr_api.setCloseHandler(() => false), true"), "true");
    auto declined = ui.run([&] { return window->requestClose(params); });
    ASSERT_TRUE(declined->waitFor(30000));
    ASSERT_TRUE(declined->isResolved()) << declined->error().message;
    // A declined close leaves the window shown, keeps its API endpoint, and sends no delegate
    // callback.
    EXPECT_FALSE(*declined->value());
    EXPECT_EQ(ui.run([&] { return window->state(); }), KrWindow::State::kShown);
    EXPECT_TRUE(KrTransportHolder::get()->hasEndpoint("real_window_local"));
    EXPECT_TRUE(delegate.events().empty());

    EXPECT_EQ(eval("kr_api.setCloseHandler(() => true), true"), "true");
    // With the handler now agreeing, the window closes, the delegate hears "closed" then
    // "destroyed", and the endpoints of the view and of its API browser are gone.
    auto closed = ui.run([&] { return window->requestClose(params); });
    ASSERT_TRUE(closed->waitFor(30000));
    ASSERT_TRUE(closed->isResolved()) << closed->error().message;
    EXPECT_TRUE(*closed->value());
    EXPECT_EQ(ui.run([&] { return window->state(); }), KrWindow::State::kClosed);
    EXPECT_EQ(delegate.events(), (std::vector<std::string>{"closed", "destroyed"}));
    EXPECT_FALSE(KrTransportHolder::get()->hasEndpoint("real_window_local"));
    EXPECT_FALSE(KrTransportHolder::get()->hasEndpoint("real_window"));
    EXPECT_FALSE(KrTransportHolder::get()->hasEndpoint("real_window_api_browser_local"));
    // The window is released on the UI thread, where it was created.
    ui.run([&] { window.reset(); });
}

}  // namespace
