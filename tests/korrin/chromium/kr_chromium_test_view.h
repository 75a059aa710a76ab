// A view on a real headless Chromium for the controller tests: the process job manager's UI
// pool runs on its own thread (every controller call and browser callback happens there), an
// API root "<id>_local" serves the application wrap as "kr_content", and the controller is
// started and ready. Each test process runs one such view at a time.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/job_manager.h"
#include "foundation/json.h"
#include "korrin/kr_api_root.h"
#include "korrin/kr_chromium_controller.h"
#include "korrin/kr_subpath_redirect.h"
#include "korrin/kr_transport.h"
#include "korrin/kr_wrap_resource.h"
#include "korrin/kr_wraps.h"
#include "tests/support/temp_home.h"

namespace kr_chromium_test {

// Console lines of the page, as the view's logger would get them.
class RecordingConsole : public KR_2_2::KrConsoleLogger {
  public:
    void log(const std::string& message, const std::string& file, int line) override {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(message + " @" + file + ":" + std::to_string(line));
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }

  private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

class ChromiumView {
  public:
    static constexpr std::chrono::seconds kLimit{30};

    explicit ChromiumView(const std::string& id = "view",
                          std::function<void(KR_2_2::KrViewAdapterOptions&)> tune = {})
        : id_(id) {
        home_.setEnv("TOLVA_BROWSER_HEADLESS", "1");
        auto& jm = CV::JobManager::instance();
        ui_ = std::thread([&jm] { jm.uiPool().run(); });
        root_ = CV::makeRef<KR_2_2::KrApiRoot>(id + "_local", id);
        KR_2_2::KrTransportHolder::get()->registerEndpoint(root_);
        root_->addResource(
            CV::makeRef<KR_2_2::KrWrapResource>("kr_content", KR_2_2::TolvaAppWrap().createWrap()));
        KR_2_2::KrViewAdapterSetup setup;
        setup.viewId = id;
        setup.apiRootId = id + "_local";
        setup.options.headless = true;
        setup.options.title = "Tolva App";
        if (tune)
            tune(setup.options);
        onUi([&] {
            adapter_ = std::make_unique<KR_2_2::KrViewAdapterChromium>(setup);
            controller()->addRedirect("", "kr_content", KR_2_2::KrSubpathRedirect::kResource);
            controller()->setConsoleLogger(console_);
        });
    }

    ~ChromiumView() {
        onUi([&] { adapter_.reset(); });
        KR_2_2::KrTransportHolder::get()->unregisterEndpoint(root_->id());
        CV::JobManager::instance().uiPool().stop();
        ui_.join();
    }

    // Runs fn on the UI thread and waits for it.
    template <typename F>
    auto onUi(F fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        CV::JobManager::instance().submit([&task] { task(); }, "pool.ui");
        return result.get();
    }

    // Starts the browser; the initialization's rejection text, or "" when it is ready.
    std::string start() {
        auto promise = onUi([&] { return controller()->initialize(); });
        if (!promise->waitFor(30000))
            return "initialization did not settle";
        return promise->isResolved() ? "" : promise->error().message;
    }

    // Evaluates in the page on the UI thread; the value's JSON text or "error: <text>".
    std::string eval(const std::string& expression) {
        auto promise = onUi([&] { return controller()->evaluate(expression); });
        if (!promise->waitFor(30000))
            return "error: timeout";
        if (promise->isRejected())
            return "error: " + promise->error().message;
        return *promise->value();
    }

    // Evaluates until the value is `expected` (or the time is up); the last value.
    std::string waitFor(const std::string& expression, const std::string& expected,
                        std::chrono::milliseconds limit = kLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string last;
        while (std::chrono::steady_clock::now() < end) {
            last = eval(expression);
            if (last == expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return last;
    }

    // Navigates and waits until the page's kr_api is there.
    std::string load(const std::string& url, bool addId = true) {
        onUi([&] { controller()->navigate(url, addId); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return waitFor("document.readyState === 'complete' && location.href",
                       "\"" + expectedHref(url, addId) + "\"");
    }

    std::string expectedHref(const std::string& url, bool addId) const {
        return addId ? KR_2_2::KrChromiumController::withEndpointId(url, id_ + "_local") : url;
    }

    KR_2_2::KrChromiumController* controller() { return adapter_->controller().get(); }
    const CV::RefPtr<KR_2_2::KrApiRoot>& root() const { return root_; }
    RecordingConsole& console() { return *console_; }
    tolva::test::TempHome& home() { return home_; }

  private:
    tolva::test::TempHome home_;
    std::string id_;
    std::thread ui_;
    CV::RefPtr<KR_2_2::KrApiRoot> root_;
    std::shared_ptr<RecordingConsole> console_ = std::make_shared<RecordingConsole>();
    std::unique_ptr<KR_2_2::KrViewAdapterChromium> adapter_;
};

}  // namespace kr_chromium_test
