/*
 * Tests the periodic task scheduler that the job manager runs. The cases cover when a PeriodicTask
 * is first due and due again, how the wait before the next pass is chosen, and how cancel() and
 * stop() end the scheduler thread while schedule() starts it again. They also cover failure
 * callbacks and retries, where actions run (a named pool and strand, or inline on the scheduler
 * thread), and how names and intervals are normalised. The fixture replaces the clock with a
 * counter in seconds, so passAt() decides every due time instead of real time.
 */
#include "foundation/scheduled_task.h"

#include <gtest/gtest.h>

#include "tests/foundation/job_test_support.h"

using CV::makeRef;
using CV::PeriodicTask;
using CV::RefPtr;
using jobtest::Gate;
using jobtest::waitUntil;

namespace {

// The clock's starting value. Every test time is written as an offset from it.
constexpr std::int64_t kT = 1'700'000'000;

// The scheduler runs on the job manager with a clock the test moves by hand; each step wakes
// the scheduler and waits until it has made one more pass.
class SchedulerTest : public jobtest::JobTest {
  protected:
    // The clock is installed after JobTest::SetUp() has made jm_. The lambda reads the atomic
    // now_, so moves made by the test are seen on the scheduler thread.
    void SetUp() override {
        JobTest::SetUp();
        now_ = kT;
        jm_->setClock([this] { return now_.load(); });
    }
    // Moves the clock to `t` and waits for a whole pass made at that time (a pass already
    // under way when the clock moved does not count).
    void passAt(std::int64_t t) {
        now_ = t;
        // Without the wake, the scheduler would sleep its computed wait, for example 10 s or 51 s,
        // before seeing the new time.
        jm_->wake();
        ASSERT_TRUE(waitUntil([&] { return jm_->lastPassTime() == t; }));
    }
    // Waits until the scheduler has made at least n passes in all.
    void waitForPasses(std::uint64_t n) {
        ASSERT_TRUE(waitUntil([&] { return jm_->passCount() >= n; }));
    }
    // The action counts each run and returns result. A false result counts as a failed run, as the
    // flaky test shows. runs is captured by reference, so it must outlive every run of the task.
    RefPtr<PeriodicTask> countingTask(const std::string& name, float interval,
                                      std::atomic<int>& runs, bool result = true) {
        auto task = makeRef<PeriodicTask>(name, interval);
        task->setAction([&runs, result] {
            runs.fetch_add(1);
            return result;
        });
        return task;
    }

    std::atomic<std::int64_t> now_{0};
};

}  // namespace

