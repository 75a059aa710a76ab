/*
 * Implements submission and the finish step. submit claims a job through its submitted flag, finds
 * the pool by the job's stored name and queues it on that pool or on one of its named strands.
 * After running the job, the pool hands it back through postFinish to the job service strand.
 * There finishStep releases or cancels the dependants, resets the job for reuse, calls onFinished
 * and then every finish listener. JobSync is one such listener: it holds tracked jobs until their
 * finish step so that a shutdown can wait for them.
 */
#include "foundation/job_manager.h"

#include <chrono>

#include "foundation/logger.h"

namespace CV {
namespace {
// Polling step of waitForJobs; a positive timeout is used up in steps of this size.
constexpr std::uint32_t kSyncPollMs = 25;

// Both the empty name and "strand.none" mean no strand, for routing and for isCurrentThread alike.
bool isNoStrand(const std::string& strand) {
    return strand.empty() || strand == kNoStrandName;
}

const char* jobName(JobBase& job) {
    Job* j = job.asJob();
    return j ? j->name() : "Unknown";
}
}  // namespace

// ---------------------------------------------------------------- JobSync

JobSync::JobSync(JobManager& manager) : manager_(manager) {
    manager_.addFinishListener(this);
}

JobSync::~JobSync() {
    closing_.store(true, std::memory_order_release);
    // In ~JobManager this runs before any pool is stopped, so the finish steps that empty tracked_
    // can still arrive.
    waitForJobs(0);
    // Unregistered only after the wait, because the wait can end only through onJobFinished.
    manager_.removeFinishListener(this);
}

void JobSync::track(const RefPtr<JobBase>& job) {
    if (!job)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    // Keyed by the job's address, so tracking one job twice keeps one entry; the stored RefPtr
    // keeps the job alive until its finish step erases it.
    tracked_[job->key()] = job;
    trackedCount_.store(tracked_.size(), std::memory_order_release);
}

std::size_t JobSync::trackedCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return tracked_.size();
}

void JobSync::onJobFinished(JobKey key) {
    // Most finished jobs were never tracked and skip the lock here. This runs under the manager's
    // listener lock, so lock_ nests inside it.
    if (trackedCount_.load(std::memory_order_acquire) == 0)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    tracked_.erase(key);
    trackedCount_.store(tracked_.size(), std::memory_order_release);
}

void JobSync::waitForJobs(std::uint32_t timeoutMs) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& [key, job] : tracked_) {
            // Only jobs not yet picked up are stopped: runJob checks skip before run, so a job
            // already running completes normally and must still pass its finish step.
            job->setSkip(true);
            job->result_.store(kJobAborted, std::memory_order_release);
        }
    }
    // Signed, so the count goes below zero instead of wrapping. Example: timeoutMs 60 leaves 35,
    // then 10, then -15, so the wait gives up after the third sleep, about 75 ms.
    std::int64_t remaining = timeoutMs;
    while (trackedCount() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSyncPollMs));
        if (timeoutMs > 0) {
            remaining -= kSyncPollMs;
            if (remaining < 1) {
                manager_.log()->error("JobSync::waitForJobs(), shutdown timeout reached");
                return;
            }
        }
    }
}

// ---------------------------------------------------------------- JobManager

JobManager& JobManager::instance() {
    // Never destroyed: jobs may still run while the process exits.
    static JobManager* manager = new JobManager();
    return *manager;
}

JobManager::JobManager() : log_(Logger::instance().getComponent("Job")) {
    log_->info("JobManager initializing...");
    {
        std::lock_guard<std::shared_mutex> guard(poolLock_);
        pools_[kDefaultPoolName] =
            std::make_unique<JobPool>(*this, kDefaultPoolName, kDefaultPoolThreads);
        auto prio = std::make_unique<JobPool>(*this, kPriorityPoolName, kPriorityPoolThreads);
        // Must come before any job finishes: postFinish drops finish steps while no service strand
        // is set.
        prio->makeJobServiceStrand();
        pools_[kPriorityPoolName] = std::move(prio);
        auto ui = std::make_unique<UIJobPool>(*this, kUiPoolName);
        uiPool_ = ui.get();
        pools_[kUiPoolName] = std::move(ui);
    }
    jobSync_ = std::make_unique<JobSync>(*this);
    log_->info("JobManager initialized");
}

