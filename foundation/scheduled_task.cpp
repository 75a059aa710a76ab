/*
 * Runs recurring tasks on one background thread. schedule() appends a task to the list, gives it
 * the manager's clock, and starts or wakes the thread. Each pass of run() drops cancelled tasks
 * and collects due ones under the task lock. It then runs them outside that lock, either inline or
 * as a ScheduledTaskJob on the task's pool and strand. The thread then sleeps until the earliest
 * next run or a wake(); it ends when no task is left or a stop was asked, and a later schedule()
 * starts a new one.
 */
#include "foundation/scheduled_task.h"

#include <chrono>
#include <vector>

#include "foundation/logger.h"

namespace CV {
namespace {

// Whole seconds since the epoch; the default clock of the manager, which each task adopts when
// scheduled.
std::int64_t systemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The job that runs one due task on the task's pool; it carries the task's name.
class ScheduledTaskJob : public Job {
  public:
    explicit ScheduledTaskJob(RefPtr<ScheduledTask> task) : task_(std::move(task)) {}
    // Points into the task's own name string, which stays alive as long as task_ holds the task.
    const char* name() const override { return task_->name().c_str(); }
    eJobResult run() override {
        bool ok = false;
        task_->execute(ok);
        return ok ? kJobDone : kJobFailed;
    }

  private:
    // Keeps the task alive until the job is done, even after a cancelled task has been dropped
    // from the manager's list.
    RefPtr<ScheduledTask> task_;
};

}  // namespace

// ---------------------------------------------------------------- ScheduledTask

ScheduledTask::ScheduledTask(std::string name, std::string poolName, std::string strandName)
    : poolName_(std::move(poolName)),
      strandName_(std::move(strandName)),
      name_(name.empty() ? std::string(kUntitledName) : std::move(name)),
      clock_(systemSeconds) {
    // Starts the data as an empty JSON object, so owners can add members without first setting its
    // type.
    taskData_.SetObject();
}

LoggingComponent* ScheduledTask::logComponent() {
    LoggingComponent* c = log_.load(std::memory_order_acquire);
    // Two threads calling at once may both look the component up; each stores what it got and the
    // last store stays.
    if (!c) {
        c = Logger::instance().getComponent(name_.c_str());
        log_.store(c, std::memory_order_release);
    }
    return c;
}

void ScheduledTask::markRunning() {
    std::lock_guard<std::mutex> guard(stateLock_);
    running_ = true;
}

// The Idle guard's destructor runs on normal return and on a throw, so running_ is cleared on
// every path out.
void ScheduledTask::execute(bool& result) {
    // Whatever the action does, even throw, the task must become idle again or it would
    // never be due again.
    struct Idle {
        ScheduledTask& task;
        ~Idle() {
            // Taken after the action, so the interval counts from the end of a run: a 60 s task
            // whose action ends at 1065 is next due at 1125.
            std::int64_t now = task.clock_();
            std::lock_guard<std::mutex> guard(task.stateLock_);
            task.running_ = false;
            task.lastRun_ = now;
        }
    } idle{*this};
    result = false;
    if (action_) {
        // The run count grows whenever an action ran, even if it returned false, but not when it
        // threw.
        result = action_();
        std::lock_guard<std::mutex> guard(stateLock_);
        ++runCount_;
    }
    // With no action set, result stays false, so the failure callback is still called.
    if (!result && onFailure_)
        onFailure_();
}

bool ScheduledTask::isRunning() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return running_;
}

std::int64_t ScheduledTask::lastRun() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return lastRun_;
}

std::int64_t ScheduledTask::runCount() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return runCount_;
}

// ---------------------------------------------------------------- PeriodicTask

PeriodicTask::PeriodicTask(std::string name, float intervalSeconds, std::string poolName,
                           std::string strandName)
    : ScheduledTask(std::move(name), std::move(poolName), std::move(strandName)),
      interval_(intervalSeconds <= 0.0f ? 0u : static_cast<std::uint32_t>(intervalSeconds)) {}

