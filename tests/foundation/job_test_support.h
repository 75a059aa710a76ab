// Helpers of the job system tests: a recording job, waiting with a deadline, and a fixture
// with a private JobManager whose log goes to a file in a temporary HOME.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "foundation/promise.h"
#include "tests/support/temp_home.h"

namespace jobtest {

// Polls until the condition holds or the time is up; true when it held.
inline bool waitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A job that records what happened to it; `finished` resolves with the outcome of each finish
// step (reset it with `rearm` before a resubmission).
class RecordingJob : public CV::Job {
  public:
    explicit RecordingJob(std::string name = "test.job", CV::eJobResult outcome = CV::kJobDone)
        : name_(std::move(name)), outcome_(outcome) {}

    const char* name() const override { return name_.c_str(); }
    CV::eJobResult run() override {
        runs.fetch_add(1);
        {
            std::lock_guard<std::mutex> g(lock);
            runThreadName = CV::JobThreadIdentifier::current().poolName() + "|" +
                            CV::JobThreadIdentifier::current().strandName();
        }
        if (body)
            body();
        return outcome_;
    }
    void onDone() override { done.fetch_add(1); }
    void onAborted() override { aborted.fetch_add(1); }
    void onFailed() override { failed.fetch_add(1); }
    void onFinished(CV::eJobResult r) override {
        finishedCount.fetch_add(1);
        std::lock_guard<std::mutex> g(lock);
        finishedOnServiceStrand =
            CV::JobThreadIdentifier::current().poolName() == CV::kPriorityPoolName &&
            CV::JobThreadIdentifier::current().strandName() == CV::kJobServiceStrandName;
        auto p = finished;
        p->resolve(r);
    }
    void rearm() {
        std::lock_guard<std::mutex> g(lock);
        finished = CV::makePromise<CV::eJobResult>();
    }
    // Waits for the finish step and returns its outcome (fails the test on time-out).
    CV::eJobResult waitFinished() {
        CV::RefPtr<CV::Promise<CV::eJobResult>> p;
        {
            std::lock_guard<std::mutex> g(lock);
            p = finished;
        }
        EXPECT_TRUE(p->waitFor(10000)) << name_ << " did not finish";
        return p->value().value_or(CV::kJobRejected);
    }

    std::function<void()> body;
    std::atomic<int> runs{0}, done{0}, aborted{0}, failed{0}, finishedCount{0};
    std::mutex lock;
    std::string runThreadName;
    bool finishedOnServiceStrand = false;
    CV::RefPtr<CV::Promise<CV::eJobResult>> finished = CV::makePromise<CV::eJobResult>();

  private:
    std::string name_;
    CV::eJobResult outcome_;
};

// A gate that jobs wait at until the test opens it. Going away, it opens and waits until no
// job is inside wait() any more, so a test that stops early leaves no job on a dead gate.
class Gate {
  public:
    ~Gate() {
        std::unique_lock<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
        cv_.wait(g, [this] { return waiters_ == 0; });
    }
    void open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> g(m_);
        ++waiters_;
        cv_.wait_for(g, std::chrono::seconds(10), [this] { return open_; });
        --waiters_;
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiters_ = 0;
};

class JobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The logger binds its components to the first run file it is given, so the whole
        // test program shares one file; each test reads what was written after it began.
        static const std::filesystem::path file = [] {
            auto p = std::filesystem::temp_directory_path() /
                     ("tolva-job-test-" + std::to_string(::getpid()) + ".log");
            std::filesystem::remove(p);
            CV::Logger::instance().setDefaultPath(p.string());
            static struct Remover {
                std::filesystem::path path;
                ~Remover() {
                    std::error_code ec;
                    std::filesystem::remove(path, ec);
                }
            } remover{p};
            return p;
        }();
        logFile_ = file;
        logStart_ = tolva::test::readFile(logFile_).size();
        jm_ = std::make_unique<CV::JobManager>();
    }
    void TearDown() override { jm_.reset(); }

    std::string logText() const { return tolva::test::readFile(logFile_).substr(logStart_); }
    bool logHas(const std::string& text) const { return logText().find(text) != std::string::npos; }

    tolva::test::TempHome home_;
    std::filesystem::path logFile_;
    std::size_t logStart_ = 0;
    std::unique_ptr<CV::JobManager> jm_;
};

}  // namespace jobtest
