// Support for the view and window tests: a recording view adapter that stands where the web
// view would be (it records navigations, redirects, scripts and window operations, and keeps
// the redirects in a real KrContentHandler, as the web view controller does), a UI thread
// running "pool.ui" of a private job manager, and a page endpoint on the process transport.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/job_manager.h"
#include "korrin/kr_subpath_redirect.h"
#include "korrin/kr_transport.h"
#include "korrin/kr_view.h"
#include "korrin/kr_view_adapter.h"
#include "tests/korrin/kr_test_endpoints.h"

namespace kr_test {

// What one adapter was asked to do; outlives the adapter, shared with the test.
struct AdapterRecord {
    mutable std::mutex lock;  // guards everything below
    KR_2_2::KrViewAdapterSetup setup;
    std::vector<std::pair<std::string, bool>> navigations;  // url, addId
    std::vector<std::tuple<std::string, std::string, std::uint32_t>> redirectCalls;
    KR_2_2::KrContentHandler content;
    std::vector<std::string> scripts;
    std::shared_ptr<KR_2_2::KrConsoleLogger> logger;
    KR_2_2::KrViewAdapterListener* listener = nullptr;
    KR_2_2::KrBounds bounds{0, 0, 1000, 650};
    KR_2_2::KrShowState showState = KR_2_2::KrShowState::kNormal;
    bool visible = false;
    int devToolsOpened = 0;
    int broughtToFront = 0;
    int closeCalls = 0;
    bool initialized = false;
    bool destroyed = false;

    template <typename F>
    auto read(F f) const {
        std::lock_guard<std::mutex> guard(lock);
        return f(*this);
    }
};

class RecordingAdapter : public KR_2_2::KrViewAdapter {
  public:
    static constexpr std::uint64_t kHandle = 0x5a17;

    explicit RecordingAdapter(std::shared_ptr<AdapterRecord> r) : r_(std::move(r)) {}
    ~RecordingAdapter() override {
        std::lock_guard<std::mutex> g(r_->lock);
        r_->destroyed = true;
        r_->listener = nullptr;
    }

    std::string adapterName() const override { return "recording"; }
    CV::RefPtr<CV::Promise<bool>> initialize() override {
        std::lock_guard<std::mutex> g(r_->lock);
        r_->initialized = true;
        return CV::makeResolvedPromise<bool>(true);
    }
    void executeScript(const std::string& script) override {
        std::lock_guard<std::mutex> g(r_->lock);
        r_->scripts.push_back(script);
    }
    void navigate(const std::string& url, bool addId) override {
        std::lock_guard<std::mutex> g(r_->lock);
        r_->navigations.emplace_back(url, addId);
    }
    void addRedirect(const std::string& prefix, const std::string& target,
                     std::uint32_t kind) override {
        std::lock_guard<std::mutex> g(r_->lock);
        r_->redirectCalls.emplace_back(prefix, target, kind);
        r_->content.addRedirect(prefix, target, kind);
    }
    void setConsoleLogger(std::shared_ptr<KR_2_2::KrConsoleLogger> logger) override {
        std::lock_guard<std::mutex> g(r_->lock);
        r_->logger = std::move(logger);
    }
    void setListener(KR_2_2::KrViewAdapterListener* listener) override {
        std::lock_guard<std::mutex> g(r_->lock);
        r_->listener = listener;
    }
    void setBounds(const KR_2_2::KrBounds& b) override {
        std::lock_guard<std::mutex> g(r_->lock);
        r_->bounds = b;
    }
    KR_2_2::KrBounds bounds() const override {
        std::lock_guard<std::mutex> g(r_->lock);
        return r_->bounds;
    }
    void setVisible(bool v) override {
        std::lock_guard<std::mutex> g(r_->lock);
        r_->visible = v;
    }
    void setShowState(KR_2_2::KrShowState s) override {
        std::lock_guard<std::mutex> g(r_->lock);
        r_->showState = s;
    }
    KR_2_2::KrShowState showState() const override {
        std::lock_guard<std::mutex> g(r_->lock);
        return r_->showState;
    }
    void bringToFront() override {
        std::lock_guard<std::mutex> g(r_->lock);
        ++r_->broughtToFront;
    }
    std::uint64_t nativeHandle() const override { return kHandle; }
    void openDevTools() override {
        std::lock_guard<std::mutex> g(r_->lock);
        ++r_->devToolsOpened;
    }
    void close() override {
        std::lock_guard<std::mutex> g(r_->lock);
        ++r_->closeCalls;
    }

