/*
 * Tests the job manager through the JobTest fixture: submitting jobs and lambdas to named pools
 * and strands, chains built with then() and the flags that decide whether dependants of a failed
 * or aborted parent run or are aborted, delays, the UI pool driven by run and poll, the stopping
 * flag, cancellation, tree dumps, pool creation, JobSync tracking and message jobs. Most tests
 * submit through jm_, block on waitFinished or waitUntil, then check run counts, results, thread
 * names and lines from logHas. Gates hold a job inside its body so queued or concurrent states can
 * be observed. Each test that adds a finish listener removes it before the listener goes out of
 * scope.
 */
#include "foundation/job_manager.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "foundation/message_job.h"
#include "platform/thread_name.h"
#include "tests/foundation/job_test_support.h"

using CV::eJobResult;
using CV::makeRef;
using CV::RefPtr;
using jobtest::Gate;
using jobtest::JobTest;
using jobtest::RecordingJob;
using jobtest::waitUntil;

namespace {

// Keeps the key of each finished job; the mutex is needed because onJobFinished runs on a job
// manager thread while the test thread calls count().
class FinishCounter : public CV::JobFinishListener {
  public:
    void onJobFinished(CV::JobKey key) override {
        std::lock_guard<std::mutex> g(lock);
        keys.push_back(key);
    }
    std::size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return keys.size();
    }
    std::mutex lock;
    std::vector<CV::JobKey> keys;
};

}  // namespace

TEST_F(JobTest, JobRunsOnItsPoolThenFinishesOnTheJobServiceStrand) {
    auto job = makeRef<RecordingJob>("unit.job");
    std::string threadName;
    bool current = false;
    job->body = [&] {
        threadName = platform::currentThreadName();
        // Both "strand.none" and an empty strand name match a job with no strand, while the
        // service strand or another pool do not.
        current = jm_->isCurrentThread("pool.dflt", "strand.none") &&
                  jm_->isCurrentThread("pool.dflt", "") &&
                  !jm_->isCurrentThread("pool.dflt", "strand.job.service") &&
                  !jm_->isCurrentThread("pool.prio", "strand.none");
    };
    FinishCounter listener;
    jm_->addFinishListener(&listener);
    ASSERT_TRUE(jm_->submit(job));
    EXPECT_EQ(job->waitFinished(), CV::kJobDone);
    // Default pool workers are named "jspool.dflt" plus a number from 1 to 4, so a match shows the
    // body ran on one of its four workers.
    EXPECT_TRUE(std::regex_match(threadName, std::regex("jspool\\.dflt[1-4]"))) << threadName;
    EXPECT_TRUE(current);
    EXPECT_EQ(job->runs, 1);
    EXPECT_EQ(job->done, 1);
    EXPECT_EQ(job->aborted + job->failed, 0);
    EXPECT_EQ(job->result(), CV::kJobDone);
    EXPECT_TRUE(job->finishedOnServiceStrand);
    // The listener is notified after waitFinished has returned, so the count is polled rather than
    // read once.
    ASSERT_TRUE(waitUntil([&] { return listener.count() == 1; }));
    EXPECT_EQ(listener.keys[0], job->key());
    // Once finished, the job no longer counts as submitted, which is what allows it to be
    // submitted again later.
    EXPECT_FALSE(job->isSubmitted());
    EXPECT_FALSE(jm_->isCurrentThread("pool.dflt", "strand.none"));  // the test's own thread
    jm_->removeFinishListener(&listener);
}

TEST_F(JobTest, LambdaSubmissionsMapTheirReturnToAnOutcome) {
    std::atomic<int> runs{0};
    // void, bool and eJobResult bodies; pool, strand and delay forms.
    EXPECT_TRUE(jm_->submit([&] { runs.fetch_add(1); }));
    EXPECT_TRUE(jm_->submit([&] { return runs.fetch_add(1) >= 0; }, "pool.prio"));
    EXPECT_TRUE(jm_->submit(
        [&] {
            runs.fetch_add(1);
            return CV::kJobDone;
        },
        "pool.dflt", "strand.x"));
    // The number after the pool is a delay in milliseconds; 0 runs without waiting.
    EXPECT_TRUE(jm_->submit([&] { runs.fetch_add(1); }, "pool.dflt", 0));
    EXPECT_TRUE(jm_->submit([&] { runs.fetch_add(1); }, "pool.dflt", "strand.x", 20));
    // An unknown pool makes submit return false and the lambda never runs, so the total stays at
    // 5.
    EXPECT_FALSE(jm_->submit([&] { runs.fetch_add(1); }, "no.such.pool"));
    ASSERT_TRUE(waitUntil([&] { return runs == 5; }));

    struct Outcome {
        CV::_LambdaJob::Body body;
        eJobResult expected;
    };
    // Maps a body's return value to the job result: done, failed and aborted pass through, and an
    // empty body ends failed. A bool body returning false also ends failed, as the boolJob check
    // below shows.
    std::vector<Outcome> outcomes = {
        {[] { return CV::kJobDone; }, CV::kJobDone},
        {[] { return CV::kJobFailed; }, CV::kJobFailed},
        {[] { return CV::kJobAborted; }, CV::kJobAborted},
        {nullptr, CV::kJobFailed},  // an empty body throws std::bad_function_call
    };
    for (auto& o : outcomes) {
        auto job = makeRef<CV::_LambdaJob>(o.body);
        EXPECT_STREQ(job->name(), "cv.lambda.job");
        ASSERT_TRUE(jm_->submit(job));
        // These are not RecordingJobs, so the test waits for the submitted flag to clear before
        // reading result().
        ASSERT_TRUE(waitUntil([&] { return !job->isSubmitted(); }));
        EXPECT_EQ(job->result(), o.expected);
    }
    auto boolJob = CV::makeLambdaJob([] { return false; });
    ASSERT_TRUE(jm_->submit(boolJob));
    ASSERT_TRUE(waitUntil([&] { return !boolJob->isSubmitted(); }));
    EXPECT_EQ(boolJob->result(), CV::kJobFailed);
}

