// Jobs per second through CV::JobManager::submit, on a pool and on a strand, next to plain
// boost::asio::post of the same work to the same io_context (and to a plain strand of it), in
// one run. A job counts when its finish step is done, so the figure includes the job object,
// the outcome callback and the bookkeeping on the job service strand; a raw handler counts
// when it has run. At the end the program prints the cost of the job layer as a multiple of a
// raw post (the medians when run with --benchmark_repetitions). The figures move with the
// machine's load: run it on a quiet machine, e.g.
//   job_manager_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

#include "foundation/asio.h"
#include "foundation/job_manager.h"

namespace {

constexpr int kBatch = 20000;
const std::string kBenchStrand = "bench.strand";

CV::JobManager& manager() {
    static CV::JobManager* jm = [] {
        auto* m = new CV::JobManager();
        m->pool(CV::kDefaultPoolName)->createStrand(kBenchStrand);
        return m;
    }();
    return *jm;
}

// Counts a batch down; the last one wakes the benchmark thread.
struct Countdown {
    std::atomic<int> left{0};
    void arm(int n) { left.store(n, std::memory_order_release); }
    void hit() {
        if (left.fetch_sub(1, std::memory_order_acq_rel) == 1)
            left.notify_one();
    }
    void wait() {
        int v = left.load(std::memory_order_acquire);
        while (v != 0) {
            left.wait(v, std::memory_order_acquire);
            v = left.load(std::memory_order_acquire);
        }
    }
};

Countdown countdown;
std::atomic<std::uint64_t> sink{0};

// The work every variant does: the same tiny body.
inline void work() {
    sink.fetch_add(1, std::memory_order_relaxed);
}

class CountingJob : public CV::Job {
  public:
    const char* name() const override { return "bench.job"; }
    CV::eJobResult run() override {
        work();
        return CV::kJobDone;
    }
    void onFinished(CV::eJobResult) override { countdown.hit(); }
};

void report(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["jobs_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}

void BM_RawPost(benchmark::State& state) {
    auto& io = manager().pool(CV::kDefaultPoolName)->ioContext();
    for (auto _ : state) {
        countdown.arm(kBatch);
        for (int i = 0; i < kBatch; ++i) {
            boost::asio::post(io, [] {
                work();
                countdown.hit();
            });
        }
        countdown.wait();
    }
    report(state);
}

void BM_RawStrandPost(benchmark::State& state) {
    auto& io = manager().pool(CV::kDefaultPoolName)->ioContext();
    auto strand = boost::asio::make_strand(io);
    for (auto _ : state) {
        countdown.arm(kBatch);
        for (int i = 0; i < kBatch; ++i) {
            boost::asio::post(strand, [] {
                work();
                countdown.hit();
            });
        }
        countdown.wait();
    }
    report(state);
}

void BM_SubmitPool(benchmark::State& state) {
    auto& jm = manager();
    for (auto _ : state) {
        countdown.arm(kBatch);
        for (int i = 0; i < kBatch; ++i)
            jm.submit(CV::makeRef<CountingJob>(), CV::kDefaultPoolName);
        countdown.wait();
    }
    report(state);
}

void BM_SubmitStrand(benchmark::State& state) {
    auto& jm = manager();
    for (auto _ : state) {
        countdown.arm(kBatch);
        for (int i = 0; i < kBatch; ++i) {
            jm.submit(CV::makeRef<CountingJob>(), CV::kDefaultPoolName, kBenchStrand);
        }
        countdown.wait();
    }
    report(state);
}

// The everyday form: a lambda, counted when it has run (its finish step follows on its own).
void BM_SubmitLambdaPool(benchmark::State& state) {
    auto& jm = manager();
    for (auto _ : state) {
        countdown.arm(kBatch);
        for (int i = 0; i < kBatch; ++i) {
            jm.submit([] {
                work();
                countdown.hit();
            });
        }
        countdown.wait();
    }
    report(state);
}

BENCHMARK(BM_RawPost)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubmitPool)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubmitLambdaPool)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawStrandPost)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubmitStrand)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints the usual table, then each job figure as a multiple of the raw post it compares to.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred)
                continue;
            auto it = r.counters.find("jobs_per_second");
            if (it == r.counters.end())
                continue;
            // With --benchmark_repetitions the median is the figure; otherwise the one run.
            const std::string& fn = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                medians_[fn] = it->second.value;
            } else if (r.run_type == Run::RT_Iteration) {
                rates_[fn] = it->second.value;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const std::pair<const char*, const char*> pairs[] = {
            {"BM_SubmitPool", "BM_RawPost"},
            {"BM_SubmitLambdaPool", "BM_RawPost"},
            {"BM_SubmitStrand", "BM_RawPost"},
            {"BM_SubmitStrand", "BM_RawStrandPost"},
        };
        for (auto& [name, rate] : medians_)
            rates_[name] = rate;
        std::printf("\nJob layer cost (time per job / time per raw post; goal <= 3x):\n");
        for (auto [job, raw] : pairs) {
            if (!rates_.count(job) || !rates_.count(raw) || rates_[job] <= 0)
                continue;
            std::printf("  %-20s vs %-17s %8.0f vs %8.0f per second: %.2fx\n", job, raw,
                        rates_[job], rates_[raw], rates_[raw] / rates_[job]);
        }
    }

  private:
    std::map<std::string, double> rates_;
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
