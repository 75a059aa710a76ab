/*
 * Runs jobs on Boost.Asio. Each JobPool owns an io_context that its worker threads run, with named
 * strands created on demand for serialised jobs. post and postToStrand queue a job, optionally
 * behind a steady_timer. The handler records its strand in the thread-local JobThreadIdentifier,
 * then runJob picks the outcome, runs the matching callback and hands the job to the manager's
 * finish step. UIJobPool has no workers: the main thread drives its io_context through run or
 * poll.
 */
#include "foundation/job_pool.h"

#include <chrono>

#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "platform/thread_name.h"

namespace CV {

JobThreadIdentifier& JobThreadIdentifier::current() {
    // One identifier per thread for its whole life: the pool name is set once per thread, the
    // strand name around each handler.
    thread_local JobThreadIdentifier identifier;
    return identifier;
}

// ---------------------------------------------------------------- JobPool

JobPool::JobPool(JobManager& owner, std::string name, std::uint32_t threadCount)
    : owner_(owner),
      // The hint tells Asio how many threads run the context: with 1 it stops waking other
      // threads for queued handlers, which would serialise a multi-threaded pool.
      io_(std::make_unique<boost::asio::io_context>(threadCount <= 1 ? 1 : threadCount)),
      name_(std::move(name)) {
    // The work guard keeps io_->run() from returning while the queue is empty; it must exist
    // before addThreads starts workers, or they would return at once.
    work_.emplace(io_->get_executor());
    addThreads(threadCount);
}

JobPool::~JobPool() {
    stop();
}

void JobPool::addThreads(std::uint32_t count) {
    std::lock_guard<std::mutex> guard(threadLock_);
    // stop sets stopped_ before it collects threads under this same lock, so a concurrent call is
    // either refused or adds threads that stop then joins.
    if (stopped_.load(std::memory_order_acquire))
        return;
    for (std::uint32_t i = 0; i < count; ++i) {
        threads_.emplace_back([this] { threadMain(); });  // std::system_error on failure
    }
}

void JobPool::threadMain() {
    std::int32_t number;
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        // A 1-based count of the threads running now, used in the thread name: for example, the
        // third worker of "pool.dflt" is named "jspool.dflt3".
        number = ++running_;
    }
    JobThreadIdentifier::current().setPoolName(name_);
    platform::setCurrentThreadName("js" + name_ + std::to_string(number));
    io_->run();
    std::lock_guard<std::mutex> guard(threadLock_);
    --running_;
}

std::int32_t JobPool::runningThreads() const {
    std::lock_guard<std::mutex> guard(threadLock_);
    return running_;
}

void JobPool::createStrand(const std::string& name) {
    strandFor(name);
}

bool JobPool::hasStrand(const std::string& name) {
    std::lock_guard<std::mutex> guard(strandLock_);
    return strands_.count(name) != 0;
}

JobPool::NamedStrand& JobPool::strandFor(const std::string& name) {
    std::lock_guard<std::mutex> guard(strandLock_);
    auto it = strands_.find(name);
    if (it == strands_.end()) {
        // Strands are never erased before the destructor, so the references held by queued
        // handlers and by the manager stay valid.
        it = strands_.emplace(name, std::make_unique<NamedStrand>(*io_, name)).first;
    }
    return *it->second;
}

void JobPool::makeJobServiceStrand() {
    NamedStrand& s = strandFor(kJobServiceStrandName);
    owner_.setJobServiceStrand(&s);
}

void JobPool::stop() {
    // The exchange makes stop run once, even when the destructor follows an explicit stop.
    if (stopped_.exchange(true, std::memory_order_acq_rel))
        return;
    work_.reset();
    // Dropping the guard alone would let the workers drain the queue; stopping the context makes
    // each run() return now.
    io_->stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        // A worker that stops its own pool cannot wait for itself; it ends on return.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
    // The strands and the io_context stay until the destructor: other threads may still hold
    // a strand or post to the io_context, and handlers posted now are simply never run.
}

void JobPool::setCurrentStrandName(const std::string* name) {
    auto& id = JobThreadIdentifier::current();
    if (name) {
        id.setStrandName(*name);
    } else {
        id.clearStrandName();
    }
}

void JobPool::runOnPool(const RefPtr<JobBase>& job) {
    // Cleared before and after, so the job sees no strand name left over from an earlier handler.
    setCurrentStrandName(nullptr);
    runJob(job);
    setCurrentStrandName(nullptr);
}