TEST_F(JobTest, SubmittingTheSameJobTwiceIsRejectedAndLogged) {
    auto job = makeRef<RecordingJob>("twice.job");
    Gate gate;
    job->body = [&] { gate.wait(); };
    ASSERT_TRUE(jm_->submit(job));
    EXPECT_TRUE(job->isSubmitted());
    // While the first submission is still running, every further submit returns false, whatever
    // pool, strand or delay it names.
    EXPECT_FALSE(jm_->submit(job));
    EXPECT_FALSE(jm_->submit(job, "pool.prio", "strand.other", 0));
    EXPECT_EQ(job->poolName(), "pool.dflt");  // names of a submitted job are left alone
    gate.open();
    EXPECT_EQ(job->waitFinished(), CV::kJobDone);
    EXPECT_EQ(job->runs, 1);
    // The log line is compared character for character, so changing its wording breaks this test.
    EXPECT_TRUE(logHas("[ERR] Job: JobManager rejecing already-submitted job: twice.job"));
}

TEST_F(JobTest, NullJobOrUnknownPoolReturnsFalseAndLeavesJobUntouched) {
    // A null job is refused with false.
    EXPECT_FALSE(jm_->submit(RefPtr<CV::JobBase>()));
    auto job = makeRef<RecordingJob>("lost.job");
    EXPECT_FALSE(jm_->submit(job, "pool.missing"));
    EXPECT_FALSE(job->isSubmitted());
    EXPECT_EQ(job->runs, 0);
    // Unlike a double submission, a refusal for an unknown pool writes nothing about the job to
    // the log.
    EXPECT_FALSE(logHas("lost.job"));
    // The same job then goes to a real pool.
    EXPECT_TRUE(jm_->submit(job, "pool.dflt"));
    EXPECT_EQ(job->waitFinished(), CV::kJobDone);
}

TEST_F(JobTest, FailedOrAbortedParentCancelsOrSubmitsTheChainByItsFlags) {
    struct Case {
        eJobResult firstOutcome;
        bool submitOnAbort;
        bool submitOnFailure;
        bool childrenRun;
    };
    // Each row gives the parent's outcome, its two flags and whether second and third run. They
    // run when the parent is done, when it failed with submit-on-failure, or when it aborted with
    // submit-on-abort. The last row shows that submit-on-abort does not cover a failure. When the
    // children do not run, both the direct child and the grandchild end aborted.
    const Case cases[] = {
        {CV::kJobFailed, false, false, false},  {CV::kJobFailed, false, true, true},
        {CV::kJobAborted, false, false, false}, {CV::kJobAborted, true, false, true},
        {CV::kJobDone, false, false, true},     {CV::kJobFailed, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "outcome " << c.firstOutcome << " abort "
                                        << c.submitOnAbort << " failure " << c.submitOnFailure);
        auto first = makeRef<RecordingJob>("first", c.firstOutcome);
        auto second = makeRef<RecordingJob>("second");
        auto third = makeRef<RecordingJob>("third");
        first->setSubmitChildrenOnAbort(c.submitOnAbort);
        first->setSubmitChildrenOnFailure(c.submitOnFailure);
        first->then(second);
        second->then(third);
        // pendingCount counts parents that have not yet finished; second has only first.
        EXPECT_EQ(second->pendingCount(), 1u);
        ASSERT_TRUE(jm_->submit(first));
        EXPECT_EQ(first->waitFinished(), c.firstOutcome);
        EXPECT_EQ(second->waitFinished(), c.childrenRun ? CV::kJobDone : CV::kJobAborted);
        EXPECT_EQ(third->waitFinished(), c.childrenRun ? CV::kJobDone : CV::kJobAborted);
        for (auto* j : {second.get(), third.get()}) {
            EXPECT_EQ(j->runs, c.childrenRun ? 1 : 0);
            EXPECT_EQ(j->aborted, c.childrenRun ? 0 : 1);
            // A child that does not run still gets exactly one finish callback, through the abort
            // path.
            EXPECT_EQ(j->finishedCount, 1);
            EXPECT_FALSE(j->skip());  // reset by the finish step
        }
        // After the parent finishes, its list of dependants is emptied.
        EXPECT_TRUE(first->dependants().empty());
    }
}