void PeriodicTask::onScheduled(std::int64_t now) {
    std::lock_guard<std::mutex> guard(stateLock_);
    // Example: interval 60, scheduled at 1000, gives notBefore_ 1060.
    notBefore_ = waitFirstInterval_ ? now + interval_ : now;
}

bool PeriodicTask::isDue(std::int64_t now) {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (running_)
        return false;
    // With interval 60 and notBefore_ 1060, lastRun_ is still 0, so only the second test matters:
    // the first run comes at 1061 or later. With interval 0, the task is due on every pass after
    // the one in which it was scheduled.
    return now >= lastRun_ + interval_ && now > notBefore_;
}

std::int64_t PeriodicTask::nextRunTime(std::int64_t now) {
    std::lock_guard<std::mutex> guard(stateLock_);
    // Before the first run, lastRun_ is 0, so this lies far in the past. The manager then falls
    // back to its 10 s wait, so the first run is found by polling.
    return running_ ? now + interval_ : lastRun_ + interval_;
}

// ---------------------------------------------------------------- ScheduledTaskManager

ScheduledTaskManager::ScheduledTaskManager()
    : schedulerLog_(Logger::instance().getComponent("TaskScheduler")), clock_(systemSeconds) {}

ScheduledTaskManager::~ScheduledTaskManager() {
    shutdownScheduler();
}

