// CV::JobManager: the process-wide owner of the job pools and the scheduler (its base
// CV::ScheduledTaskManager). Jobs are submitted by pool name and strand name with an optional
// delay in milliseconds:
//
//   auto& jm = CV::JobManager::instance();
//   jm.submit([] { doWork(); });                                  // "pool.dflt"
//   jm.submit([] { return CV::kJobDone; }, "job.pool.brax", "job.strand.brax");
//   jm.submit(myJob, CV::kUiPoolName);                            // to the main thread
//   jm.submit([] { retry(); }, CV::kDefaultPoolName, CV::kNoStrandName, 500);  // after 500 ms
//
// Pools made at construction: "pool.dflt" (4 threads), "pool.prio" (1 thread, the job service
// strand on which every job's finish step runs, one at a time) and "pool.ui" (no threads: the
// main thread runs it through uiPool().run()).
//
// Ownership: instance() is created on first use and never destroyed; other managers (tests,
// benchmarks) stop and join all their threads when destroyed.
//
// Threads: every public operation may be called from any thread. Locks: the pool lock guards
// the pool table; the listener lock guards the finish listeners and is taken before a
// listener's own lock (CV::JobSync's), the only nesting in the job system. No lock is held
// while a job, callback or listener runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "foundation/job.h"
#include "foundation/job_pool.h"
#include "foundation/scheduled_task.h"

namespace CV {

class LoggingComponent;

// Told about every job whose finish step has run (on the job service strand).
class JobFinishListener {
  public:
    virtual ~JobFinishListener() = default;
    virtual void onJobFinished(JobKey key) = 0;
};

// Tracks jobs so that a shutdown can wait for them: waitForJobs marks every tracked job
// skipped and waits until all have passed their finish step. Owned by the manager; any thread.
class JobSync : public JobFinishListener {
  public:
    explicit JobSync(JobManager& manager);
    // Sets the closing flag, waits for the tracked jobs without limit, then unregisters.
    ~JobSync() override;

    // Tracks a job until its next finish step; track it before submitting it.
    void track(const RefPtr<JobBase>& job);
    // Marks every tracked job skipped (aborted) and waits until none is left, polling every
    // 25 ms; a positive timeout ends the wait after about that many milliseconds, logging
    // "JobSync::waitForJobs(), shutdown timeout reached". 0 waits without limit.
    void waitForJobs(std::uint32_t timeoutMs);
    std::size_t trackedCount() const;
    bool isClosing() const { return closing_.load(std::memory_order_acquire); }

    void onJobFinished(JobKey key) override;

  private:
    JobManager& manager_;
    mutable std::mutex lock_;  // guards tracked_
    std::map<JobKey, RefPtr<JobBase>> tracked_;
    // Size of tracked_, readable without the lock: most jobs are never tracked, so their
    // finish step need not take it.
    std::atomic<std::size_t> trackedCount_{0};
    std::atomic<bool> closing_{false};
};

class JobManager : public ScheduledTaskManager {
  public:
    static constexpr std::uint32_t kDefaultPoolThreads = 4;
    static constexpr std::uint32_t kPriorityPoolThreads = 1;

    // The process-wide manager, created (with its pools) on first call.
    static JobManager& instance();

    // A separate manager with the standard pools; the program uses instance().
    JobManager();
    ~JobManager() override;

    // Creates the pool with `threads` workers, or adds that many workers when it exists.
    void createPool(const std::string& name, std::uint32_t threads);
    // Creates the pool (with `threads` workers, at least 1) and its strand, or creates the
    // strand when missing and adds `threads` workers.
    void createPoolWithStrand(const std::string& pool, const std::string& strand,
                              std::uint32_t threads);

    // Submits the job to the pool and strand stored in it. False for a null job, a job that is
    // already submitted (logged), an unknown pool (not logged) or while stopping (the job then
    // still sees onFinished(kJobRejected)).
    bool submit(const RefPtr<JobBase>& job, std::uint32_t delayMs = 0);
    // Stores the pool name (and strand "strand.none") in the job first.
    bool submit(const RefPtr<JobBase>& job, const std::string& pool, std::uint32_t delayMs = 0);
    // Stores the pool and strand names in the job first.
    bool submit(const RefPtr<JobBase>& job, const std::string& pool, const std::string& strand,
                std::uint32_t delayMs = 0);
    // Runs a callable as a lambda job; it may return eJobResult, bool (true = done) or nothing.
    template <typename F, typename = std::enable_if_t<std::is_invocable_v<std::decay_t<F>&>>>
    bool submit(F&& fn, const std::string& pool = kDefaultPoolName,
                const std::string& strand = kNoStrandName, std::uint32_t delayMs = 0) {
        return submit(makeLambdaJob(std::forward<F>(fn)), pool, strand, delayMs);
    }
    template <typename F, typename = std::enable_if_t<std::is_invocable_v<std::decay_t<F>&>>>
    bool submit(F&& fn, const std::string& pool, std::uint32_t delayMs) {
        return submit(makeLambdaJob(std::forward<F>(fn)), pool, kNoStrandName, delayMs);
    }

    // True when the calling thread works for that pool and is running a handler of that strand
    // ("" or "strand.none": no strand handler).
    bool isCurrentThread(const std::string& pool, const std::string& strand) const;

    // Registers the calling thread as the one that runs "pool.ui" (the main thread). Called
    // once by the application controller; UIJobPool::run does it too.
    void createUiWindow();
    bool hasUiThread() const;
    bool isUiThread() const;

    UIJobPool& uiPool() { return *uiPool_; }
    // The pool of that name, or null.
    JobPool* pool(const std::string& name);

    void addFinishListener(JobFinishListener* listener);
    void removeFinishListener(JobFinishListener* listener);
    JobSync& jobSync() { return *jobSync_; }

    // While set, submissions are rejected (finish step with kJobRejected), queued jobs end
    // aborted without running, and long-running loops end. Set on a clean shutdown.
    void setStopping(bool on) { stopping_.store(on, std::memory_order_release); }
    bool isStopping() const { return stopping_.load(std::memory_order_acquire); }

    LoggingComponent* log() const { return log_; }

  protected:
    bool submitTaskJob(const RefPtr<JobBase>& job, const std::string& pool,
                       const std::string& strand) override;

  private:
    friend class JobPool;
    friend class UIJobPool;

    // The finish step, on the job service strand: dependants, reset, onFinished, listeners.
    void finishStep(const RefPtr<JobBase>& job, eJobResult result);
    void postFinish(const RefPtr<JobBase>& job, eJobResult result);
    void setJobServiceStrand(JobPool::NamedStrand* strand);
    void setUiThread(std::thread::id id);

    LoggingComponent* log_;
    // Guards pools_; shared for the look-up of every submit, exclusive to add or drop pools.
    mutable std::shared_mutex poolLock_;
    std::map<std::string, std::unique_ptr<JobPool>> pools_;
    std::recursive_mutex listenerLock_;  // guards listeners_
    std::set<JobFinishListener*> listeners_;
    std::unique_ptr<JobSync> jobSync_;
    UIJobPool* uiPool_ = nullptr;  // owned by pools_
    // The job service strand; set once at construction, cleared while the manager goes.
    std::atomic<JobPool::NamedStrand*> serviceStrand_{nullptr};
    std::atomic<std::thread::id> uiThread_{};
    std::atomic<bool> stopping_{false};
};

}  // namespace CV