TEST_F(JobTest, JobWithTwoParentsRunsOnceAfterBoth) {
    auto a = makeRef<RecordingJob>("parent.a");
    auto b = makeRef<RecordingJob>("parent.b");
    auto child = makeRef<RecordingJob>("child");
    Gate gateA, gateB;
    a->body = [&] { gateA.wait(); };
    b->body = [&] { gateB.wait(); };
    std::atomic<int> parentsFinishedAtChildRun{-1};
    // The child stores how many parents had completed onDone when it ran; 2 proves it waited for
    // both.
    child->body = [&] { parentsFinishedAtChildRun = a->done + b->done; };
    a->then(child);
    b->then(child);
    EXPECT_EQ(child->pendingCount(), 2u);
    ASSERT_TRUE(jm_->submit(a));
    ASSERT_TRUE(jm_->submit(b, "pool.dflt"));
    gateA.open();
    EXPECT_EQ(a->waitFinished(), CV::kJobDone);
    // The pause gives a wrongly released child time to run; it must still be waiting, with one
    // parent left.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(child->runs, 0);
    EXPECT_EQ(child->pendingCount(), 1u);
    gateB.open();
    EXPECT_EQ(child->waitFinished(), CV::kJobDone);
    EXPECT_EQ(child->runs, 1);
    EXPECT_EQ(parentsFinishedAtChildRun, 2);
}

TEST_F(JobTest, ThenAppendsBelowEveryLeafAndIgnoresInvalidCalls) {
    auto root = makeRef<RecordingJob>("root");
    auto left = makeRef<RecordingJob>("left");
    auto right = makeRef<RecordingJob>("right");
    root->then(left);
    // With left already attached, right is hung below left, giving root -> left -> right rather
    // than two siblings.
    root->then(right);  // root has a dependant: goes below the leaf `left`
    EXPECT_EQ(root->dependants().size(), 1u);
    EXPECT_EQ(left->dependants().size(), 1u);
    root->then(root);     // self: ignored
    root->then(nullptr);  // null: ignored
    EXPECT_EQ(root->dependants().size(), 1u);
    EXPECT_EQ(right->pendingCount(), 1u);

    // A chain built by successive then() calls on its head.
    auto p1 = makeRef<RecordingJob>("p1");
    auto p2 = makeRef<RecordingJob>("p2");
    auto top = makeRef<RecordingJob>("top");
    auto end = makeRef<RecordingJob>("end");
    top->then(p1);
    // The result is top -> p1 -> p2 -> end, so end waits only on p2.
    top->then(p2);  // top has a dependant already: p2 goes below the leaf p1
    top->then(end);
    EXPECT_EQ(end->pendingCount(), 1u);
    EXPECT_EQ(p2->dependants().size(), 1u);

    // then() on a submitted job does nothing.
    auto busy = makeRef<RecordingJob>("busy");
    Gate gate;
    busy->body = [&] { gate.wait(); };
    ASSERT_TRUE(jm_->submit(busy));
    auto late = makeRef<RecordingJob>("late");
    // then() on a job that is already submitted is dropped; late gains no parent.
    busy->then(late);
    EXPECT_EQ(late->pendingCount(), 0u);
    EXPECT_TRUE(busy->dependants().empty());
    gate.open();
    EXPECT_EQ(busy->waitFinished(), CV::kJobDone);

    // The whole chain of `top` runs in order.
    std::mutex m;
    std::vector<std::string> order;
    for (auto* j : {top.get(), p1.get(), p2.get(), end.get()}) {
        // The bodies are set only now, after busy has finished, so the chain built above is run
        // with them in place.
        j->body = [&, j] {
            std::lock_guard<std::mutex> g(m);
            order.push_back(j->name());
        };
    }
    ASSERT_TRUE(jm_->submit(top));
    EXPECT_EQ(end->waitFinished(), CV::kJobDone);
    // The order follows the chain built by successive then() calls, not any submission order.
    EXPECT_EQ(order, (std::vector<std::string>{"top", "p1", "p2", "end"}));
}

TEST_F(JobTest, DiamondJoinWaitsForEveryLeaf) {
    // `shared` waits for a and b; a later then() on a reaches its leaf `shared`.
    auto a = makeRef<RecordingJob>("a");
    auto b = makeRef<RecordingJob>("b");
    auto shared = makeRef<RecordingJob>("shared");
    a->then(shared);
    b->then(shared);
    auto tail = makeRef<RecordingJob>("tail");
    // The leaf reached from a is shared, so tail is placed below shared and waits only on it.
    a->then(tail);  // below `shared`
    EXPECT_EQ(tail->pendingCount(), 1u);
    ASSERT_TRUE(jm_->submit(a));
    ASSERT_TRUE(jm_->submit(b));
    EXPECT_EQ(tail->waitFinished(), CV::kJobDone);
    EXPECT_EQ(shared->runs, 1);
    EXPECT_EQ(tail->runs, 1);
}