void ScheduledTaskManager::shutdownScheduler() {
    // The thread is moved out under threadLock_ and joined with the lock released. An inline task
    // that calls start() takes threadLock_, so holding it across the join could block forever.
    stop();
    std::thread t;
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        t.swap(thread_);
    }
    if (t.joinable()) {
        // A thread cannot join itself, which happens when the manager is shut down from one of its
        // inline tasks; it is detached instead.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

void ScheduledTaskManager::schedule(const RefPtr<ScheduledTask>& task) {
    if (!task) {
        schedulerLog_->error("Cannot schedule a NULL task");
        return;
    }
    bool running;
    {
        std::lock_guard<std::mutex> guard(taskLock_);
        tasks_.push_back(task);
        // The task records lastRun_ with the same clock the manager uses to test isDue, so a clock
        // set with setClock reaches both.
        task->clock_ = clock_;
        task->onScheduled(now());
        // Read under the task lock: the thread clears running under it when it leaves for
        // want of tasks, so a task added here is either seen by the thread or starts a new one.
        running = running_.load(std::memory_order_acquire);
    }
    schedulerLog_->debug("A new task has been scheduled:" + task->name());
    if (running) {
        wake();
    } else {
        // start() checks running_ again under its locks, so two racing schedule() calls launch
        // only one thread.
        start();
    }
}

void ScheduledTaskManager::start() {
    // Lock order is threadLock_, then taskLock_; run() only ever takes taskLock_, so the two
    // cannot deadlock.
    std::lock_guard<std::mutex> guard(threadLock_);
    {
        std::lock_guard<std::mutex> tasks(taskLock_);
        if (running_.load(std::memory_order_acquire))
            return;
        running_.store(true, std::memory_order_release);
    }
    schedulerLog_->info("Starting task scheduler");
    // Cleared here so that start() after stop() runs again instead of leaving at once.
    stopRequested_.store(false, std::memory_order_release);
    enabled_.store(true, std::memory_order_release);
    launchThread();
}

void ScheduledTaskManager::launchThread() {
    // The previous thread, if any, has left its loop (running was clear); collect it.
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    // The thread uses this manager, so shutdownScheduler must end it before the manager's parts go
    // away.
    thread_ = std::thread([this] { run(); });
}

void ScheduledTaskManager::stop() {
    stopRequested_.store(true, std::memory_order_release);
    wake();
}

void ScheduledTaskManager::wake() {
    std::lock_guard<std::mutex> guard(wakeLock_);
    // Set under wakeLock_, so a wake sent before the thread waits is not lost: the wait predicate
    // sees it and returns at once.
    woken_ = true;
    wakeCv_.notify_all();
}

std::size_t ScheduledTaskManager::taskCount() const {
    std::lock_guard<std::mutex> guard(taskLock_);
    return tasks_.size();
}

bool ScheduledTaskManager::shouldRun() const {
    return enabled_.load(std::memory_order_acquire) &&
           !stopRequested_.load(std::memory_order_acquire);
}

void ScheduledTaskManager::runDueTask(const RefPtr<ScheduledTask>& task) {
    if (task->runInline()) {
        try {
            bool ok = false;
            task->execute(ok);
        } catch (...) {
            // An inline task must not end the scheduler thread.
        }
        return;
    }
    auto job = makeRef<ScheduledTaskJob>(task);
    // Marked before submitting, so a job that starts and finishes quickly still ends with running_
    // cleared by execute.
    task->markRunning();
    if (!submitTaskJob(job, task->poolName(), task->strandName())) {
        // Its job will never run: leave the task idle so that it is tried again later.
        LogLine(schedulerLog_, kLogError) << "Could not submit the job of task " << task->name();
        std::lock_guard<std::mutex> guard(task->stateLock_);
        task->running_ = false;
    }
}

void ScheduledTaskManager::run() {
    // running_ is cleared under taskLock_, matching the read in schedule(), so a task added
    // concurrently either sees the thread or starts a new one.
    auto leave = [this] {
        std::lock_guard<std::mutex> guard(taskLock_);
        running_.store(false, std::memory_order_release);
    };
    if (!shouldRun()) {
        leave();
        return;
    }
    for (;;) {
        // Pick the due tasks under the lock, run them outside it (an inline task may schedule).
        std::vector<RefPtr<ScheduledTask>> due;
        std::int64_t passTime = now();
        {
            std::lock_guard<std::mutex> guard(taskLock_);
            std::int64_t t = passTime;
            for (auto it = tasks_.begin(); it != tasks_.end() && shouldRun();) {
                if ((*it)->isCancelled()) {
                    it = tasks_.erase(it);
                    continue;
                }
                if ((*it)->isDue(t)) {
                    // Marked now so the wait below counts from now for this task.
                    if (!(*it)->runInline())
                        (*it)->markRunning();
                    due.push_back(*it);
                }
                ++it;
            }
        }
        for (auto& task : due) {
            if (shouldRun()) {
                runDueTask(task);
            } else {
                std::lock_guard<std::mutex> guard(task->stateLock_);
                task->running_ = false;  // not run after all: idle again
            }
        }
        // -1 means no task was seen; any real wait is at least 1 second.
        std::int64_t minWait = -1;
        {
            std::lock_guard<std::mutex> guard(taskLock_);
            std::int64_t t = now();
            for (auto it = tasks_.begin(); it != tasks_.end();) {
                if ((*it)->isCancelled()) {
                    it = tasks_.erase(it);
                    continue;
                }
                std::int64_t wait = (*it)->nextRunTime(t) - t;
                // Overdue tasks and tasks never run yet give a wait below 1, which would spin;
                // they are retried after 10 s.
                if (wait < 1)
                    wait = kFallbackWaitSeconds;
                if (minWait < 0 || wait < minWait)
                    minWait = wait;
                ++it;
            }
            if (minWait < 0 || !shouldRun()) {
                // Nothing left to wait for (or asked to stop): the thread ends; the next
                // schedule starts a new one.
                enabled_.store(false, std::memory_order_release);
                running_.store(false, std::memory_order_release);
                lastPassTime_.store(passTime, std::memory_order_release);
                passes_.fetch_add(1, std::memory_order_acq_rel);
                std::lock_guard<std::mutex> wakeGuard(wakeLock_);
                // A wake that arrived late in this pass is cleared, so it cannot cut short the
                // first wait of the next thread.
                woken_ = false;
                return;
            }
        }
        // Example: minWait 45 is stored and waited as 45000 ms.
        lastWaitMs_.store(minWait * 1000, std::memory_order_release);
        lastPassTime_.store(passTime, std::memory_order_release);
        passes_.fetch_add(1, std::memory_order_acq_rel);
        {
            std::unique_lock<std::mutex> guard(wakeLock_);
            wakeCv_.wait_for(guard, std::chrono::milliseconds(minWait * 1000),
                             [this] { return woken_; });
            woken_ = false;
        }
        if (!shouldRun()) {
            leave();
            return;
        }
    }
}

}  // namespace CV