JobManager::~JobManager() {
    shutdownScheduler();
    // Destroyed while every pool still runs, since ~JobSync waits for the finish steps of the
    // tracked jobs.
    jobSync_.reset();
    // Workers first, so that the jobs they were running can still pass their finish step on
    // "pool.prio"; then the job service itself; then everything goes.
    std::map<std::string, std::unique_ptr<JobPool>> pools;
    {
        std::lock_guard<std::shared_mutex> guard(poolLock_);
        // Stopping joins workers, and a worker may call submit, whose pool look-up takes this lock
        // shared; so the pools are stopped outside the lock. Once the table is empty, such submits
        // find no pool and return false.
        pools.swap(pools_);
    }
    for (auto& [name, p] : pools) {
        if (name != kPriorityPoolName)
            p->stop();
    }
    if (auto it = pools.find(kPriorityPoolName); it != pools.end())
        it->second->stop();
    // Cleared after "pool.prio" has stopped and before pools.clear() destroys its strands, so any
    // later postFinish returns at once.
    serviceStrand_.store(nullptr, std::memory_order_release);
    uiPool_ = nullptr;
    pools.clear();
}

void JobManager::createPool(const std::string& name, std::uint32_t threads) {
    std::lock_guard<std::shared_mutex> guard(poolLock_);
    auto it = pools_.find(name);
    if (it == pools_.end()) {
        pools_[name] = std::make_unique<JobPool>(*this, name, threads);
    } else {
        it->second->addThreads(threads);
    }
}

void JobManager::createPoolWithStrand(const std::string& pool, const std::string& strand,
                                      std::uint32_t threads) {
    std::lock_guard<std::shared_mutex> guard(poolLock_);
    auto it = pools_.find(pool);
    if (it == pools_.end()) {
        // At least one thread, so the new strand has a worker to run it.
        auto p = std::make_unique<JobPool>(*this, pool, threads == 0 ? 1 : threads);
        p->createStrand(strand);
        pools_[pool] = std::move(p);
    } else {
        it->second->createStrand(strand);
        it->second->addThreads(threads);
    }
}

JobPool* JobManager::pool(const std::string& name) {
    std::shared_lock<std::shared_mutex> guard(poolLock_);
    auto it = pools_.find(name);
    // The pointer stays usable after the lock is released, since pools leave the table only in the
    // destructor.
    return it == pools_.end() ? nullptr : it->second.get();
}

bool JobManager::submit(const RefPtr<JobBase>& job, std::uint32_t delayMs) {
    if (!job)
        return false;
    if (job->isSubmitted()) {
        LogLine(log_, kLogError) << "JobManager rejecing already-submitted job: " << jobName(*job);
        return false;
    }
    JobPool* target = pool(job->poolName());
    // An unknown pool leaves the job unsubmitted and unlogged.
    if (!target)
        return false;
    bool expected = false;
    // Settles races: when several threads submit one job, exactly one wins. The flag stays set
    // until finishStep clears it.
    if (!job->submitted_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        LogLine(log_, kLogError) << "JobManager rejecing already-submitted job: " << jobName(*job);
        return false;
    }
    if (isStopping()) {
        // The job still passes the finish step, so onFinished and the listeners see kJobRejected.
        // Rejection does not cancel the dependants; they are submitted and rejected in turn.
        postFinish(job, kJobRejected);
        return false;
    }
    job->delay_ = delayMs;
    if (!isNoStrand(job->strandName())) {
        target->postToStrand(job, job->strandName(), delayMs);
    } else {
        target->post(job, delayMs);
    }
    return true;
}

bool JobManager::submit(const RefPtr<JobBase>& job, const std::string& pool,
                        std::uint32_t delayMs) {
    return submit(job, pool, kNoStrandName, delayMs);
}

bool JobManager::submit(const RefPtr<JobBase>& job, const std::string& pool,
                        const std::string& strand, std::uint32_t delayMs) {
    if (!job)
        return false;
    // Names are stored only into a job that is free to take them; the submit below then
    // logs and refuses a job that is already on its way.
    if (!job->isSubmitted()) {
        job->setPoolName(pool);
        job->setStrandName(strand);
    }
    return submit(job, delayMs);
}