TEST_F(JobTest, JobsOnOneStrandNeverOverlapAndKeepTheirOrder) {
    // Four worker threads, yet jobs on strand.serial must run one at a time and in submission
    // order.
    jm_->createPoolWithStrand("pool.wide", "strand.serial", 4);
    constexpr int kJobs = 200;
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> finished{0};
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(jm_->submit(
            [&, i] {
                // Raises maxInside to the current count without a lock: on failure
                // compare_exchange_weak reloads prev, and the loop ends once now is not above prev
                // or the store succeeds. For example, with now 2 and prev 1, it stores 2.
                int now = inside.fetch_add(1) + 1;
                int prev = maxInside.load();
                while (now > prev && !maxInside.compare_exchange_weak(prev, now)) {
                }
                EXPECT_TRUE(jm_->isCurrentThread("pool.wide", "strand.serial"));
                // The short sleep widens the window in which a second job could overlap if the
                // strand did not serialise.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                {
                    std::lock_guard<std::mutex> g(m);
                    order.push_back(i);
                }
                inside.fetch_sub(1);
                finished.fetch_add(1);
            },
            "pool.wide", "strand.serial"));
    }
    ASSERT_TRUE(waitUntil([&] { return finished == kJobs; }));
    EXPECT_EQ(maxInside.load(), 1);
    // Each entry must equal its index, so jobs ran in the order they were submitted.
    for (int i = 0; i < kJobs; ++i)
        ASSERT_EQ(order[i], i);
}

TEST_F(JobTest, DefaultPoolRunsFourJobsAtOnce) {
    std::atomic<int> arrived{0};
    std::atomic<int> maxTogether{0};
    Gate release;
    std::atomic<int> finished{0};
    // Each job blocks on release, so all four can be inside together only if four workers run at
    // once; with fewer, arrived never reaches 4 and the wait times out.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(jm_->submit([&] {
            int n = arrived.fetch_add(1) + 1;
            int prev = maxTogether.load();
            while (n > prev && !maxTogether.compare_exchange_weak(prev, n)) {
            }
            release.wait();
            finished.fetch_add(1);
        }));
    }
    // All four are inside at the same time, so the pool has four workers running them.
    EXPECT_TRUE(waitUntil([&] { return arrived == 4; }));
    EXPECT_EQ(maxTogether.load(), 4);
    release.open();
    ASSERT_TRUE(waitUntil([&] { return finished == 4; }));
}

TEST_F(JobTest, ExceptionsAreCaughtLoggedAndEndTheJobFailed) {
    // Throws from onDone or onFinished, as chosen by where; the body throws instead when where is
    // "run".
    struct ThrowingJob : RecordingJob {
        using RecordingJob::RecordingJob;
        std::string where;
        void onDone() override {
            RecordingJob::onDone();
            if (where == "end")
                throw std::runtime_error("end broke");
        }
        void onFinished(eJobResult r) override {
            RecordingJob::onFinished(r);
            if (where == "post")
                throw std::logic_error("post broke");
        }
    };
    struct Case {
        std::string where;
        eJobResult outcome;
        int failedCallbacks;
        std::string logLine;
    };
    // A throw in the body ends the job failed and calls onFailed once; a throw in onDone ends it
    // failed without onFailed; a throw in onFinished leaves the result done. Each case logs at INF
    // level with the phase and the exception text.
    const Case cases[] = {
        {"run", CV::kJobFailed, 1,
         "[INF] Job: JobManager aborted job thrower.run with exception run broke"},
        {"end", CV::kJobFailed, 0,
         "[INF] Job: JobManager job thrower.end had exception on end: end broke"},
        {"post", CV::kJobDone, 0,
         "[INF] Job: JobManager job thrower.post had exception on post-processing: post broke"},
    };
    FinishCounter listener;
    jm_->addFinishListener(&listener);
    std::size_t expectedFinishes = 0;
    for (const auto& c : cases) {
        auto job = makeRef<ThrowingJob>("thrower." + c.where);
        job->where = c.where;
        if (c.where == "run")
            job->body = [] { throw std::runtime_error("run broke"); };
        ASSERT_TRUE(jm_->submit(job));
        EXPECT_EQ(job->waitFinished(), c.outcome) << c.where;
        EXPECT_EQ(job->failed, c.failedCallbacks) << c.where;
        EXPECT_EQ(job->finishedCount, 1) << c.where;
        ++expectedFinishes;
        // Listeners hear of the job even when onFinished threw.
        EXPECT_TRUE(waitUntil([&] { return listener.count() == expectedFinishes; })) << c.where;
        EXPECT_TRUE(logHas(c.logLine)) << c.logLine << "\n" << logText();
        // The pool survived: it still runs jobs.
        auto after = makeRef<RecordingJob>();
        ASSERT_TRUE(jm_->submit(after));
        EXPECT_EQ(after->waitFinished(), CV::kJobDone);
        // That follow-up job also reaches the listener, so the expected count rises by one more.
        expectedFinishes++;
    }
    jm_->removeFinishListener(&listener);
}

