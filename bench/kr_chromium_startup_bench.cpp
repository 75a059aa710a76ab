// Time from process start to the application page reporting "kr_api" ready, on a real
// headless Chromium, next to the time a bare Chromium takes to show a blank page.
//
// Each sample is a fresh process (the UI pool runs once per process, and a warm process would
// hide the start-up cost): the benchmark spawns this program again with "--sample-view" or
// "--sample-bare" and the parent's monotonic clock reading; the child prints the milliseconds
// from that reading (taken just before the spawn) to the moment it was ready, and exits.
//   view: a KrApiRoot, the controller's initialize() and navigate(index.html?krId=...) at
//         once, until the root's whenApiReady() resolves (the page's "/kr_api/ready").
//   bare: KrChromiumBrowser launched on data:text/html, until a page target shows it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "bench/kr_chromium_bench_support.h"
#include "platform/process.h"

namespace {

using namespace kr_bench;
using Clock = std::chrono::steady_clock;

constexpr int kSamples = 5;

double msSince(std::int64_t startNs) {
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    return static_cast<double>(now - startNs) / 1e6;
}

// The child: one start-up, printed as "ready_ms <ms> init_ms <ms>" ("failed <reason>").
int sample(const std::string& kind, std::int64_t startNs) {
    BenchHome home;
    if (kind == "bare") {
        BareBrowser browser(home.path() / "bare");
        if (!browser.waitForPage()) {
            std::cout << "failed no page\n";
            return 1;
        }
        const double ready = msSince(startNs);
        std::cout << "ready_ms " << ready << " init_ms " << ready << "\n";
        return 0;
    }
    BenchView view;
    auto ready = view.startAndLoad();
    if (auto error = view.waitStarted(); !error.empty()) {
        std::cout << "failed " << error << "\n";
        return 1;
    }
    const double init = msSince(startNs);
    if (!ready->waitFor(BenchView::kLimitMs) || !ready->isResolved()) {
        std::cout << "failed kr_api not ready\n";
        return 1;
    }
    std::cout << "ready_ms " << msSince(startNs) << " init_ms " << init << "\n" << std::flush;
    return 0;
}

std::string selfPath() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void startUp(benchmark::State& state, const std::string& kind) {
    std::vector<double> ready, init;
    for (auto _ : state) {
        const auto startNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count();
        auto result = platform::runAndCapture(
            {selfPath(), "--sample-" + kind, std::to_string(startNs)}, std::chrono::seconds(60));
        // The log shares standard output: the figures are on the line that starts with them.
        double readyMs = 0, initMs = 0;
        std::string word1, word2;
        const std::string output = result ? result->output : std::string();
        const auto at = output.rfind("\nready_ms ") != std::string::npos
                            ? output.rfind("\nready_ms ") + 1
                            : output.rfind("ready_ms ", 0);
        std::istringstream out(at == std::string::npos ? std::string() : output.substr(at));
        if (!result || result->exitCode != 0 || !(out >> word1 >> readyMs >> word2 >> initMs) ||
            word1 != "ready_ms") {
            state.SkipWithError(("sample failed: " + (result ? result->output : "no run")).c_str());
            return;
        }
        state.SetIterationTime(readyMs / 1000.0);
        ready.push_back(readyMs);
        init.push_back(initMs);
    }
    state.counters["ready_med_ms"] = median(ready);
    state.counters["ready_min_ms"] = *std::min_element(ready.begin(), ready.end());
    state.counters["ready_max_ms"] = *std::max_element(ready.begin(), ready.end());
    if (kind == "view")
        state.counters["browser_ready_med_ms"] = median(init);
    state.SetLabel(kind == "view" ? "process start -> page's kr_api ready"
                                  : "process start -> bare Chromium blank page (reference)");
}

void BM_StartToApiReady(benchmark::State& state) {
    startUp(state, "view");
}
void BM_BareChromiumStart(benchmark::State& state) {
    startUp(state, "bare");
}

BENCHMARK(BM_StartToApiReady)->Iterations(kSamples)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareChromiumStart)
    ->Iterations(kSamples)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strncmp(argv[1], "--sample-", 9) == 0)
        return sample(argv[1] + 9, std::stoll(argv[2]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