  private:
    std::shared_ptr<AdapterRecord> r_;
};

// Makes recording adapters and keeps their records.
class AdapterRecorder {
  public:
    KR_2_2::KrView::AdapterFactory factory() {
        return [this](const KR_2_2::KrViewAdapterSetup& setup) {
            auto r = std::make_shared<AdapterRecord>();
            r->setup = setup;
            {
                std::lock_guard<std::mutex> g(lock_);
                made_.push_back(r);
            }
            return std::make_unique<RecordingAdapter>(r);
        };
    }
    std::shared_ptr<AdapterRecord> find(const std::string& viewId) const {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            if ((*it)->setup.viewId == viewId)
                return *it;
        return nullptr;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> g(lock_);
        return made_.size();
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<AdapterRecord>> made_;
};

// A thread that runs "pool.ui" of its own job manager, as the main thread does in the program.
class UiThread {
  public:
    UiThread() : thread_([this] { jm.uiPool().run(); }) {
        while (!jm.hasUiThread())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~UiThread() {
        jm.uiPool().stop();
        thread_.join();
    }

    // Runs f on the UI thread and returns its result (or rethrows what it threw).
    template <typename F>
    auto run(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto done = task.get_future();
        jm.submit([&task] { task(); }, CV::kUiPoolName);
        return done.get();
    }
    // Waits until the jobs posted to the UI thread so far have run, also those that a UI job
    // posted just before it ended: Asio queues those privately until their poster returns, so
    // the marker job is posted from the UI thread too and thus comes after them.
    void drain() {
        auto marker = std::make_shared<std::promise<void>>();
        run([this, marker] { jm.submit([marker] { marker->set_value(); }, CV::kUiPoolName); });
        marker->get_future().get();
    }

    CV::JobManager jm;  // before thread_: the thread runs its UI pool

  private:
    std::thread thread_;
};

// A page endpoint on the process transport, unregistered when it goes.
class ProcessPage {
  public:
    ProcessPage(const std::string& id, const std::string& rootId)
        : page(CV::makeRef<PageEndpoint>(id, rootId)) {
        KR_2_2::KrTransportHolder::get()->registerEndpoint(page);
    }
    ~ProcessPage() { KR_2_2::KrTransportHolder::get()->unregisterEndpoint(page->id()); }
    PageEndpoint* operator->() const { return page.get(); }

    CV::RefPtr<PageEndpoint> page;
};

// A view configuration for the tests: recording adapter, the UI thread's job manager.
inline KR_2_2::KrView::Config viewConfig(const std::string& id, AdapterRecorder& recorder,
                                         UiThread& ui) {
    KR_2_2::KrView::Config c;
    c.id = id;
    c.adapterFactory = recorder.factory();
    c.jobs = &ui.jm;
    return c;
}

// The body of a reply message (inline data or fast-lane payload).
inline std::string replyBody(const KR_2_2::KrApiMessage& m) {
    std::string body;
    if (m.hasFastLane())
        m.readFastLane(KR_2_2::KrTransportHolder::get()->fastLane(), body, true);
    else if (m.data().IsString())
        body = m.data().GetString();
    else if (!m.data().IsNull())
        body = CV::json::write(m.data());
    return body;
}

}  // namespace kr_test