TEST_F(JobTest, FinishedJobCanBeSubmittedAgainToAnotherPoolAndFromOnFinished) {
    jm_->createPoolWithStrand("job.pool.brax", "job.strand.brax", 1);
    auto job = makeRef<RecordingJob>("again");
    // The test expects the names read back after finishing to be pool.dflt and strand.none here.
    ASSERT_TRUE(jm_->submit(job, "pool.dflt", "strand.a", 0));
    EXPECT_EQ(job->waitFinished(), CV::kJobDone);
    EXPECT_EQ(job->poolName(), "pool.dflt");
    EXPECT_EQ(job->strandName(), "strand.none");
    job->rearm();
    // Second run of the same job, on a pool created with one thread and its own strand;
    // runThreadName records pool and strand joined by a bar.
    ASSERT_TRUE(jm_->submit(job, "job.pool.brax", "job.strand.brax"));
    EXPECT_EQ(job->waitFinished(), CV::kJobDone);
    EXPECT_EQ(job->runThreadName, "job.pool.brax|job.strand.brax");
    EXPECT_EQ(job->runs, 2);

    // A job that resubmits itself from onFinished, three times in all.
    struct Repeating : RecordingJob {
        CV::JobManager* jm = nullptr;
        std::atomic<int> left{3};
        // left starts at 3 and fetch_sub returns the old value: at 3 and 2 the job resubmits
        // itself, and at 1 it calls RecordingJob::onFinished. Only that last call lets
        // waitFinished return, after the third run.
        void onFinished(eJobResult r) override {
            if (left.fetch_sub(1) > 1) {
                // selfHandle() gives a reference to this same job, so resubmitting from inside
                // onFinished is allowed once the job has finished.
                EXPECT_TRUE(jm->submit(selfHandle(), "pool.prio"));
            } else {
                RecordingJob::onFinished(r);
            }
        }
    };
    auto rep = makeRef<Repeating>();
    rep->jm = jm_.get();
    ASSERT_TRUE(jm_->submit(rep));
    EXPECT_EQ(rep->waitFinished(), CV::kJobDone);
    EXPECT_EQ(rep->runs, 3);
}

TEST_F(JobTest, DelayedJobsWaitOnTimersOfTheirPool) {
    // Checks the delay with no strand and with a named strand.
    for (std::string strand : {"strand.none", "strand.late"}) {
        auto job = makeRef<RecordingJob>("late");
        auto start = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point ranAt;
        job->body = [&] { ranAt = std::chrono::steady_clock::now(); };
        ASSERT_TRUE(jm_->submit(job, "pool.dflt", strand, 150));
        // The delay passed to submit is stored on the job and readable through delay().
        EXPECT_EQ(job->delay(), 150u);
        EXPECT_EQ(job->waitFinished(), CV::kJobDone);
        // steady_clock is used so that changes to the wall clock cannot shorten the measured wait.
        EXPECT_GE(ranAt - start, std::chrono::milliseconds(150)) << strand;
    }
    // A chained job waits for its stored delay after its parent finished.
    auto parent = makeRef<RecordingJob>("parent");
    auto child = makeRef<RecordingJob>("child");
    std::chrono::steady_clock::time_point parentAt, childAt;
    parent->body = [&] { parentAt = std::chrono::steady_clock::now(); };
    child->body = [&] { childAt = std::chrono::steady_clock::now(); };
    // The 120 ms delay is kept on the child and counted from when the parent finishes.
    parent->then(child, 120);
    ASSERT_TRUE(jm_->submit(parent));
    EXPECT_EQ(child->waitFinished(), CV::kJobDone);
    EXPECT_GE(childAt - parentAt, std::chrono::milliseconds(120));
}

TEST_F(JobTest, UiPoolRunsOnTheThreadThatRunsItAndIgnoresDelays) {
    // No thread is a UI thread until some thread drives the UI pool.
    EXPECT_FALSE(jm_->hasUiThread());
    auto job = makeRef<RecordingJob>("ui.job");
    std::thread::id ranOn;
    job->body = [&] {
        ranOn = std::this_thread::get_id();
        EXPECT_TRUE(jm_->isUiThread());
        EXPECT_TRUE(jm_->isCurrentThread("pool.ui", "strand.none"));
    };
    auto start = std::chrono::steady_clock::now();
    // Posted from another thread, with a delay that the UI pool ignores.
    std::thread poster([&] { EXPECT_TRUE(jm_->submit(job, "pool.ui", 5000)); });
    poster.join();
    auto stopper = makeRef<RecordingJob>("ui.stop");
    stopper->body = [&] { jm_->uiPool().stop(); };
    job->then(stopper);  // not allowed: job is submitted already, so submit it on its own
    EXPECT_TRUE(stopper->dependants().empty());
    ASSERT_TRUE(jm_->submit(stopper, "pool.ui"));
    // run() blocks the test thread, running UI jobs on it until the stopper calls stop().
    jm_->uiPool().run();  // returns when the stopper ran
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // After running the UI pool, the test thread counts as the UI thread.
    EXPECT_TRUE(jm_->isUiThread());
    EXPECT_EQ(job->waitFinished(), CV::kJobDone);
    EXPECT_EQ(stopper->waitFinished(), CV::kJobDone);
    // The strand part is empty for a UI job with no strand given.
    EXPECT_EQ(job->runThreadName, "pool.ui|");
}

