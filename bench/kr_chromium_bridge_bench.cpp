// Page -> native -> page round trips on a real headless Chromium, timed inside the page with
// performance.now() (median per round trip; the page clock is coarsened to about 0.1 ms, so
// the mean over many round trips is printed too).
//
// - api:  kr_api.router.makeRequest('/kr_api/bench_echo', 'POST', {s: <size bytes>}) from
//         the application page: the binding carries the message out, the view's API root
//         parses and routes it to an echo part, and the reply comes back as a script the
//         bridge runs in the page, where the router completes the request.
// - bare: the same message text (captured from the api path) sent through the binding to an
//         endpoint that sends it straight back: transport plus Runtime.evaluate, no routing.
//
// Both kinds are measured interleaved in the same batches, so each line prints its figure
// next to the other's. One view for the whole run (the UI pool runs once per process).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>

#include "bench/kr_chromium_bench_support.h"
#include "foundation/json.h"
#include "resources/server_resource_handler.h"

namespace {

using namespace kr_bench;

// Sends every message back to its sender: the bare transport + evaluate round trip.
class EchoEndpoint : public KR_2_2::KrEndpoint {
  public:
    using KrEndpoint::KrEndpoint;
    void onMessage(const std::string& from, const std::string&, const std::string& text) override {
        send(from, text);
    }
};

// The page side: one round trip of each kind, interleaved, n times; the durations in ms.
const char* kPageScript = R"JS(
window.krBench = (() => {
  let echoWaiting = null;
  kr_bridge.addMessageListener((from, msg) => {
    if (from !== 'bench_echo' || !echoWaiting) return;
    const done = echoWaiting;
    echoWaiting = null;
    done(msg);
  });
  const api = (data) => new Promise((resolve, reject) =>
    kr_api.router.makeRequest('/kr_api/bench_echo', 'POST', data, resolve,
                              (code) => reject(new Error('api error ' + code))));
  const bare = (text) => new Promise((resolve) => {
    echoWaiting = resolve;
    kr_bridge.sendMessage('bench_echo', text);
  });
  // The exact text the api path sends for this data (captured at the bridge).
  async function messageText(data) {
    const original = kr_bridge.sendMessage;
    let captured = null;
    kr_bridge.sendMessage = function (to, msg) { captured = msg; return original.call(this, to, msg); };
    try { await api(data); } finally { kr_bridge.sendMessage = original; }
    return captured;
  }
  return {
    async run(size, n) {
      const data = {s: 'x'.repeat(size)};
      const text = await messageText(data);
      const back = await api(data);
      if (!back || typeof back.s !== 'string' || back.s.length !== size)
        throw new Error('api echo came back wrong');
      if ((await bare(text)) !== text) throw new Error('bare echo came back wrong');
      const out = {api: [], bare: [], bytes: text.length};
      for (let i = 0; i < n; ++i) {
        let t = performance.now();
        await api(data);
        out.api.push(performance.now() - t);
        t = performance.now();
        await bare(text);
        out.bare.push(performance.now() - t);
      }
      return out;
    },
  };
})();
true
)JS";

constexpr int kBatch = 25;
constexpr int kBatches = 10;

BenchView* gView = nullptr;

struct Batch {
    std::vector<double> api, bare;  // ms
    std::size_t bytes = 0;
};

Batch runBatch(std::int64_t size) {
    const std::string text =
        gView->eval("krBench.run(" + std::to_string(size) + ", " + std::to_string(kBatch) + ")");
    auto doc = CV::json::parse(text);
    Batch b;
    for (const auto& v : CV::json::member(doc, "api").GetArray())
        b.api.push_back(v.GetDouble());
    for (const auto& v : CV::json::member(doc, "bare").GetArray())
        b.bare.push_back(v.GetDouble());
    b.bytes = CV::json::member(doc, "bytes").GetUint64();
    return b;
}

// kind: true = the API root path (the figure), false = bare binding + evaluate (reference).
void roundTrip(benchmark::State& state, bool apiPath) {
    if (!gView) {
        state.SkipWithError("no view");
        return;
    }
    std::vector<double> api, bare;
    std::size_t bytes = 0;
    for (auto _ : state) {
        Batch b;
        try {
            b = runBatch(state.range(0));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        state.SetIterationTime(median(apiPath ? b.api : b.bare) / 1000.0);
        api.insert(api.end(), b.api.begin(), b.api.end());
        bare.insert(bare.end(), b.bare.begin(), b.bare.end());
        bytes = b.bytes;
    }
    auto us = [](double ms) { return benchmark::Counter(ms * 1000.0); };
    state.counters["api_med_us"] = us(median(api));
    state.counters["api_mean_us"] = us(mean(api));
    state.counters["api_p90_us"] = us(percentile(api, 0.9));
    state.counters["bare_med_us"] = us(median(bare));
    state.counters["bare_mean_us"] = us(mean(bare));
    state.counters["bare_p90_us"] = us(percentile(bare, 0.9));
    state.counters["msg_bytes"] = benchmark::Counter(static_cast<double>(bytes));
    state.SetLabel(apiPath ? "page->API root->page (bare binding->evaluate alongside)"
                           : "page->binding->echo->evaluate->page (reference)");
}

void BM_BridgeApiRoundTrip(benchmark::State& state) {
    roundTrip(state, true);
}
void BM_BareBindingRoundTrip(benchmark::State& state) {
    roundTrip(state, false);
}

BENCHMARK(BM_BridgeApiRoundTrip)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(16384)
    ->Arg(262144)
    ->Iterations(kBatches)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareBindingRoundTrip)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(16384)
    ->Arg(262144)
    ->Iterations(kBatches)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    BenchHome home;
    auto echo = CV::makeRef<EchoEndpoint>("bench_echo");
    KR_2_2::KrTransportHolder::get()->registerEndpoint(echo);
    int rc = 0;
    {
        BenchView view;
        // The API root's echo: the POST body comes back as the reply's JSON data.
        auto part = CV::makeRef<CV::BasicServerHandlerPart>("bench_echo");
        part->setPost([](const CV::RefPtr<CV::ServerRequest>& r) -> std::int16_t {
            r->writer()->setContentType("application/json");
            r->writer()->write(r->body());
            return 0;
        });
        view.root()->addResource(part);
        try {
            if (auto error = view.startReady(); !error.empty())
                throw std::runtime_error(error);
            view.eval(kPageScript);
            // Warm-up: the first round trips compile the page's code paths.
            view.eval("krBench.run(1024, 50).then(() => true)");
            gView = &view;
        } catch (const std::exception& e) {
            std::cerr << "kr_chromium_bridge_bench: the view did not start: " << e.what() << "\n";
            rc = 1;
        }
        if (gView)
            benchmark::RunSpecifiedBenchmarks();
        gView = nullptr;
    }
    KR_2_2::KrTransportHolder::get()->unregisterEndpoint("bench_echo");
    benchmark::Shutdown();
    return rc;
}