bool JobManager::submitTaskJob(const RefPtr<JobBase>& job, const std::string& pool,
                               const std::string& strand) {
    return submit(job, pool, strand, 0);
}

void JobManager::setJobServiceStrand(JobPool::NamedStrand* strand) {
    serviceStrand_.store(strand, std::memory_order_release);
}

void JobManager::postFinish(const RefPtr<JobBase>& job, eJobResult result) {
    JobPool::NamedStrand* strand = serviceStrand_.load(std::memory_order_acquire);
    // Null only while the manager goes away: nothing is finished any more.
    if (!strand)
        return;
    // The capture holds the RefPtr, keeping the job alive until its finish step has run.
    boost::asio::post(strand->strand, [this, job, result, strand] {
        auto& id = JobThreadIdentifier::current();
        id.setStrandName(strand->name);
        finishStep(job, result);
        id.clearStrandName();
    });
}

void JobManager::finishStep(const RefPtr<JobBase>& job, eJobResult result) {
    // Only aborted or failed outcomes cancel dependants, each unless its flag is set; kJobDone and
    // kJobRejected always release them.
    bool cancelChildren = (result == kJobAborted && !job->submitChildrenOnAbort_) ||
                          (result == kJobFailed && !job->submitChildrenOnFailure_);
    std::vector<RefPtr<JobBase>> dependants;
    // Swapped out, so the job's own list is empty for reuse while the children are still held
    // here.
    dependants.swap(job->dependants_);
    for (auto& child : dependants) {
        if (cancelChildren) {
            // A cancelled child is still submitted. It ends aborted through its pool and by
            // default cancels its own dependants. Its skip stays set, so a child of two parents
            // ends aborted if either cancelled it.
            child->setSkip(true);
            child->result_.store(kJobAborted, std::memory_order_release);
        }
        // Only the parent whose decrement reaches zero submits the child. Example: a child waiting
        // on two jobs goes from 2 to 1 when the first finishes, then to 0 and is submitted when
        // the second does.
        if (child->pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            submit(child, child->delay_);
        }
    }
    // Cancellation, the child flags and the delay are not reset, so a cancelled job ends aborted
    // again if it is resubmitted.
    job->poolName_ = kDefaultPoolName;
    job->strandName_ = kNoStrandName;
    job->skip_.store(false, std::memory_order_release);
    // Last: from here on the job may be submitted again, from any thread.
    job->submitted_.store(false, std::memory_order_release);

    if (Job* body = job->asJob()) {
        try {
            body->onFinished(result);
        } catch (const std::exception& e) {
            LogLine(log_, kLogInfo) << "JobManager job " << body->name()
                                    << " had exception on post-processing: " << e.what();
        }
    }
    std::lock_guard<std::recursive_mutex> guard(listenerLock_);
    for (JobFinishListener* l : listeners_)
        l->onJobFinished(job->key());
}

void JobManager::addFinishListener(JobFinishListener* listener) {
    if (!listener)
        return;
    std::lock_guard<std::recursive_mutex> guard(listenerLock_);
    listeners_.insert(listener);
}

void JobManager::removeFinishListener(JobFinishListener* listener) {
    std::lock_guard<std::recursive_mutex> guard(listenerLock_);
    listeners_.erase(listener);
}

bool JobManager::isCurrentThread(const std::string& pool, const std::string& strand) const {
    const auto& id = JobThreadIdentifier::current();
    if (id.poolName().empty() || id.poolName() != pool)
        return false;
    if (isNoStrand(strand))
        return id.strandName().empty();
    return id.strandName() == strand;
}

void JobManager::createUiWindow() {
    setUiThread(std::this_thread::get_id());
}

void JobManager::setUiThread(std::thread::id id) {
    uiThread_.store(id, std::memory_order_release);
}

bool JobManager::hasUiThread() const {
    // A default-constructed id means no UI thread has been recorded.
    return uiThread_.load(std::memory_order_acquire) != std::thread::id();
}

bool JobManager::isUiThread() const {
    return uiThread_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

}  // namespace CV