TEST_F(JobTest, UiPoolPollRunsReadyJobsWithoutBlocking) {
    auto job = makeRef<RecordingJob>("ui.poll");
    // poll() returns how many jobs it ran and does not block; with nothing queued it returns 0.
    EXPECT_EQ(jm_->uiPool().poll(), 0u);
    ASSERT_TRUE(jm_->submit(job, "pool.ui"));
    // A UI job stays queued until some thread runs or polls the UI pool.
    EXPECT_EQ(job->runs, 0);  // nothing runs it until the main thread turns
    EXPECT_EQ(jm_->uiPool().poll(), 1u);
    EXPECT_EQ(job->runs, 1);
    EXPECT_EQ(job->waitFinished(), CV::kJobDone);
}

TEST_F(JobTest, StoppingFlagRejectsSubmissionsAndAbortsQueuedJobs) {
    // One worker and one strand, so queued waits behind blocker.
    jm_->createPoolWithStrand("pool.one", "strand.one", 1);
    Gate gate;
    std::atomic<bool> entered{false};
    auto blocker = makeRef<RecordingJob>("blocker");
    blocker->body = [&] {
        entered = true;
        gate.wait();
    };
    auto queued = makeRef<RecordingJob>("queued");
    ASSERT_TRUE(jm_->submit(blocker, "pool.one", "strand.one"));
    ASSERT_TRUE(jm_->submit(queued, "pool.one", "strand.one"));
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
    // While stopping, submit returns false and the job ends kJobRejected without running; a job
    // already queued ends aborted when its turn comes.
    jm_->setStopping(true);
    EXPECT_TRUE(jm_->isStopping());
    auto refused = makeRef<RecordingJob>("refused");
    EXPECT_FALSE(jm_->submit(refused));
    EXPECT_EQ(refused->waitFinished(), CV::kJobRejected);
    EXPECT_EQ(refused->runs, 0);
    EXPECT_FALSE(refused->isSubmitted());
    gate.open();
    EXPECT_EQ(blocker->waitFinished(), CV::kJobDone);
    EXPECT_EQ(queued->waitFinished(), CV::kJobAborted);
    EXPECT_EQ(queued->runs, 0);
    EXPECT_EQ(queued->aborted, 1);
    // Clearing the flag and rearming the refused job lets it be submitted and run normally.
    jm_->setStopping(false);
    refused->rearm();
    EXPECT_TRUE(jm_->submit(refused));
    EXPECT_EQ(refused->waitFinished(), CV::kJobDone);
}

TEST_F(JobTest, CancelledJobsAreNotRunAndEndAborted) {
    auto own = makeRef<RecordingJob>("own");
    // Three ways to cancel: on the job itself, through a JobCancellation token shared by two jobs,
    // and with the skip flag. Each job is still accepted, then ends aborted without running, with
    // one abort callback.
    own->cancel();
    auto token = makeRef<CV::JobCancellation>();
    auto s1 = makeRef<RecordingJob>("s1");
    auto s2 = makeRef<RecordingJob>("s2");
    s1->setCancellation(token);
    s2->setCancellation(token);
    token->cancel();
    auto skipped = makeRef<RecordingJob>("skipped");
    skipped->setSkip(true);
    for (auto& j : {own, s1, s2, skipped}) {
        ASSERT_TRUE(jm_->submit(j));
        EXPECT_EQ(j->waitFinished(), CV::kJobAborted);
        EXPECT_EQ(j->runs, 0);
        EXPECT_EQ(j->aborted, 1);
    }
}

// Each line is "-(depth)" indented by two spaces per level, then the name, [pool|strand], the two
// child flags and a descendant count. A bare JobBase is listed as Unknown.
TEST_F(JobTest, DumpTreeLogsEveryJobIndentedByDepth) {
    auto root = makeRef<RecordingJob>("dump.root");
    auto child = makeRef<RecordingJob>("dump.child");
    auto bare = makeRef<CV::JobBase>();
    root->setPoolName("pool.prio");
    root->setSubmitChildrenOnFailure(true);
    root->then(child);
    child->then(bare);
    root->dumpTree(jm_->log());
    std::string text = logText();
    // The count is of direct dependants: root shows 1 although two jobs lie below it.
    EXPECT_NE(text.find("Job: -(0) dump.root [pool.prio|strand.none]  (cancel children on abort, "
                        "submit children on failure) descendants: 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Job:   -(1) dump.child [pool.dflt|strand.none]  (cancel children on "
                        "abort, cancel children on failure) descendants: 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Job:     -(2) Unknown [pool.dflt|strand.none]  "), std::string::npos);
    // A bare JobBase has nothing to run: it ends failed.
    auto lone = makeRef<CV::JobBase>();
    ASSERT_TRUE(jm_->submit(lone));
    ASSERT_TRUE(waitUntil([&] { return !lone->isSubmitted(); }));
    // A bare JobBase has no body, so it ends failed.
    EXPECT_EQ(lone->result(), CV::kJobFailed);
}

