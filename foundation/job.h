// Jobs: the unit of all work outside the main thread's loop. A job has a `run` operation and
// outcome callbacks; it is submitted to a named pool and optionally a named strand of that
// pool (CV::JobManager::submit), possibly after a delay. Jobs can be chained with `then` so a
// job is submitted only when every job it waits for has finished.
//
// Ownership: jobs are always held through RefPtr (CV::makeRef / CV::makeLambdaJob); the
// manager keeps a job alive while it is queued, running or being finished.
//
// Threads: a job's own settings (pool, strand, flags, `then`) are changed only while it is not
// submitted. `run` and the outcome callbacks (onDone / onAborted / onFailed) run on a thread of
// the job's pool, inside its strand when it has one; `onFinished` runs afterwards on the job
// service strand of "pool.prio", one job at a time. `cancel` may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/ref_ptr.h"

namespace CV {

class LoggingComponent;
class Job;

// The outcome of a job.
enum eJobResult : std::uint32_t {
    kJobDone = 0,      // run succeeded
    kJobAborted = 1,   // cancelled, skipped or not run
    kJobFailed = 2,    // run reported failure or threw; also the value of a job that never ran
    kJobRejected = 3,  // the manager declined to run the job (seen only by onFinished)
};

inline constexpr const char* kDefaultPoolName = "pool.dflt";
inline constexpr const char* kPriorityPoolName = "pool.prio";
inline constexpr const char* kUiPoolName = "pool.ui";
inline constexpr const char* kNoStrandName = "strand.none";
inline constexpr const char* kJobServiceStrandName = "strand.job.service";

// A cancellation flag that several jobs may share: once set, none of them runs when its turn
// comes (they end aborted). Any thread may set or read it.
class JobCancellation {
  public:
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> cancelled_{false};
};

// The identity under which finish listeners see a job. Unique while the job is alive.
using JobKey = const void*;

class JobBase : public std::enable_shared_from_this<JobBase> {
  public:
    JobBase() = default;
    virtual ~JobBase() = default;
    JobBase(const JobBase&) = delete;
    JobBase& operator=(const JobBase&) = delete;

    // Makes `other` wait for this job: it is submitted (after `delayMs`) when this job has
    // finished, or, when this job already has dependants, when every leaf below this job has
    // finished. Both jobs must be unsubmitted and distinct; otherwise nothing happens.
    virtual void then(const RefPtr<JobBase>& other, std::uint32_t delayMs = 0);
    // Logs this job and, indented, everything that waits for it, at info level.
    virtual void dumpTree(LoggingComponent* component, std::uint32_t depth = 0);

    // The key under which finish listeners and CV::JobSync know this job.
    JobKey key() const { return this; }
    // A shared handle to this job (it must be held by a RefPtr).
    RefPtr<JobBase> selfHandle() { return shared_from_this(); }

    const std::string& poolName() const { return poolName_; }
    void setPoolName(std::string name) { poolName_ = std::move(name); }
    const std::string& strandName() const { return strandName_; }
    void setStrandName(std::string name) { strandName_ = std::move(name); }
    std::uint32_t delay() const { return delay_; }
    void setDelay(std::uint32_t ms) { delay_ = ms; }

    // Whether dependants still run when this job ends aborted / failed (default: they are
    // cancelled, i.e. skipped and ended aborted in turn).
    bool submitChildrenOnAbort() const { return submitChildrenOnAbort_; }
    void setSubmitChildrenOnAbort(bool on) { submitChildrenOnAbort_ = on; }
    bool submitChildrenOnFailure() const { return submitChildrenOnFailure_; }
    void setSubmitChildrenOnFailure(bool on) { submitChildrenOnFailure_ = on; }

    // Number of unfinished jobs this job waits for (0 when free to run).
    std::uint32_t pendingCount() const { return pending_.load(std::memory_order_acquire); }
    // The jobs waiting for this one, in the order they were added.
    const std::vector<RefPtr<JobBase>>& dependants() const { return dependants_; }