void JobPool::runOnStrand(const RefPtr<JobBase>& job, const NamedStrand& strand) {
    setCurrentStrandName(&strand.name);
    runJob(job);
    setCurrentStrandName(nullptr);
}

void JobPool::post(const RefPtr<JobBase>& job, std::uint32_t delayMs) {
    if (delayMs == 0) {
        boost::asio::post(*io_, [this, job] { runOnPool(job); });
        return;
    }
    auto timer =
        std::make_shared<boost::asio::steady_timer>(*io_, std::chrono::milliseconds(delayMs));
    // The capture owns the timer until it fires; only a wait that completes without error runs the
    // job.
    timer->async_wait([this, job, timer](const boost::system::error_code& ec) {
        if (!ec)
            runOnPool(job);
    });
}

void JobPool::postToStrand(const RefPtr<JobBase>& job, const std::string& strandName,
                           std::uint32_t delayMs) {
    NamedStrand& s = strandFor(strandName);
    if (delayMs == 0) {
        boost::asio::post(s.strand, [this, job, &s] { runOnStrand(job, s); });
        return;
    }
    auto timer =
        std::make_shared<boost::asio::steady_timer>(*io_, std::chrono::milliseconds(delayMs));
    // The timer waits on the context but completes on the strand, so a delayed job is still
    // serialised with the strand's other jobs.
    timer->async_wait(boost::asio::bind_executor(
        s.strand, [this, job, timer, &s](const boost::system::error_code& ec) {
            if (!ec)
                runOnStrand(job, s);
        }));
}

void JobPool::runJob(const RefPtr<JobBase>& job) {
    Job* body = job->asJob();
    eJobResult outcome;
    // Checked before run, so a skipped, cancelled or stopping job never runs but still gets
    // onAborted and the finish step.
    if (job->skip() || job->isCancelled() || owner_.isStopping()) {
        outcome = kJobAborted;
    } else if (!body) {
        outcome = kJobFailed;  // a bare JobBase has nothing to run
    } else {
        try {
            // A run that returns kJobRejected matches no callback below, but still reaches the
            // finish step with that value.
            outcome = body->run();
        } catch (const std::exception& e) {
            LogLine(owner_.log(), kLogInfo)
                << "JobManager aborted job " << body->name() << " with exception " << e.what();
            outcome = kJobFailed;
        }
    }
    // Stored before the callbacks so that they can read result().
    job->result_.store(outcome, std::memory_order_release);
    if (body) {
        try {
            switch (outcome) {
                case kJobDone:
                    body->onDone();
                    break;
                case kJobAborted:
                    body->onAborted();
                    break;
                case kJobFailed:
                    body->onFailed();
                    break;
                default:
                    break;
            }
        } catch (const std::exception& e) {
            LogLine(owner_.log(), kLogInfo)
                << "JobManager job " << body->name() << " had exception on end: " << e.what();
            // A throwing callback turns the outcome to failed without calling onFailed.
            outcome = kJobFailed;
            job->result_.store(outcome, std::memory_order_release);
        }
    }
    // Reached on every path; the finish step runs later on the job service strand, not on this
    // thread.
    finishJob(job, outcome);
}

void JobPool::finishJob(const RefPtr<JobBase>& job, eJobResult result) {
    owner_.postFinish(job, result);
}

// ---------------------------------------------------------------- UIJobPool

UIJobPool::UIJobPool(JobManager& owner, std::string name) : JobPool(owner, std::move(name), 0) {}

void UIJobPool::post(const RefPtr<JobBase>& job, std::uint32_t) {
    // The delay is dropped: the job runs on the next run or poll of the main thread.
    JobPool::post(job, 0);
}

void UIJobPool::postToStrand(const RefPtr<JobBase>& job, const std::string& strandName,
                             std::uint32_t) {
    JobPool::postToStrand(job, strandName, 0);
}

void UIJobPool::stop() {
    // There are no worker threads to join, so this only flags the pool and makes run() return.
    stopped_.store(true, std::memory_order_release);
    work_.reset();
    io_->stop();
}

void UIJobPool::enterUiThread() {
    JobThreadIdentifier::current().setPoolName(name_);
    // Makes isUiThread true for the calling thread, and names its pool for isCurrentThread.
    owner_.setUiThread(std::this_thread::get_id());
}

void UIJobPool::run() {
    enterUiThread();
    // Blocks until stop; the work guard keeps it waiting while no job is queued.
    io_->run();
}

std::size_t UIJobPool::poll() {
    enterUiThread();
    // Runs only handlers that are already ready, without blocking, and returns how many ran.
    return io_->poll();
}

}  // namespace CV
