// Resident memory of a process with one view on a real headless Chromium (the application's
// page loaded and its kr_api ready), of the program alone and with every Chromium process
// below it, next to a bare Chromium on a blank page measured in the same run.
//
// Figures (bytes, printed with binary prefixes): RSS from /proc/<pid>/status VmRSS, PSS from
// /proc/<pid>/smaps_rollup (shared pages split among the processes mapping them, so a tree's
// sum counts each page once). The browser's tree is its pid and every process whose parent
// chain leads to it. Both are read after a settling pause; Iterations(1): one view per
// process, because the UI pool runs once per process.
//
// The sign-in view keeps its cookies apart from the page's. The view run also measures what
// that costs in the two forms it could take: a further page in a browser context of its own
// in the same browser (what the program does), and a second browser with a profile of its
// own showing the same page.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <iostream>

#include "bench/kr_chromium_bench_support.h"
#include "korrin/kr_native_view_host.h"

namespace {

using namespace kr_bench;

constexpr std::chrono::milliseconds kSettle{2000};
// A page like the provider's sign-in page: a small form with a style sheet.
constexpr const char* kSignInPage =
    "data:text/html,<!doctype html><style>body{font:16px sans-serif}form{max-width:360px}"
    "</style><form><h1>Sign in</h1><input type=email><input type=password>"
    "<button>Sign in</button></form>";

BenchHome* gHome = nullptr;

benchmark::Counter bytes(std::uint64_t value) {
    return benchmark::Counter(static_cast<double>(value), benchmark::Counter::kDefaults,
                              benchmark::Counter::OneK::kIs1024);
}

void BM_BareChromiumBlankPage(benchmark::State& state) {
    TreeMemory browser;
    for (auto _ : state) {
        BareBrowser bare(gHome->path() / "bare");
        if (!bare.waitForPage()) {
            state.SkipWithError("the blank page did not show");
            return;
        }
        std::this_thread::sleep_for(kSettle);
        browser = treeMemory(bare.pid());
    }
    state.counters["chromium_rss"] = bytes(browser.rss);
    state.counters["chromium_pss"] = bytes(browser.pss);
    state.counters["processes"] = benchmark::Counter(static_cast<double>(browser.processes));
    state.SetLabel("bare Chromium, data:text/html, (reference)");
}

void BM_ViewMemory(benchmark::State& state) {
    static bool ran = false;
    if (ran) {
        state.SkipWithError("one view per process");
        return;
    }
    ran = true;
    std::uint64_t selfRss = 0, selfPss = 0;
    TreeMemory browser, withSignIn, secondBrowser;
    for (auto _ : state) {
        BenchView view;
        if (auto error = view.startReady(); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::this_thread::sleep_for(kSettle);
        selfRss = rssBytes(::getpid());
        selfPss = pssBytes(::getpid());
        browser = treeMemory(view.controller()->browserPid());

        // The sign-in view as a further page in a cookie store of its own.
        auto host =
            view.onUi([&] { return KR_2_2::NativeViewHost::create(view.sharedController()); });
        auto opened = view.onUi([&] {
            return host->createHostedView("cva.login", kSignInPage, {true, {}});
        });
        if (!opened->waitFor(BenchView::kLimitMs) || !opened->isResolved()) {
            state.SkipWithError("the sign-in view did not open");
            return;
        }
        std::this_thread::sleep_for(kSettle);
        withSignIn = treeMemory(view.controller()->browserPid());
        view.onUi([&] { host.reset(); });

        // The same page in a second browser with a profile of its own.
        BareBrowser second(gHome->path() / "second-profile", kSignInPage);
        if (!second.waitForPage()) {
            state.SkipWithError("the second browser's page did not show");
            return;
        }
        std::this_thread::sleep_for(kSettle);
        secondBrowser = treeMemory(second.pid());
    }
    state.counters["signin_context_added_pss"] = bytes(withSignIn.pss - browser.pss);
    state.counters["signin_context_added_rss"] = bytes(withSignIn.rss - browser.rss);
    state.counters["signin_second_browser_pss"] = bytes(secondBrowser.pss);
    state.counters["signin_second_browser_rss"] = bytes(secondBrowser.rss);
    state.counters["self_rss"] = bytes(selfRss);
    state.counters["self_pss"] = bytes(selfPss);
    state.counters["chromium_rss"] = bytes(browser.rss);
    state.counters["chromium_pss"] = bytes(browser.pss);
    state.counters["total_rss"] = bytes(selfRss + browser.rss);
    state.counters["total_pss"] = bytes(selfPss + browser.pss);
    state.counters["processes"] = benchmark::Counter(static_cast<double>(browser.processes + 1));
    state.SetLabel("program with one view, index.html, kr_api ready");
}

BENCHMARK(BM_BareChromiumBlankPage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    BenchHome home;
    gHome = &home;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gHome = nullptr;
    return 0;
}