    // True from acceptance by a pool until the finish step is done.
    bool isSubmitted() const { return submitted_.load(std::memory_order_acquire); }

    // A skipped job is not run and ends aborted.
    bool skip() const { return skip_.load(std::memory_order_acquire); }
    void setSkip(bool on) { skip_.store(on, std::memory_order_release); }

    // Cancels the job: when its turn comes it is not run and ends aborted. Any thread.
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const {
        return cancelled_.load(std::memory_order_acquire) || (shared_ && shared_->isCancelled());
    }
    // Shares a cancellation flag with other jobs (set before submission).
    void setCancellation(RefPtr<JobCancellation> shared) { shared_ = std::move(shared); }

    // The last outcome; kJobFailed until the job has run.
    eJobResult result() const { return result_.load(std::memory_order_acquire); }

    // The CV::Job behind this object, or null for a bare JobBase (which never runs).
    Job* asJob() { return job_; }

  protected:
    friend class Job;
    friend class JobPool;
    friend class JobManager;
    friend class JobSync;

    // Appends `other` below every leaf of this job's chain.
    void addDependantAtLeaves(const RefPtr<JobBase>& other, std::uint32_t delayMs);

    std::string poolName_ = kDefaultPoolName;
    std::string strandName_ = kNoStrandName;
    std::uint32_t delay_ = 0;
    std::atomic<std::uint32_t> pending_{0};
    bool submitChildrenOnAbort_ = false;
    bool submitChildrenOnFailure_ = false;
    std::vector<RefPtr<JobBase>> dependants_;
    std::atomic<bool> submitted_{false};
    std::atomic<bool> skip_{false};
    std::atomic<bool> cancelled_{false};
    RefPtr<JobCancellation> shared_;
    std::atomic<eJobResult> result_{kJobFailed};
    Job* job_ = nullptr;  // set by CV::Job so the pools need no dynamic_cast per run
};

// A job with a body and outcome callbacks. Subclasses give `name` and `run`.
class Job : public JobBase {
  public:
    Job() { job_ = this; }

    virtual const char* name() const = 0;
    virtual eJobResult run() = 0;
    // Exactly one of these runs after `run`, on the same thread, by the outcome.
    virtual void onDone() {}
    virtual void onAborted() {}
    virtual void onFailed() {}
    // Runs last, on the job service strand, with the final outcome (kJobRejected included).
    // The job is already unsubmitted here and may be submitted again.
    virtual void onFinished(eJobResult) {}
};

// A job whose body is a callable; the usual way to run a piece of code as a job.
class _LambdaJob : public Job {
  public:
    static constexpr const char* kName = "cv.lambda.job";
    using Body = std::function<eJobResult()>;

    _LambdaJob() = default;
    explicit _LambdaJob(Body body) : body_(std::move(body)) {}

    const char* name() const override { return kName; }
    // Calls the body; an empty body throws std::bad_function_call (so the job ends failed).
    eJobResult run() override { return body_(); }

    void setBody(Body body) { body_ = std::move(body); }

  private:
    Body body_;
};

namespace detail {
// Adapts a callable returning eJobResult, bool (true = done) or nothing (done) to a job body.
template <typename F>
_LambdaJob::Body toJobBody(F&& fn) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    if constexpr (std::is_same_v<R, eJobResult>) {
        return _LambdaJob::Body(std::forward<F>(fn));
    } else if constexpr (std::is_same_v<R, bool>) {
        return [f = std::forward<F>(fn)]() mutable { return f() ? kJobDone : kJobFailed; };
    } else {
        static_assert(std::is_void_v<R>, "a job body returns eJobResult, bool or nothing");
        return [f = std::forward<F>(fn)]() mutable {
            f();
            return kJobDone;
        };
    }
}
}  // namespace detail

// A lambda job around any callable returning eJobResult, bool (true = done) or nothing.
template <typename F>
RefPtr<_LambdaJob> makeLambdaJob(F&& fn) {
    return makeRef<_LambdaJob>(detail::toJobBody(std::forward<F>(fn)));
}

}  // namespace CV