// The interval is 60 s. The task does not run at kT + 59 or kT + 60, and first runs at kT + 61.
TEST_F(SchedulerTest, PeriodicTaskFirstRunsAtTheFirstPassAfterOneInterval) {
    std::atomic<int> runs{0};
    auto task = countingTask("every.minute", 60, runs);
    jm_->schedule(task);
    EXPECT_TRUE(jm_->isSchedulerRunning());
    waitForPasses(1);
    EXPECT_EQ(runs, 0);
    // Before the first run the next run time (last run 0 + 60) lies in the past: 10 s, not 0.
    EXPECT_EQ(jm_->lastWaitMs(), 10'000);
    passAt(kT + 59);
    passAt(kT + 60);
    // The short sleep gives a job that was wrongly started time to show up before runs is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(runs, 0);
    passAt(kT + 61);
    ASSERT_TRUE(waitUntil([&] { return task->runCount() == 1 && !task->isRunning(); }));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(task->lastRun(), kT + 61);
    // Idle again: the next run is one interval after the last one.
    passAt(kT + 70);
    EXPECT_EQ(jm_->lastWaitMs(), 51'000);
    passAt(kT + 120);
    EXPECT_EQ(runs, 1);
    passAt(kT + 121);
    ASSERT_TRUE(waitUntil([&] { return task->runCount() == 2; }));
}

// The interval is 5 s. The action blocks on the gate, so the first run, started at kT + 6, is
// still going at kT + 100. The wait is then one interval, 5'000 ms, and no second run starts at kT
// + 200. When the action returns at kT + 200, the next run falls due at kT + 205.
TEST_F(SchedulerTest, RunningTaskIsNotDueAgainAndItsWaitCountsFromNow) {
    Gate gate;
    std::atomic<int> entered{0};
    auto task = makeRef<PeriodicTask>("slow.task", 5);
    task->setAction([&] {
        entered.fetch_add(1);
        gate.wait();
        return true;
    });
    jm_->schedule(task);
    waitForPasses(1);
    passAt(kT + 6);
    ASSERT_TRUE(waitUntil([&] { return entered == 1; }));
    EXPECT_TRUE(task->isRunning());
    passAt(kT + 100);
    EXPECT_EQ(jm_->lastWaitMs(), 5'000);
    passAt(kT + 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(entered, 1);
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return !task->isRunning(); }));
    EXPECT_EQ(task->lastRun(), kT + 200);  // taken when the action returned
    passAt(kT + 205);
    ASSERT_TRUE(waitUntil([&] { return entered == 2; }));
}

// After cancel(), the next pass drops the task. With no tasks left, the thread ends. The task
// never ran, because its 30 s interval never passed on the clock.
TEST_F(SchedulerTest, CancellingTheOnlyTaskEndsTheThreadAfterItsNextPass) {
    std::atomic<int> runs{0};
    auto task = countingTask("to.cancel", 30, runs);
    jm_->schedule(task);
    waitForPasses(1);
    EXPECT_EQ(jm_->taskCount(), 1u);
    task->cancel();
    jm_->wake();
    ASSERT_TRUE(waitUntil([&] { return !jm_->isSchedulerRunning(); }));
    EXPECT_EQ(jm_->taskCount(), 0u);
    EXPECT_EQ(runs, 0);
    // The next schedule starts a new thread.
    std::atomic<int> runs2{0};
    auto next = countingTask("after.cancel", 1, runs2);
    jm_->schedule(next);
    EXPECT_TRUE(jm_->isSchedulerRunning());
    passAt(kT + 2);
    ASSERT_TRUE(waitUntil([&] { return runs2 == 1; }));
}

// A false result calls the failure callback but still sets the last run. After the run at kT + 11,
// kT + 15 is too early, and the retry comes at kT + 21. runCount() counts failed runs too.
TEST_F(SchedulerTest, FailedActionCallsItsCallbackAndIsRetriedAtTheNextDueTime) {
    std::atomic<int> runs{0};
    std::atomic<int> failures{0};
    auto task = countingTask("flaky", 10, runs, false);
    task->setFailureCallback([&] { failures.fetch_add(1); });
    jm_->schedule(task);
    waitForPasses(1);
    passAt(kT + 11);
    ASSERT_TRUE(waitUntil([&] { return failures == 1 && !task->isRunning(); }));
    passAt(kT + 15);
    EXPECT_EQ(runs, 1);
    passAt(kT + 21);
    ASSERT_TRUE(waitUntil([&] { return failures == 2; }));
    EXPECT_EQ(task->runCount(), 2);
}

// The pooled task's action reports the pool and strand of the job it runs in. The inline task runs
// on a thread other than the test's, and its first run throws to show that the scheduler carries
// on.
TEST_F(SchedulerTest, TasksRunInJobsOnTheirPoolAndStrandOrInlineOnTheSchedulerThread) {
    jm_->createPoolWithStrand("pool.tasks", "strand.tasks", 1);
    std::mutex m;
    std::string jobWhere;
    std::thread::id inlineThread;
    auto pooled = makeRef<PeriodicTask>("pooled", 1, "pool.tasks", "strand.tasks");
    pooled->setAction([&] {
        std::lock_guard<std::mutex> g(m);
        jobWhere = CV::JobThreadIdentifier::current().poolName() + "|" +
                   CV::JobThreadIdentifier::current().strandName();
        return true;
    });
    std::atomic<int> inlineRuns{0};
    auto inlineTask = makeRef<PeriodicTask>("inline", 1);
    inlineTask->setRunInline(true);
    inlineTask->setAction([&]() -> bool {
        {
            std::lock_guard<std::mutex> g(m);
            inlineThread = std::this_thread::get_id();
        }
        if (inlineRuns.fetch_add(1) == 0)
            throw std::runtime_error("first inline run fails");
        return true;
    });
    jm_->schedule(pooled);
    jm_->schedule(inlineTask);
    passAt(kT + 2);
    ASSERT_TRUE(waitUntil([&] { return pooled->runCount() == 1 && inlineRuns == 1; }));
    // The inline task threw: the scheduler lives on and runs it again.
    EXPECT_FALSE(inlineTask->isRunning());
    passAt(kT + 4);
    ASSERT_TRUE(waitUntil([&] { return inlineRuns == 2 && pooled->runCount() == 2; }));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(jobWhere, "pool.tasks|strand.tasks");
    EXPECT_NE(inlineThread, std::this_thread::get_id());
    EXPECT_NE(inlineThread, std::thread::id());
}

// With no such pool the job cannot be submitted. The failure is logged, the task is not left
// marked as running, and the action never runs.
TEST_F(SchedulerTest, TaskOnAMissingPoolIsLoggedAndStaysIdle) {
    std::atomic<int> runs{0};
    auto task = makeRef<PeriodicTask>("nowhere", 1, "pool.missing");
    task->setAction([&] { return runs.fetch_add(1) >= 0; });
    jm_->schedule(task);
    passAt(kT + 2);
    EXPECT_FALSE(task->isRunning());
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(logHas("Could not submit the job of task nowhere"));
}

// stop() ends the thread but keeps the task (taskCount() stays 1). The next schedule() restarts
// the thread, and both tasks run at kT + 2.
TEST_F(SchedulerTest, StopEndsTheThreadAndScheduleStartsItAgain) {
    std::atomic<int> runs{0};
    auto task = countingTask("stoppable", 1, runs);
    jm_->schedule(task);
    waitForPasses(1);
    jm_->stop();
    ASSERT_TRUE(waitUntil([&] { return !jm_->isSchedulerRunning(); }));
    EXPECT_EQ(jm_->taskCount(), 1u);
    std::atomic<int> runs2{0};
    jm_->schedule(countingTask("restart", 1, runs2));
    EXPECT_TRUE(jm_->isSchedulerRunning());
    passAt(kT + 2);
    ASSERT_TRUE(waitUntil([&] { return runs == 1 && runs2 == 1; }));
}

// A null task is logged and starts no thread. Float seconds are cut to whole seconds, and anything
// below 1 becomes 0: 2.9 gives 2, 0.5 and -3 give 0. An empty name gets "untitled_task", which
// also names its log component. The defaults are pool "pool.dflt", strand "strand.none" and an
// object as task data.
TEST_F(SchedulerTest, NullTaskIsLoggedAndNamesAndIntervalsAreNormalised) {
    jm_->schedule(nullptr);
    EXPECT_TRUE(logHas("[ERR] TaskScheduler: Cannot schedule a NULL task"));
    EXPECT_FALSE(jm_->isSchedulerRunning());
    struct Case {
        float seconds;
        std::uint32_t interval;
    };
    for (Case c : {Case{20.0f, 20}, Case{2.9f, 2}, Case{0.5f, 0}, Case{-3.0f, 0}}) {
        EXPECT_EQ(PeriodicTask("x", c.seconds).interval(), c.interval) << c.seconds;
    }
    PeriodicTask unnamed("", 20);
    EXPECT_EQ(unnamed.name(), "untitled_task");
    EXPECT_EQ(unnamed.poolName(), "pool.dflt");
    EXPECT_EQ(unnamed.strandName(), "strand.none");
    EXPECT_TRUE(unnamed.taskData().IsObject());
    ASSERT_NE(unnamed.logComponent(), nullptr);
    EXPECT_EQ(unnamed.logComponent()->name(), "untitled_task");
    // The real clock is the time since the epoch in seconds.
    CV::JobManager& real = CV::JobManager::instance();
    auto sys = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // The shared instance keeps its real clock, which must be within 2 s of system_clock.
    EXPECT_LE(std::abs(real.now() - sys), 2);
}
