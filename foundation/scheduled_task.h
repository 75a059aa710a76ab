// Scheduled and periodic tasks. A CV::ScheduledTask is a piece of recurring background work
// (an action returning success, an optional failure callback) with the pool and strand its
// job runs on. CV::PeriodicTask repeats every fixed number of seconds. CV::ScheduledTaskManager
// (the base of CV::JobManager) keeps the task list and runs one scheduler thread that wakes
// when the earliest task is due, wraps each due task in a job and submits it.
//
// Ownership: tasks are shared (RefPtr) between their creator and the manager; the manager
// drops a task at its first pass after the task was cancelled.
//
// Threads: schedule / start / stop / cancel may be called from any thread. The scheduler
// thread decides what is due; the action and failure callback run in a job on the task's pool
// and strand (or on the scheduler thread for run-inline tasks). Each task's lock guards its
// run state; the manager's task lock guards the list and is never held while a task runs.
// Times are whole seconds since the epoch, read from the manager's clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include <rapidjson/document.h>

#include "foundation/job.h"
#include "foundation/ref_ptr.h"

namespace CV {

class LoggingComponent;

class ScheduledTask : public std::enable_shared_from_this<ScheduledTask> {
  public:
    static constexpr const char* kUntitledName = "untitled_task";
    using Action = std::function<bool()>;
    using FailureCallback = std::function<void()>;
    using Clock = std::function<std::int64_t()>;

    // An empty name becomes "untitled_task". The strand may be "" or "strand.none" (none).
    ScheduledTask(std::string name, std::string poolName = kDefaultPoolName,
                  std::string strandName = kNoStrandName);
    virtual ~ScheduledTask() = default;
    ScheduledTask(const ScheduledTask&) = delete;
    ScheduledTask& operator=(const ScheduledTask&) = delete;

    // Whether the task should run at `now`.
    virtual bool isDue(std::int64_t now) = 0;
    // The task's log component, fetched by the task name on first use.
    virtual LoggingComponent* logComponent();
    // When the task wants to run next.
    virtual std::int64_t nextRunTime(std::int64_t now) = 0;
    // Called when the manager takes the task in.
    virtual void onScheduled(std::int64_t /*now*/) {}
    // Marks the task's job as queued: the task is not due again until it has run.
    virtual void markRunning();
    virtual bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // The manager drops the task at its next pass; a job already queued still runs.
    virtual void cancel() { cancelled_.store(true, std::memory_order_release); }
    // Runs the action (result false without one), calls the failure callback when it failed,
    // then clears running and records the time (after the action) as the last run.
    virtual void execute(bool& result);

    const std::string& name() const { return name_; }
    const std::string& poolName() const { return poolName_; }
    const std::string& strandName() const { return strandName_; }
    // Set before scheduling.
    void setAction(Action action) { action_ = std::move(action); }
    void setFailureCallback(FailureCallback callback) { onFailure_ = std::move(callback); }
    void setRunInline(bool on) { runInline_ = on; }
    bool runInline() const { return runInline_; }
    // Free-form JSON data of the task's owner; touch it only where the task runs.
    rapidjson::Document& taskData() { return taskData_; }

    bool isRunning() const;
    std::int64_t lastRun() const;
    std::int64_t runCount() const;

  protected:
    friend class ScheduledTaskManager;

    std::string poolName_;
    std::string strandName_;
    std::string name_;
    std::atomic<bool> cancelled_{false};
    bool runInline_ = false;
    Action action_;
    FailureCallback onFailure_;
    std::atomic<LoggingComponent*> log_{nullptr};
    Clock clock_;  // the scheduling manager's clock, set when scheduled
    rapidjson::Document taskData_;
    mutable std::mutex stateLock_;  // guards lastRun_, running_, runCount_
    std::int64_t lastRun_ = 0;
    bool running_ = false;
    std::int64_t runCount_ = 0;
};

// A task that runs every `interval` seconds; its first run waits one interval after it was
// scheduled.
class PeriodicTask : public ScheduledTask {
  public:
    // The interval is truncated toward zero to whole seconds.
    PeriodicTask(std::string name, float intervalSeconds, std::string poolName = kDefaultPoolName,
                 std::string strandName = kNoStrandName);

    // False while the task's job is queued or running; otherwise true once an interval has
    // passed since the last run and the first interval since scheduling is over.
    bool isDue(std::int64_t now) override;
    // Last run + interval when idle, else now + interval.
    std::int64_t nextRunTime(std::int64_t now) override;
    // The first run waits one interval from now.
    void onScheduled(std::int64_t now) override;

    std::uint32_t interval() const { return interval_; }

  private:
    std::uint32_t interval_;
    bool waitFirstInterval_ = true;
    std::int64_t notBefore_ = 0;  // guarded by stateLock_
};

class ScheduledTaskManager {
  public:
    static constexpr std::int64_t kFallbackWaitSeconds = 10;
    using Clock = ScheduledTask::Clock;

    ScheduledTaskManager();
    virtual ~ScheduledTaskManager();
    ScheduledTaskManager(const ScheduledTaskManager&) = delete;
    ScheduledTaskManager& operator=(const ScheduledTaskManager&) = delete;

    // Takes the task in and starts (or wakes) the scheduler thread. A null task is logged.
    void schedule(const RefPtr<ScheduledTask>& task);
    // Starts the scheduler thread when it is not running.
    void start();
    // Asks the scheduler thread to end and wakes it; a later schedule starts it again.
    void stop();
    // Wakes the scheduler for an early pass.
    void wake();

    bool isSchedulerRunning() const { return running_.load(std::memory_order_acquire); }
    std::size_t taskCount() const;
    // The wait, in milliseconds, that the last pass chose (0 before the first pass).
    std::int64_t lastWaitMs() const { return lastWaitMs_.load(std::memory_order_acquire); }
    // Number of passes over the task list completed so far, and the clock time at which the
    // last completed one looked for due tasks.
    std::uint64_t passCount() const { return passes_.load(std::memory_order_acquire); }
    std::int64_t lastPassTime() const { return lastPassTime_.load(std::memory_order_acquire); }

    // Seconds since the epoch. Replaceable so that tests need not wait for whole minutes;
    // set it before the first schedule.
    void setClock(Clock clock) { clock_ = std::move(clock); }
    std::int64_t now() const { return clock_(); }

  protected:
    // The scheduler thread's body.
    virtual void run();
    // Enabled and not asked to stop.
    virtual bool shouldRun() const;
    // Submits the job of a due task to the task's pool and strand.
    virtual bool submitTaskJob(const RefPtr<JobBase>& job, const std::string& pool,
                               const std::string& strand) = 0;
    // Ends the scheduler thread and waits for it; subclasses call it first in their
    // destructor, before the parts the thread uses go away.
    void shutdownScheduler();

    LoggingComponent* schedulerLog_;

  private:
    void runDueTask(const RefPtr<ScheduledTask>& task);
    void launchThread();  // threadLock_ held

    Clock clock_;
    mutable std::mutex taskLock_;  // guards tasks_
    std::list<RefPtr<ScheduledTask>> tasks_;
    std::atomic<bool> running_{false};
    std::atomic<bool> enabled_{false};
    std::atomic<bool> stopRequested_{false};
    std::mutex wakeLock_;  // guards woken_
    std::condition_variable wakeCv_;
    bool woken_ = false;
    std::mutex threadLock_;  // guards thread_
    std::thread thread_;
    std::atomic<std::int64_t> lastWaitMs_{0};
    std::atomic<std::uint64_t> passes_{0};
    std::atomic<std::int64_t> lastPassTime_{0};
};

}  // namespace CV