TEST_F(JobTest, PoolsAreCreatedOnceWithNamedThreadsAndStrands) {
    // Standard pools: four workers for pool.dflt, one for pool.prio, which also holds the job
    // service strand, and none for pool.ui.
    EXPECT_TRUE(waitUntil([&] { return jm_->pool("pool.dflt")->runningThreads() == 4; }));
    EXPECT_TRUE(waitUntil([&] { return jm_->pool("pool.prio")->runningThreads() == 1; }));
    EXPECT_EQ(jm_->pool("pool.ui")->runningThreads(), 0);
    EXPECT_TRUE(jm_->pool("pool.prio")->hasStrand("strand.job.service"));
    EXPECT_EQ(jm_->pool("nope"), nullptr);

    // A thread count of 0 still starts one worker; calling again for the same pool adds the new
    // strand and one more thread, for 2 in all.
    jm_->createPoolWithStrand("FileEventWatcher", "s.FileEventWatcher", 0);
    ASSERT_TRUE(waitUntil([&] { return jm_->pool("FileEventWatcher")->runningThreads() == 1; }));
    EXPECT_TRUE(jm_->pool("FileEventWatcher")->hasStrand("s.FileEventWatcher"));
    jm_->createPoolWithStrand("FileEventWatcher", "s.second", 1);
    EXPECT_TRUE(jm_->pool("FileEventWatcher")->hasStrand("s.second"));
    ASSERT_TRUE(waitUntil([&] { return jm_->pool("FileEventWatcher")->runningThreads() == 2; }));
    // Repeated createPool calls on one name add threads rather than replacing the pool: 2 plus 1
    // gives 3.
    jm_->createPool("pool.extra", 2);
    jm_->createPool("pool.extra", 1);
    ASSERT_TRUE(waitUntil([&] { return jm_->pool("pool.extra")->runningThreads() == 3; }));

    // Each worker names itself "js" + pool + its number.
    std::mutex m;
    std::set<std::string> names;
    Gate gate;
    std::atomic<int> in{0};
    std::atomic<int> out{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(jm_->submit(
            [&] {
                {
                    std::lock_guard<std::mutex> g(m);
                    names.insert(platform::currentThreadName());
                }
                in.fetch_add(1);
                gate.wait();
                out.fetch_add(1);
            },
            "pool.extra"));
    }
    ASSERT_TRUE(waitUntil([&] { return in == 3; }));
    gate.open();
    // Waiting for all three to leave keeps the local gate alive until no job still touches it.
    ASSERT_TRUE(waitUntil([&] { return out == 3; }));  // nobody still uses the gate
    // Worker numbers run on across both createPool calls, from 1 to 3.
    EXPECT_EQ(names, (std::set<std::string>{"jspool.extra1", "jspool.extra2", "jspool.extra3"}));
}

TEST_F(JobTest, JobSyncWaitsForTrackedJobsAndGivesUpAtItsTimeout) {
    auto& sync = jm_->jobSync();
    auto quick = makeRef<RecordingJob>("tracked");
    // Tracking starts before submit; the count drops back to 0 on its own once the job finishes.
    sync.track(quick);
    EXPECT_EQ(sync.trackedCount(), 1u);
    ASSERT_TRUE(jm_->submit(quick));
    EXPECT_EQ(quick->waitFinished(), CV::kJobDone);
    EXPECT_TRUE(waitUntil([&] { return sync.trackedCount() == 0; }));

    // A tracked job that is queued behind a blocker is skipped by waitForJobs.
    jm_->createPoolWithStrand("pool.sync", "strand.sync", 1);
    Gate gate;
    std::atomic<bool> entered{false};
    auto blocker = makeRef<RecordingJob>("sync.blocker");
    blocker->body = [&] {
        entered = true;
        gate.wait();
    };
    auto queued = makeRef<RecordingJob>("sync.queued");
    ASSERT_TRUE(jm_->submit(blocker, "pool.sync", "strand.sync"));
    ASSERT_TRUE(jm_->submit(queued, "pool.sync", "strand.sync"));
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
    sync.track(blocker);
    sync.track(queued);
    auto start = std::chrono::steady_clock::now();
    // The blocker holds the only worker, so waiting with a 100 ms limit gives up and logs an
    // error; the check allows 90 ms for timer slack.
    sync.waitForJobs(100);  // the blocker holds: time-out
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    EXPECT_TRUE(logHas("[ERR] Job: JobSync::waitForJobs(), shutdown timeout reached"));
    gate.open();
    // With the gate open, this wait ends with nothing tracked; queued ends aborted without
    // running, while blocker ran once.
    sync.waitForJobs(0);
    EXPECT_EQ(sync.trackedCount(), 0u);
    EXPECT_EQ(queued->waitFinished(), CV::kJobAborted);
    EXPECT_EQ(queued->runs, 0);
    EXPECT_EQ(blocker->runs, 1);
}

