// API messages per second through a view's API root: the page side sends a tagged GET to a
// trivial resource, the root parses it, routes it, and the reply message travels back to the
// page endpoint. Beside it, in the same run, the transport alone (one endpoint to another,
// same message size) as the reference for what the bridge adds. No browser: the page is an
// in-process endpoint. Delivery is direct (the endpoints take messages on "pool.ui" and no UI
// thread is registered), plus one variant where the root runs on a pool strand and every
// message crosses threads as a job.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "foundation/job_manager.h"
#include "korrin/kr_api_root.h"
#include "korrin/kr_transport.h"
#include "resources/server_resource_handler.h"

namespace {

using namespace KR_2_2;

class CountingEndpoint : public KrEndpoint {
  public:
    using KrEndpoint::KrEndpoint;
    void onMessage(const std::string&, const std::string&, const std::string& text) override {
        bytes_ += text.size();
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++count_;
        }
        cv_.notify_one();
    }
    void waitFor(std::uint64_t n) {
        std::unique_lock<std::mutex> guard(lock_);
        cv_.wait(guard, [&] { return count_ >= n; });
    }
    std::uint64_t count() {
        std::lock_guard<std::mutex> guard(lock_);
        return count_;
    }

  private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::uint64_t count_ = 0;
    std::atomic<std::uint64_t> bytes_{0};
};

std::string requestText() {
    KrApiMessage m;
    m.setPath("/kr_api/ping");
    m.setMethod("GET");
    m.setResponsePath("/kr_api/router");
    m.setTag("12345");
    m.setData(CV::json::parse(R"({"productId":"demo.product","version":">=1.0"})"));
    return m.toText();
}

void BM_TransportAlone(benchmark::State& state) {
    auto t = CV::makeRef<KrTransport>();
    auto a = CV::makeRef<CountingEndpoint>("a");
    auto b = CV::makeRef<CountingEndpoint>("b");
    t->registerEndpoint(a);
    t->registerEndpoint(b);
    const std::string text = requestText();
    for (auto _ : state)
        benchmark::DoNotOptimize(a->send("b", text));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("endpoint to endpoint, " + std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_TransportAlone);

struct BenchView {
    CV::RefPtr<KrTransport> transport = CV::makeRef<KrTransport>();
    CV::RefPtr<KrApiRoot> root = CV::makeRef<KrApiRoot>("bench_local", "bench");
    CV::RefPtr<CountingEndpoint> page = CV::makeRef<CountingEndpoint>("bench");

    explicit BenchView(bool rootOnStrand) {
        if (rootOnStrand) {
            CV::JobManager::instance().createPoolWithStrand("kr.bench.pool", "kr.bench.strand", 1);
            root->setJobContext("kr.bench.pool", "kr.bench.strand");
        }
        auto ping = CV::makeRef<CV::BasicServerHandlerPart>("ping");
        ping->setGet([](const CV::RefPtr<CV::ServerRequest>& r) -> std::int16_t {
            r->writer()->write(std::string("{\"pong\":true}"));
            return 0;
        });
        root->addResource(ping);
        transport->registerEndpoint(root);
        transport->registerEndpoint(page);
    }
};

void BM_ApiRoundTrip(benchmark::State& state) {
    BenchView v(false);
    const std::string text = requestText();
    for (auto _ : state)
        v.page->send("bench_local", text);
    if (v.page->count() != static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("a reply went missing");
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("page -> root routing -> trivial resource -> reply to page");
}
BENCHMARK(BM_ApiRoundTrip);

void BM_ApiRoundTripAcrossThreads(benchmark::State& state) {
    BenchView v(true);
    const std::string text = requestText();
    std::uint64_t sent = 0;
    for (auto _ : state) {
        v.page->send("bench_local", text);
        v.page->waitFor(++sent);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("as above, the root on a pool strand (one job per message)");
}
BENCHMARK(BM_ApiRoundTripAcrossThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