namespace {
// A writer that only counts its answers (the real writers need a socket or a page).
class TestMessage : public CV::MessageWriter {
  public:
    // open_ is what isOpen() reports.
    explicit TestMessage(bool open) : open_(open) {}
    void setStatus(int) override {}
    void write(const std::string&) override {}
    std::string consumerId() override { return "test"; }
    bool isOpen() override { return open_; }
    void finish() override { finishes.fetch_add(1); }
    // Counts calls to finish(), which the job uses as its reply at the end.
    std::atomic<int> finishes{0};

  private:
    bool open_;
};

class EchoJob : public CV::MessageJob {
  public:
    using CV::MessageJob::MessageJob;
    const char* name() const override { return "echo.job"; }
    void process(const RefPtr<CV::MessageWriter>&) override { processed.fetch_add(1); }
    std::atomic<int> processed{0};
};
}  // namespace

TEST_F(JobTest, MessageJobProcessesOpenMessagesAndRepliesOnEndWhenAsked) {
    struct Case {
        bool hasMessage;
        bool open;
        bool replyOnEnd;
        eJobResult outcome;
        int processed;
        int finishes;
    };
    // Each row gives whether a message is set, whether it is open, the reply flag and the expected
    // result. Without a message, or with a closed one, the job fails without calling process. With
    // an open one it is done, and finish is called only when replyOnEnd is set.
    const Case cases[] = {
        {false, false, true, CV::kJobFailed, 0, 0},
        {true, false, true, CV::kJobFailed, 0, 0},
        {true, true, false, CV::kJobDone, 1, 0},
        {true, true, true, CV::kJobDone, 1, 1},
    };
    for (const auto& c : cases) {
        auto message = makeRef<TestMessage>(c.open);
        auto job = makeRef<EchoJob>();
        if (c.hasMessage)
            job->setMessage(message);
        job->setReplyOnEnd(c.replyOnEnd);
        EXPECT_EQ(job->replyOnEnd(), c.replyOnEnd);
        ASSERT_TRUE(jm_->submit(job));
        ASSERT_TRUE(waitUntil([&] { return !job->isSubmitted(); }));
        EXPECT_EQ(job->result(), c.outcome);
        EXPECT_EQ(job->processed, c.processed);
        EXPECT_EQ(message->finishes, c.finishes);
    }
    // An aborted message job replies too.
    auto message = makeRef<TestMessage>(true);
    auto job = makeRef<EchoJob>(message);
    job->setReplyOnEnd(true);
    // A cancelled message job does not process, yet with replyOnEnd it still calls finish once.
    job->cancel();
    ASSERT_TRUE(jm_->submit(job));
    ASSERT_TRUE(waitUntil([&] { return !job->isSubmitted(); }));
    EXPECT_EQ(job->result(), CV::kJobAborted);
    EXPECT_EQ(job->processed, 0);
    EXPECT_EQ(message->finishes, 1);
}

TEST_F(JobTest, ManyThreadsSubmittingChainsAllFinish) {
    constexpr int kThreads = 4;
    constexpr int kChains = 50;
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    // Sized up front so each thread writes only its own index t * kChains + i, with no lock.
    std::vector<RefPtr<RecordingJob>> tails(kThreads * kChains);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kChains; ++i) {
                auto a = CV::makeLambdaJob([&] { ran.fetch_add(1); });
                auto b = CV::makeLambdaJob([&] { ran.fetch_add(1); });
                auto tail = makeRef<RecordingJob>("tail");
                a->then(b);
                // a already has b, so tail goes below b, making a -> b -> tail.
                a->then(tail);
                tails[t * kChains + i] = tail;
                // Odd i go to pool.dflt and even i to pool.prio; every i divisible by 3 uses
                // strand.s.
                EXPECT_TRUE(jm_->submit(a, i % 2 ? "pool.dflt" : "pool.prio",
                                        i % 3 ? "strand.none" : "strand.s"));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (auto& tail : tails)
        EXPECT_EQ(tail->waitFinished(), CV::kJobDone);
    // Each chain runs two lambdas: 4 threads times 50 chains times 2 gives 400.
    EXPECT_EQ(ran.load(), kThreads * kChains * 2);
}

TEST(JobManagerInstance, IsOneProcessWideManagerWithTheStandardPools) {
    auto& jm = CV::JobManager::instance();
    // instance() returns the same manager each time and it already has the three standard pools.
    EXPECT_EQ(&jm, &CV::JobManager::instance());
    EXPECT_NE(jm.pool("pool.dflt"), nullptr);
    EXPECT_NE(jm.pool("pool.prio"), nullptr);
    EXPECT_NE(jm.pool("pool.ui"), nullptr);
    auto p = CV::makePromise<std::string>();
    // A lambda submitted without a pool runs on pool.dflt; the promise carries the worker's name
    // back to the test thread.
    EXPECT_TRUE(jm.submit([p] { p->resolve(platform::currentThreadName()); }));
    ASSERT_TRUE(p->waitFor(10000));
    // rfind from position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(p->value()->rfind("jspool.dflt", 0), 0u);
}
